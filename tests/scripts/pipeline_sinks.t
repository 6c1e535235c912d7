// The sinks of the image and audio pipelines from a script: a display takes
// its connector's size, a writer saves the connector's image, the two-map
// distortions take their fourteen arguments, the visualisations keep their
// sizes, and a reader without a file answers 0.
method channels(color c) returns string
  return to_hex(c.rgba)
end method

string base = "pipeline_sinks.tmp"
io_dir_make(base)

image_source a
a.do_new(6, 3, 0x1908, 0)
a.do_fill_color(0, 0, 6, 3, 0x204060FF)
a.do_fill_color(0, 0, 2, 1, 0xF08010FF)

display_2d d
debug("display before " + d.native_width + "x" + d.native_height)
d.image_in = a.image_out
debug("display " + d.native_width + "x" + d.native_height + " size " + d.width + "x" + d.height)
d.refresh()

image_writer w
debug("writer quality " + w.quality)
w.filename = base + "/nothing.tga"
w.write()
w.image_in = a.image_out
w.filename = base + "/shot.tga"
w.write()
image_source b
b.filename = base + "/shot.tga"
debug("written " + b.width + "x" + b.height + " " + channels(b.get_pixel(0, 0)) + " " + channels(b.get_pixel(5, 2)))

image_source target
target.do_new(6, 3, 0x1908, 0)
a.do_distort2(target, 0, 0, 6, 3, a, 0, 0, 0, a, 0, 0, 1, 0)
a.do_distort_vector2(target, 0, 0, 6, 3, a, 0, 0, 0, a, 0, 0, 1, 0)
debug("distorted " + target.width + "x" + target.height)

dsp_oscilliscope scope
debug("oscilloscope " + scope.width + "x" + scope.height)
scope.width = 128
debug("oscilloscope " + scope.width + "x" + scope.height)
dsp_spectrum spectrum
dsp_waveform levels
debug("waveform gain " + levels.gain + " spectrum " + spectrum.width + "x" + spectrum.height)

audio_reader r
debug("reader length " + r.length() + " tell " + r.tell())
r.filename = base + "/missing.wav"
r.start()
r.seek(1500)
debug("missing file length " + r.length() + " tell " + r.tell())
audio_2d out
out.volume = 0.5
out.pan = -1
out.audio_in = r.audio_out
scope.audio_in = r.audio_out
debug("audio_2d volume " + out.volume + " pan " + out.pan)

int32 failed = io_files_delete(base + "/shot.tga") + io_files_delete(base)
debug("removed, failures " + failed)
system.quit()
