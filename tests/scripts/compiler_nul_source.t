// A NUL character inside a source text (here an eval text made with the
// \0 escape) is a compile error at its line, wherever it stands; the text
// is not cut short there, and nothing of it runs.
int32 ran = 0
eval("ran = 1\0 + 2")
eval("ran = 2 // a comment\0\nran = 3")
eval("ran = 4\nstring s = \"a\0b\"")
debug("ran " + ran)
eval("ran = 5")
debug("without one: ran " + ran)
system.quit()
