// Files a script names that give nothing to draw or hear: each says once,
// when it is set, which file and why.
instance image missing_picture
  .filename = "warn_missing_files_absent.png"
end instance
instance image unknown_picture
  .filename = "warn_missing_files.t.bmp"
end instance
debug("image " + missing_picture.width + "x" + missing_picture.height)
image_source source
source.filename = "warn_missing_files_absent.jpg"
debug("image_source " + source.width + "x" + source.height)
sound s
s.filename = "warn_missing_files_absent.wav"
s.play()
debug("sound length " + s.length())
sound noise
noise.filename = "warn_missing_files.t"
video v
v.filename = "warn_missing_files_absent.ogg"
v.play()
debug("video width " + v.width)
v.filename = "warn_missing_files_absent.mkv"
system.quit()
