// The methods of script strings as tables of cases: one line per case with
// the receiver, the arguments and the answer.

// split and dsplit: the pieces between occurrences of the separator, and
// with dsplit a copy of the separator between the pieces.
string split_texts[] = {"a,b,,c", ",a,", "a--b--", "abc", "", "a;b,c", "aaa"}
string split_seps[] = {",", ",", "--", "", ",", ";", "aa"}
loop int32 i = 0 .. split_texts.length() - 1
  string pieces[] = split_texts[i].split(split_seps[i])
  string kept[] = split_texts[i].dsplit(split_seps[i])
  debug("split '" + split_texts[i] + "' by '" + split_seps[i] + "': " + pieces.length() + " [" + pieces.join("][") + "], dsplit " + kept.length() + " [" + kept.join("][") + "]")
end loop
// Of several separators only the last one counts; none gives the whole text.
string multi = "a;b,c;d"
string by_comma[] = multi.split(";", ",")
string by_semicolon[] = multi.dsplit(",", ";")
string unsplit[] = multi.split()
debug("split(';', ','): " + by_comma.length() + " [" + by_comma.join("][") + "]")
debug("dsplit(',', ';'): " + by_semicolon.length() + " [" + by_semicolon.join("][") + "]")
debug("split(): " + unsplit.length() + " [" + unsplit.join("][") + "]")

// replace: the text from start on, every match at or after start replaced.
string rep_texts[] = {"abcabc", "abcabc", "aaaa", "aaa", "abc", "abc", "abc", "abc", "a.b.c", "hello world", "aXa"}
string rep_patterns[] = {"b", "b", "aa", "aa", "", "b", "b", "b", ".", "o", "a"}
string rep_with[] = {"X", "X", "b", "b", "X", "", "X", "X", "::", "0", "aa"}
int32 rep_starts[] = {2, 0, 0, 0, 1, 0, -5, 3, 0, 5, 0}
loop int32 i = 0 .. rep_texts.length() - 1
  debug("replace '" + rep_texts[i] + "' '" + rep_patterns[i] + "' by '" + rep_with[i] + "' from " + rep_starts[i] + ": '" + rep_texts[i].replace(rep_patterns[i], rep_with[i], rep_starts[i], 0) + "'")
end loop

// Zero units (a text loaded from a file may hold them) are kept.
string zero = to_string(0)
string zeros = "A" + zero + "B" + zero
string zeros_replaced = zeros.replace("B", "C", 0, 0)
debug("zero units: to_string(0) has " + zero.length() + ", A-B- has " + zeros.length() + ", replaced " + zeros_replaced.length() + " with the C at " + zeros_replaced.instr("C", 0, 0))

// instr finds the first match at or after start, instrrev the last at or
// before it; -1 when there is none.
string hay = "abcabc"
string find_patterns[] = {"bc", "bc", "bc", "a", "zz", "bc", ""}
int32 find_starts[] = {0, 2, 5, 3, 0, -1, 0}
loop int32 i = 0 .. find_patterns.length() - 1
  debug("instr '" + find_patterns[i] + "' from " + find_starts[i] + ": " + hay.instr(find_patterns[i], find_starts[i], 0))
end loop
string back_patterns[] = {"bc", "bc", "bc", "a", "abc", "zz"}
int32 back_starts[] = {5, 3, 0, 5, 99, 5}
loop int32 i = 0 .. back_patterns.length() - 1
  debug("instrrev '" + back_patterns[i] + "' from " + back_starts[i] + ": " + hay.instrrev(back_patterns[i], back_starts[i], 0))
end loop

// left, right and mid of "hello".
string word = "hello"
int32 counts[] = {-3, 0, 2, 5, 10}
loop int32 i = 0 .. counts.length() - 1
  debug("left " + counts[i] + " '" + word.left(counts[i]) + "', right " + counts[i] + " '" + word.right(counts[i]) + "'")
