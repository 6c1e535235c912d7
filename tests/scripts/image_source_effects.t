// The effect classes as scripts see them: their properties with defaults,
// an input connector taken from an image source, and the barcode text of
// an image without a code.
effect_blur blur
effect_chroma_key keyer
effect_decay decay
effect_difference difference
effect_gamma gamma
effect_resize sizer
debug("blur amount " + blur.amount)
debug("chroma key " + keyer.blue_begin + ".." + keyer.blue_end)
debug("decay " + decay.amount + ", difference decay " + difference.decay + ", gamma " + gamma.gamma)
debug("resize " + sizer.width + "x" + sizer.height)

image_source a
a.do_new(16, 8, 0x1907, 0)
effect_invert invert
invert.image_in = a.image_out
debug("input connected " + (invert.image_in == a.image_out) + ", output is its own " + (invert.image_out != a.image_out))
string code = a.image_out.do_get_barcode()
debug("barcode of a black image [" + code + "]")
system.quit()
