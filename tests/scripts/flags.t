// What the compile flags do, seen from scripts. The start file (flags 15)
// has the system object and the program object as its first two variables.
debug("first variables: " + system.nameof() + ", " + program.nameof())
// Source strings (flags 11) report every name left unresolved, in order,
// at the line of its use, and count each as an error.
eval("int32 known = 1\nunknown_one = known\n\nunknown_call(known)\ndebug(\"not run\")")
// An include (no flag) leaves its unresolved names to the includer's report.
eval("include \"flags_unresolved.inc\"\ndebug(\"not run either\")")
// The next source starts with no error counted.
eval("debug(\"clean again\")")
system.quit()
