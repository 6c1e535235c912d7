// A video_source whose file is missing tells its on_error handler.
int32 ticks = 0
define video_source watched
  method on_error(string message)
    debug("on_error: " + message)
    system.quit()
  end method
end define
watched w
debug("defaults: looping " + w.looping + " time " + w.time + " width " + w.width)
method on_tick()
  ticks += 1
  if ticks == 1
    w.filename = "video_source_missing.ogg"
    w.time = 500
    w.play()
    w.pause()
    w.stop()
    debug("missing: width " + w.width + " height " + w.height + " length " + w.length() + " time " + w.time)
  end if
end method
