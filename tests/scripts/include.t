// include compiles a file in place, in the including compile's scope: its
// declarations join the includer's, and names either side uses before the
// other declares them are bound at the end of the compile.
int32 shared = 5
debug("before the include, lib_twice(2) = " + lib_twice(2))
include "include_lib.inc"
debug("after: lib_value = " + lib_value + ", nested = " + nested_value)
int32 defined_after = 9
debug("the lib reads the includer's later name: " + lib_reads_later())
eval("include \"include_lib_missing.inc\"")
eval("int32 one = 1\n\ninclude \"include_nested.inc\"\ndebug(\"included inside eval: \" + nested_value)")
system.quit()
