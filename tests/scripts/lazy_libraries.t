// The heavy libraries and the OpenGL driver are not loaded at start-up: a
// script that never draws runs without them. A library loads at the first
// call of a class that needs it (here the digests) and works as before.
// (The first run of a user also loads the crypto library for the
// publication identifier, and with it SQLite.)
method mapped(string name) returns int32
  string maps = load_string("/proc/self/maps")
  return instr(maps, name, 0, 0) >= 0
end method

string heavy[] = {"libavcodec", "libavformat", "libcurl", "libmariadb", "libzbar", "libtheora", "libGLEW", "libGLX", "libEGL", "_dri.so", "libLLVM"}
loop int32 i = 0 .. heavy.length() - 1
  debug(heavy[i] + " at start-up " + mapped(heavy[i]))
end loop
debug("md5 " + "abc".md5())
debug("libbotan after a digest " + mapped("libbotan"))
debug("libGLX after a digest " + mapped("libGLX"))
system.quit()
