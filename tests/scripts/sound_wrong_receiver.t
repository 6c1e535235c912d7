// A sound method called on an object that is not a sound (it reached the
// sound variable from an object variable) is refused with an error line and
// answers as on no sound; a real sound's methods still run.
object plain
object any = plain
sound s = any
s.play()
debug("tell " + s.tell())
sound genuine
debug("genuine tell " + genuine.tell())
system.quit()
