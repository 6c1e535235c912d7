// Paths and shapes as scripts see them: building node lists, a spline
// without a start, following (a plain path keeps its length at 0), the
// saved node list (no line for close), and the shape's defaults and
// constants.
path_2d p
p.do_move(5, 5)
p.do_lines(1, 2, 3)
lineto second = p.points[1]
debug("nodes " + p.points.length() + ", second at " + second.x + "," + second.y)
p.do_line(4, 6)
p.closed = 1
path_3d r
r.do_lines(1, 2, 3, 4, 5)
debug("3D nodes " + r.points.length())
path_2d q
q.do_spline(1, 1, 2, 2, 3, 3)
image f
q.follow_object = f
p.follow_object = f
p.follow_percent = 0.5
debug("follower at " + f.x + "," + f.y + " of a closed outline; a plain path's length stays " + p.length)
p.do_close()
string src = p.save_as_string_from()
debug(src)
p.clear()
debug("cleared: " + p.points.length() + " nodes, width " + p.width)
shape s
debug("join " + s.stroke_join + ", mitre " + shape.join_mitre + ", miter limit " + s.mitre_limit + ", fill " + s.fill_alpha)
s.do_stroke_width(0.5)
shape_property w = s.points[0]
debug("shape nodes " + s.points.length() + ", width factor " + w.stroke_width)
system.quit()
