// A source that calls a method defined nowhere reports it with the line of
// the call and does not run at all.
debug("start")
eval("debug(\"not printed\")\nint32 v = 1\nv = nowhere_defined(v)\ndebug(\"not printed either\")")
debug("still running")
system.quit()
