// Every method of the object class and the global focus, grouped by what
// they do; each case prints one line.
define object thing
  property int32 n = 7
  property string s = "txt"
  property object other
  end
  method rewind()
    debug("rewind " + .nameof())
  end method
  method play()
    debug("play " + .nameof())
  end method
  method stop()
    debug("stop " + .nameof())
  end method
end define
method show(object o) returns string
  if o.is_undef() == 0
    return "null"
  end if
  return o.nameof()
end method
// The names of the children (or, with deep, of all descendants) in order.
object list[]
method names(object o, int32 deep) returns string
  if deep
    list = o.descendants()
  else
    list = o.children()
  end if
  string words = "[" + list.length() + "]"
  int32 i = 0
  loop i < list.length()
    words += " " + show(list[i])
    i++
  end loop
  return words
end method
method kids(object o) returns string
  return names(o, 0)
end method
// A tree: root with a and b, a with a1 and a2, a1 with deep.
thing root
thing a
thing b
thing a1
thing a2
thing deep
root.add(a)
root.add(b)
a.add(a1)
a.add(a2)
a1.add(deep)
object nothing = deep.child_first()
object plain

// Queries
debug("children: " + kids(root) + ", of a leaf: " + kids(deep))
debug("children of no object is null: " + nothing.children().is_undef())
debug("children_count: " + root.children_count() + " " + a.children_count() + " " + deep.children_count() + " " + nothing.children_count())
debug("descendants: " + names(root, 1))
debug("descendants_count: " + root.descendants_count() + " " + a.descendants_count() + " " + deep.descendants_count() + " " + nothing.descendants_count())
debug("nameof: " + root.nameof() + " [" + nothing.nameof() + "]")
debug("typeof: " + root.typeof() + " " + root.parent.typeof() + " [" + nothing.typeof() + "]")
debug("sizeof of an object and of a larger class: " + (plain.sizeof() > 0) + " " + (root.sizeof() > 32))
debug("is_undef: " + root.is_undef() + " " + nothing.is_undef())
debug("methods: [" + root.methods() + "]")
object same = root.self
debug("self: " + show(same) + " " + (same == root) + " " + show(nothing.self))
variant k[] = root.constants()
debug("constants of a class without any: " + k.length())
variant p[] = a.properties()
string pnames[] = p.keys()
debug("properties: " + pnames.join(",") + " n=" + p["n"] + " parent=" + p["parent"])
a.n = 8
variant p2[] = b.properties()
debug("properties is one shared array, refilled: " + (p2 == p) + " n=" + p["n"] + " parent=" + p["parent"])

// Siblings
debug("child_first: " + show(root.child_first()) + " " + show(deep.child_first()))
debug("sibling_first: " + show(a2.sibling_first()) + " " + show(a1.sibling_first()))
debug("sibling_last: " + show(a1.sibling_last()) + " " + show(a2.sibling_last()))
debug("sibling_next: " + show(a1.sibling_next()) + " " + show(a2.sibling_next()))
debug("sibling_previous: " + show(a2.sibling_previous()) + " " + show(a1.sibling_previous()))
thing loose
loose.remove_all()
loose.set_parent(nothing)
debug("a parentless object: " + show(loose.sibling_first()) + " " + show(loose.sibling_last()) + " " + show(loose.sibling_next()) + " " + show(loose.sibling_previous()))

// Tree changes
root.add(a)
debug("add of a child already there: " + kids(root))
b.add(a2)
debug("add moves a child: " + kids(a) + " /" + kids(b) + ", parent " + show(a2.parent))
a2.set_parent(a)
debug("set_parent moves it back: " + kids(a) + " /" + kids(b))
root.add(root)
a1.add(root)
debug("add refuses a loop: " + kids(root) + " /" + kids(a1) + ", parent " + show(root.parent))
a.remove(a2)
debug("remove: " + kids(a) + ", parent " + show(a2.parent))
a.remove(b)
debug("remove of someone else's child: " + kids(root))
a.add(a2)
thing r1
thing r2
loose.add(r1)
loose.add(r2)
loose.remove_all()
debug("remove_all: " + kids(loose) + ", parents " + show(r1.parent) + " " + show(r2.parent))

// Names
loose.rename("renamed")
debug("rename: " + loose.nameof())
thing x1
thing x2
thing x3
loose.add(x1)
loose.add(x2)
loose.add(x3)
x1.rename("thing1")
x2.rename("thing2")
x3.unique_name()
debug("unique_name after thing1 and thing2: " + x3.nameof())
x1.rename("other")
x3.unique_name()
debug("unique_name takes the smallest free suffix: " + x3.nameof())
r1.unique_name()
debug("unique_name without a parent: " + r1.nameof())

// Copies
a.other = b
thing c1 = a.clone()
c1.s += "!"
debug("clone: " + c1.nameof() + " n=" + c1.n + " s=" + c1.s + " original s=" + a.s + " other=" + show(c1.other) + " children " + c1.children_count() + " parent " + show(c1.parent))
thing c2 = a.clone_from()
debug("clone_from: " + c2.nameof() + " " + kids(c2) + " /" + kids(c2.child_first()) + ", descendants " + c2.descendants_count())
debug("clone_from makes new objects: " + (c2.child_first() == a1) + " " + (c2.child_first().parent == c2))
debug("clone of no object: " + show(nothing.clone()) + " " + show(nothing.clone_from()))

// Focus and rendering
debug("focus at first: " + show(focus()))
b.grab_focus()
debug("grab_focus: " + show(focus()))
nothing.grab_focus()
debug("grab_focus of no object keeps it: " + show(focus()))
root.render_from()
nothing.render_from()
root.print_from(1.5, 2.5)
debug("render_from and print_from return")

// Running methods over a tree
a.play()
a.stop()

// Source text, files and packages
instance object holder
end instance
string words = a2.save_as_string_from()
debug("save_as_string_from gives text: " + (words.length() > 0))
holder.load_as_string_to(words)
debug("load_as_string_to: " + kids(holder))
a2.save_from("object_methods.tmp")
holder.load_to("object_methods.tmp")
debug("save_from and load_to: " + kids(holder))
debug("removed: " + io_files_delete("object_methods.tmp"))
a2.package_from("object_methods.tmp")
debug("package_from writes a file: " + io_file_exists("object_methods.tmp"))
debug("removed: " + io_files_delete("object_methods.tmp"))

// Destruction
a.destroy_from()
debug("destroy_from: " + kids(a) + ", a still there: " + show(a.parent))
object loaded = holder.child_first()
int32 before = system.children_count()
holder.destroy()
debug("destroy: " + (before - system.children_count()) + " fewer, its child has no parent: " + show(loaded.parent) + ", destroyed reads as no object: " + holder.is_undef())
system.quit()
