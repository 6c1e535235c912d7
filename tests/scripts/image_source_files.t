// An image made, filled, processed, saved and loaded again by file name;
// pixels read back by top-down position; sizes follow the size-changing
// methods; the connector's average colour; a name that loads nothing.
method channels(color c) returns string
  return to_hex(c.rgba)
end method

string base = "image_source_files.tmp"
io_dir_make(base)

image_source a
debug("new object " + a.width + "x" + a.height + " format " + a.get_format())
a.do_new(4, 2, 0x1907, 0)
debug("after do_new " + a.width + "x" + a.height + " format " + to_hex(a.get_format()))
a.do_fill_color(0, 0, 4, 2, 0x102030FF)
a.do_fill_color(2, 1, 2, 1, 0xC0C0C0FF)
debug("top left " + channels(a.get_pixel(0, 0)) + ", bottom right " + channels(a.get_pixel(3, 1)) + ", outside " + channels(a.get_pixel(4, 0)))
a.do_invert(0, 0, 2, 1, a, 0, 0)
debug("inverted top left " + channels(a.get_pixel(0, 0)) + ", untouched " + channels(a.get_pixel(0, 1)))

image_connector_mean(a)
a.do_save(base + "/a.tga", 1)

image_source b
b.filename = base + "/a.tga"
debug("loaded " + b.width + "x" + b.height + " " + channels(b.get_pixel(0, 0)) + " " + channels(b.get_pixel(3, 1)))
b.do_resize(8, 4)
debug("resized " + b.width + "x" + b.height)
b.do_crop(1, 1, 3, 2)
debug("cropped " + b.width + "x" + b.height)
b.filename = ""
debug("empty name " + b.width + "x" + b.height + " format " + b.get_format())
b.filename = base + "/missing.tga"
debug("missing file " + b.width + "x" + b.height)

image_source c
c.do_copy(a)
debug("copy " + c.width + "x" + c.height + " " + channels(c.get_pixel(3, 1)))

method image_connector_mean(image_source s)
  color m = s.image_out.do_average_color(0, 1, 4, 1)
  debug("mean of the bottom row " + channels(m))
end method

int32 failed = io_files_delete(base + "/a.tga") + io_files_delete(base)
debug("removed, failures " + failed)
system.quit()
