// The animation and sky_dome classes as scripts see them: a motion file
// read through the resource lookup, its length, a model posed by the
// animation object, bone positions before and after turning the motion,
// a file that does not load, and the dome's defaults and clamps.
string script = program.args[1]
string data = script.left(script.length() - 24) + "data/"
animation walk
walk.filename = data + "wave.htr"
debug("length " + walk.length() + ", looping " + walk.looping + ", smoothed " + walk.smoothed)
model_3d m
m.filename = data + "cube.jw3"
m.animation = walk
m.time = 4
vector arm = m.bone_position("arm")
debug("arm " + arm.x + " " + arm.y + " " + arm.z)
walk.rotate_y(90)
arm = m.bone_position("arm")
debug("turned arm near x 0: " + (arm.x < 0.001 && arm.x > -0.001) + ", y " + arm.y + ", z " + arm.z)
vector nobody = m.bone_position("nobody")
debug("nobody " + nobody.x + " " + nobody.y + " " + nobody.z + ", same vector " + (nobody == arm))
m.time = 14
walk.looping = 1
arm = m.bone_position("arm")
debug("looping arm near z -4: " + (arm.z < -3.999 && arm.z > -4.001))
animation missing
missing.filename = "no_such_motion.htr"
debug("missing " + missing.length())
sky_dome sky
debug("sky " + sky.nx + " " + sky.ny + " " + sky.radius + " " + sky.texture_amount + " " + sky.sphere_amount)
sky.sphere_amount = 3
sky.texture_amount = -1
debug("clamped " + sky.sphere_amount + " " + sky.texture_amount)
sky.sphere_amount = -1
debug("flattened " + sky.sphere_amount)
system.quit()