end loop
int32 mid_starts[] = {1, 3, 0, -1, 5, 4}
int32 mid_counts[] = {3, 10, 0, 2, 1, 1}
loop int32 i = 0 .. mid_starts.length() - 1
  debug("mid " + mid_starts[i] + ", " + mid_counts[i] + ": '" + word.mid(mid_starts[i], mid_counts[i]) + "'")
end loop
// A result kept in a variable is not overwritten by the next call.
string left2 = word.left(2)
string left3 = word.left(3)
string upper1 = left2.upper()
string upper2 = word.upper()
debug("kept results: " + left2 + " " + left3 + " " + upper1 + " " + upper2)

// length counts UTF-16 units.
string unset
string lengths[] = {"hello", "", "a\tb", "😀", "☺"}
loop int32 i = 0 .. lengths.length() - 1
  debug("length of '" + lengths[i] + "': " + lengths[i].length())
end loop
debug("length of an unset string: " + unset.length())

// Case and white space.
string mixed = "MiXeD 123 !?"
debug("lower '" + mixed.lower() + "', upper '" + mixed.upper() + "'")
string trims[] = {"  pad  ", "\t\r\n pad in \n ", "none", "   "}
loop int32 i = 0 .. trims.length() - 1
  debug("trim " + i + ": [" + trims[i].trim() + "]")
end loop
debug("trim of an unset string: [" + unset.trim() + "]")

// concat appends every argument in order.
string base = "x"
debug("concat: " + base.concat("1", "2", "3") + " " + base.concat() + " " + unset.concat("a", "b") + ", receiver still " + base)

// join: the elements under keys 0, 1, 2... up to the first missing key.
int32 numbers[]
numbers[0] = 1
numbers[1] = 2
numbers[3] = 4
string letters[] = {"a", "b", "c"}
real64 reals[]
reals[0] = 1.5
reals[1] = 2
string nothing[]
// Elements of every width are written by their own type.
uint64 wide_values[]
wide_values[0] = uint64.max
wide_values[1] = 5
real32 narrow_reals[]
narrow_reals[0] = 0.1
narrow_reals[1] = -2.5
bool flags[]
flags[0] = 1
flags[1] = 0
int8 tiny[]
tiny[0] = -5
tiny[1] = 127
// Variant elements join by the kind they hold; a null one as nothing.
variant mixed[]
mixed[0] = 7
mixed[1] = "text"
mixed[2] = 0.5
variant unset_value
mixed[3] = unset_value
mixed[4] = -3
debug("join by type: " + wide_values.join(",") + " | " + narrow_reals.join(",") + " | " + flags.join(",") + " | " + tiny.join(",") + " | " + mixed.join(","))
debug("join: '" + numbers.join(", ") + "' '" + letters.join("-") + "' '" + letters.join("") + "' '" + reals.join(" ") + "' '" + nothing.join(",") + "'")

// The first character's class; false for an empty text.
string classes[] = {"a1", "1a", "!x", " ", "", "Z"}
loop int32 i = 0 .. classes.length() - 1
  debug("'" + classes[i] + "': isalpha " + classes[i].isalpha() + ", isdigit " + classes[i].isdigit() + ", ispunct " + classes[i].ispunct())
end loop

// Number formats: d digits after the point, at most 15.
real64 fmt_values[] = {2.5, 3.14159, 12345.678, 0, -0.000123}
int32 fmt_digits[] = {20, 2, 3, 2, 1}
loop int32 i = 0 .. fmt_values.length() - 1
  debug("format " + fmt_digits[i] + ": decimal " + format_decimal(fmt_values[i], fmt_digits[i]) + ", scientific " + format_scientific(fmt_values[i], fmt_digits[i]))
end loop
int32 seven = 7
debug("an int32 receiver: " + seven.format_decimal(2) + " " + seven.format_scientific(1))

// assign changes the text for every holder of the same string.
string first = "one"
string second = first
second.assign("two")
debug("assign: " + first + " " + second)

// debug writes the text; an unset string writes "(null}".
string line = "a line of its own"
line.debug()
unset.debug()
// Without an attached debugger debugbreak does nothing.
debugbreak()
debug("still running after debugbreak")
system.quit()
