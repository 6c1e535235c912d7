// The movie classes without a playable file, and what the system can play.
debug("has_quicktime " + system.has_quicktime)
video v
debug("video defaults: volume " + v.volume + " looping " + v.looping + " state " + v.state + " length " + v.length() + " tell " + v.tell())
v.filename = "video_classes_missing.ogg"
v.play()
debug("missing file: state " + v.state + " length " + v.length() + " width " + v.width)
v.pause()
v.seek(-250)
v.rewind()
v.stop()
debug("stopped: state " + v.state)
v.filename = ""
video_writer w
debug("writer defaults: fps " + w.fps + " quality " + w.quality + " width " + w.width + " height " + w.height)
w.close()
w.filename = "video_classes_out.ogg"
w.width = 32
w.height = 16
w.fps = 0
w.open()
w.close()
system.quit()
