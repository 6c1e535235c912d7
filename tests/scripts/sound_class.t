// A sound without a playable file answers 0 and ignores the channel methods.
sound s
debug("defaults: volume " + s.volume + " pan " + s.pan + " tempo " + s.tempo + " pitch " + s.pitch + " priority " + s.priority + " delay " + s.delay + " looping " + s.looping)
debug("no file: length " + s.length() + " tell " + s.tell())
s.filename = "sound_class_missing.wav"
s.looping = 1
s.priority = 2
s.tempo = 2
s.delay = 500
s.play()
s.pause()
s.unpause()
s.seek(1500)
debug("missing file: length " + s.length() + " tell " + s.tell() + " priority " + s.priority)
s.stop()
s.save_as("sound_class_copy.wav", 1)
s.filename = ""
debug("cleared: " + s.filename + "|")
system.quit()
