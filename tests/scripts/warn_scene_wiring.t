// Wiring that would draw nothing says so once, when it is set: a font
// family no installed face belongs to, an effect fed by an image source
// (which never announces a new image), and a 2D group as a camera's world.
instance style unknown
  .family = "No Such Family Anywhere"
end instance
instance style known
  .family = "DejaVu Sans"
end instance
image_source a
a.do_new(4, 4, 0x1907, 0)
effect_invert invert
invert.image_in = a.image_out
effect_blur blur
blur.image_in = invert.image_out
instance group flat
end instance
instance camera cam
  .world = flat
end instance
debug("done")
system.quit()
