// Material objects: property defaults, written fields, and the ready-made
// materials that the class carries as constants.
material m
debug("defaults ambient " + to_hex(m.ambient.rgba) + " diffuse " + to_hex(m.diffuse.rgba) + " specular " + to_hex(m.specular.rgba) + " emissive " + to_hex(m.emissive.rgba))
debug("defaults shininess " + m.shininess + " transparency " + m.transparency)
m.diffuse = 0x11223344
m.shininess = 12.5
debug("written diffuse " + to_hex(m.diffuse.rgba) + " shininess " + m.shininess)

material g = material.gold
debug("gold ambient " + to_hex(g.ambient.rgba) + " diffuse " + to_hex(g.diffuse.rgba) + " specular " + to_hex(g.specular.rgba) + " emissive " + to_hex(g.emissive.rgba) + " shininess " + g.shininess)
material r = material.red_rubber
debug("red_rubber ambient " + to_hex(r.ambient.rgba) + " diffuse " + to_hex(r.diffuse.rgba) + " specular " + to_hex(r.specular.rgba) + " shininess " + r.shininess)
system.quit()
