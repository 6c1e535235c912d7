// regex: match gives every successive match, instr the first one from a
// start index (it also reports both results on the debug channel). Indexes
// count UTF-16 units; a character outside the BMP is one character of two
// units. A script takes instr's first result only.
method show(regex r, string words)
  string found[] = r.match(words)
  string line = "match /" + r.pattern + "/ nocase " + r.nocase + " on [" + words + "]: " + found.length()
  loop int32 i = 0 .. found.length() - 1
    line += " [" + found[i] + "]"
  end loop
  debug(line)
end method

regex r
show(r, "no pattern yet")
r.instr("abc", 0)

string patterns[] = {"[0-9]+", "[0-9]+", "b+", "é+", "[[:alpha:]]+", ".", "😀+", "[^😀]", "x*", "x*", "a|", "(("}
string texts[] = {"a1b22c333", "no digits", "abbbcbb", "aéébé", "żółw 12 ab", "a😀b", "😀x😀😀", "😀x😀😀y", "ab", "axb", "aab", "(("}
loop int32 i = 0 .. patterns.length() - 1
  r.pattern = patterns[i]
  show(r, texts[i])
end loop

// Case: nocase recompiles the pattern when it is set, both ways.
r.pattern = "ABC"
show(r, "xabcABCaBc")
r.nocase = 1
show(r, "xabcABCaBc")
r.pattern = "é"
show(r, "ÉéE")
r.nocase = 0
show(r, "ÉéE")

// instr: text, start.
r.pattern = "[0-9]+"
string at_texts[] = {"a1b22", "a1b22", "a1b22", "a1b22", "a1b22", "a1b22", "abc", "😀1😀22", "😀1😀22", "😀1😀22"}
int32 starts[] = {0, 1, 2, 3, 5, 6, 0, 0, 3, 1}
loop int32 k = 0 .. at_texts.length() - 1
  debug("instr [" + at_texts[k] + "] from " + starts[k] + ": first " + r.instr(at_texts[k], starts[k]))
end loop
// A start outside the text.
debug("from -1: first " + r.instr("a1b22", -1))
debug("from 100: first " + r.instr("a1b22", 100))
// An empty match at the end of the text.
r.pattern = "x*"
debug("x* from 2: first " + r.instr("ab", 2))
// A pattern that does not compile finds nothing.
r.pattern = "(("
debug("bad pattern: first " + r.instr("((", 0))
system.quit()
