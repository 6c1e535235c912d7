// eval: compiled as a source string (flags 11) and run at once inside the
// running program; its code is removed afterwards, its names stay.
int32 total = 0
eval("loop int32 i = 1 .. 100\n  total += i\nend loop\ndebug(\"loop ran to its end: \" + total)")
debug("the program sees it: " + total)
eval("int32 from_eval = 41")
eval("from_eval++\ndebug(\"a later eval sees from_eval = \" + from_eval)")
eval("")
eval("debug(\"no final newline needed\")")
eval("debug(\"before the error\")\ntotal = 0\nint32 broken = (1 +")
debug("a failed eval runs nothing: total is still " + total)
eval("debug(\"the error count starts again at 0\")")
eval("later()\nmethod later()\n  debug(\"forward use bound at the end of the eval\")\nend method")
eval("eval(\"debug(\\\"eval inside eval\\\")\")")
string text = "debug(\"text from a variable\")"
text.eval()
int32 runs = 0
loop int32 n = 1 .. 50
  eval("runs += 1")
end loop
debug("fifty evals ran " + runs)
system.quit()
