// The primitive and model classes as scripts see them: defaults, a mesh
// file read through the resource lookup with its size and materials, the
// warning of the shared-set methods, and a file that does not load, which
// is reported once for each time its name is set.
box b
debug("box " + b.nx + " " + b.ny + " " + b.nz + " " + b.x_length + " solid " + b.solid + " smoothed " + b.is_smoothed)
cylinder c
debug("cylinder " + c.ny + " " + c.top_radius + " " + c.bottom_radius + " " + c.height)
cone k
debug("cone " + k.ny + " " + k.bottom_radius + " " + k.height)
sphere s
debug("sphere " + s.nx + " " + s.ny + " " + s.x_radius + " " + s.z_radius)
torus t
debug("torus " + t.nx + " " + t.inner_radius + " " + t.outer_radius)
plane p
debug("plane " + p.nx + " " + p.x_length + " " + p.uv_scale_x)
lathe l
debug("lathe " + l.nx)

string script = program.args[1]
string cube_file = script.left(script.length() - 23) + "data/cube.jw3"
model_3d m
m.filename = cube_file
debug("model " + m.native_width + " x " + m.native_height + " x " + m.native_depth + ", width " + m.width)
debug("materials " + m.materials.length() + ", culls " + m.cull_backfaces + ", smoothed " + m.is_smoothed)
m.flip_u()
mesh same_class
model also_same
model_2d flat
flat.filename = cube_file
debug("model_2d " + flat.native_width)
model_static_3d missing
missing.filename = "no_such_mesh.jw3"
debug("missing " + missing.native_width)
missing.filename = "no_such_mesh.jw3"
system.quit()
