// load_to and load_as_string_to compile a source into an object: the
// objects the source declares become the object's children.
object holder
holder.load_as_string_to("object first_child\ndebug(\"loaded from text\")")
holder.load_to("load_to_child.inc")
debug("children " + holder.children_count() + ": " + holder.child_first().nameof() + " " + holder.child_first().sibling_next().nameof())
holder.load_as_string_to("int32 broken = (")
debug("a failed load leaves " + holder.children_count())
system.quit()
