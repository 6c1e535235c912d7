// A native borrows the strings it is given: each string-taking method,
// called twice with the same variable, leaves the variable's text as it
// was, and the text is still there to read after the calls.
string bone = "arm"
model_3d m3
vector v = m3.bone_position(bone)
v = m3.bone_position(bone)
model_2d m2
v = m2.bone_position(bone)
v = m2.bone_position(bone)
debug("bone_position: " + bone)
// Nothing is loaded, so nothing is written.
string motion_file = "unsaved.htr"
animation a
a.save_as(motion_file, 0.5)
a.save_as(motion_file, 0.5)
debug("animation.save_as: " + motion_file)
string sound_file = "unsaved.wav"
sound s
s.save_as(sound_file, 0.5)
s.save_as(sound_file, 0.5)
debug("sound.save_as: " + sound_file)
string image_file = "unsaved.png"
image_source img
img.do_save(image_file, 0.5)
img.do_save(image_file, 0.5)
debug("image_source.do_save: " + image_file)
string model_name = "creation"
particle p
particle_probability_model initial
particle_probability_model rate
p.set_model_b(model_name, initial, rate)
p.set_model_b(model_name, initial, rate)
debug("particle.set_model_b: " + model_name)
string description = "first change"
undo_redo u
u.snapshot(description)
u.snapshot(description)
debug("undo_redo.snapshot: " + description)
string pattern_text = "one two"
regex r
string words[] = r.match(pattern_text)
words = r.match(pattern_text)
debug("regex.match: " + pattern_text)
string new_name = "renamed"
object o
o.rename(new_name)
o.rename(new_name)
debug("object.rename: " + new_name + " gives " + o.nameof())
string keyword = "sample"
tsmfile t
t.do_keyword(keyword)
t.do_keyword(keyword)
debug("tsmfile.do_keyword: " + keyword)
system.quit()
