// Methods called on a destroyed object, or on none, do nothing and give
// zero results: a shape's dashes, a path's freehand input and the methods
// of other classes, in a loop so that every way the machine runs a call
// meets them. A destroyed object given as an argument arrives as none.
shape gone_shape
gone_shape.destroy()
path_2d gone_path
gone_path.destroy()
text_2d gone_text
gone_text.destroy()
image_source gone_image
gone_image.destroy()
model_3d gone_model
gone_model.destroy()
object holder
object nothing = holder.child_first()
shape no_shape = nothing
int32 i = 0
loop i < 200
  gone_shape.dashes(1, 2, 3)
  no_shape.dashes(4)
  gone_path.do_multiseg_bezier(i, i)
  gone_path.do_move(1, 2)
  gone_text.apply_style("b", "c")
  gone_image.do_save("unsaved.png", 0.5)
  i++
end loop
vector arm = gone_model.bone_position("arm")
debug("bone of a destroyed model: " + arm.is_undef())
debug("typeof [" + gone_shape.typeof() + "] name [" + gone_shape.nameof() + "] children " + gone_shape.children_count())
debug("of none: typeof [" + no_shape.typeof() + "] children " + no_shape.children_count())
holder.add(gone_shape)
holder.add(gone_text)
debug("destroyed children added: " + holder.children_count())
debug("the rest runs on")
system.quit()
