// encrypt and decrypt: round trips by length, the length of the base64 text
// (32 bytes of code and vector, then the text padded with spaces to whole
// 16-byte blocks), and null for anything not made with the pass phrase.
string pass = "open sesame"
string texts[] = {"", "a", "fifteen chars..", "sixteen chars...", "seventeen chars..", "éééééééé", "ééééééééé", "  leading kept"}
loop int32 i = 0 .. texts.length() - 1
  string sealed = texts[i].encrypt(pass)
  string opened = sealed.decrypt(pass)
  debug(texts[i].length() + " characters: base64 " + sealed.length() + ", padding from " + sealed.instr("=", 0, 0) + ", back " + opened.length() + " characters, same " + (opened == texts[i]))
end loop

// The empty text comes back as an empty text, not as null.
string empty_text = ""
string sealed_empty = empty_text.encrypt(pass)
string opened_empty = sealed_empty.decrypt(pass)
debug("the empty text comes back as:")
opened_empty.debug()

// Trailing spaces cannot be told from the padding: they go.
string spaced = "trailing   "
string unspaced = spaced.encrypt(pass).decrypt(pass)
debug("'" + spaced + "' comes back as '" + unspaced + "'")

// Every call draws a new vector: the same text gives two texts, both of
// which decrypt.
string once = "same text"
string sealed1 = once.encrypt(pass)
string sealed2 = once.encrypt(pass)
debug("two encryptions equal " + (sealed1 == sealed2) + ", both decrypt " + (sealed1.decrypt(pass) == once) + (sealed2.decrypt(pass) == once))

// Another pass phrase, or none, answers null.
string wrong_passes[] = {"open sesamE", "open sesame ", "", "x"}
loop int32 i = 0 .. wrong_passes.length() - 1
  string wrong = sealed1.decrypt(wrong_passes[i])
  debug("pass phrase '" + wrong_passes[i] + "':")
  wrong.debug()
end loop
// A text sealed without a pass phrase opens only without one.
string no_pass = ""
string sealed_open = once.encrypt(no_pass)
string with_none = sealed_open.decrypt(no_pass)
string with_some = sealed_open.decrypt(pass)
debug("sealed without a pass phrase opens as '" + with_none + "'; with one:")
with_some.debug()
// A pass phrase holding a zero unit is refused both ways: cut at the zero
// it would open what "a" followed by anything else sealed.
string zero_pass = "a" + to_string(0) + "b"
string sealed_a = once.encrypt("a")
string sealed_zero = once.encrypt(zero_pass)
string opened_zero = sealed_a.decrypt(zero_pass)
debug("a pass phrase with a zero unit, sealing and opening:")
sealed_zero.debug()
opened_zero.debug()
system.quit()
