// Webcams from a script over three fake capture devices: their names (a new
// array each call), a source started at the size it asks for, one at a size
// the device offers only as Motion-JPEG, a webcam at its device's own size,
// a device past the last one, and stopping.
string names[] = enum_webcams()
debug("webcams " + names.length() + ": " + names[0] + ", " + names[1])
string again[] = enum_webcam_sources()
again[0] = "changed"
string third[] = enum_webcams()
debug("sources " + again.length() + ", a new array each call: " + third[0])

webcam_source s
debug("source " + s.width + "x" + s.height + " index " + s.index + " updates " + s.updates)
s.width = 640
s.height = 480
s.start()
debug("source started " + s.width + "x" + s.height)

webcam_source big
big.index = 2
big.width = 1280
big.height = 720
big.start()
debug("Motion-JPEG source started " + big.width + "x" + big.height)

webcam w
w.index = 1
w.start()
debug("webcam native " + w.native_width + "x" + w.native_height + " updates " + w.updates)

webcam_source far
far.index = 5
far.width = 320
far.height = 240
far.start()
debug("far " + far.width + "x" + far.height)
far.stop()

int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 3
    s.stop()
    big.stop()
    w.stop()
    debug("stopped after " + ticks + " ticks")
    system.quit()
  end if
end method
