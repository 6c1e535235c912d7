// A string variant read twice, a null string in a variant, and a refused
// operation's result, each turned into text.
variant v = "abc"
debug("1 " + v)
debug("2 " + v)
string empty
variant n = empty
debug("[" + n + "]")
string s1 = "abc"
variant a = s1
variant r = a - a
debug("[" + r + "]")
debug("3 " + v)
system.quit()
