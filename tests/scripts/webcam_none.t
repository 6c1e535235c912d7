// Webcams on a machine without capture devices: the names are an empty
// array, and starting a source or a webcam says there is no such device.
string names[] = enum_webcams()
debug("webcams " + names.length())
webcam_source s
s.start()
debug("source " + s.width + "x" + s.height)
s.stop()
webcam w
w.start()
debug("webcam native " + w.native_width + "x" + w.native_height)
w.stop()
system.quit()
