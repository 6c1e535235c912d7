// A text tokenizer: characters are taken one by one and words built with
// joins until a space, then each word's length is summed and the words
// of each length counted.
string source = ""
string parts[] = {"alpha", "be", "gamma", "de", "epsilonic", "z"}
loop int32 i = 0 .. 1999
  source = source + parts[(i * 7) % 6] + " "
end loop
int64 letters = 0
int32 words = 0
int32 by_length[]
loop int32 pass = 1 .. 200
  string word = ""
  int32 n = source.length()
  loop int32 i = 0 .. n - 1
    string c = source.mid(i, 1)
    if c == " "
      letters += word.length()
      by_length[word.length()] += 1
      words += 1
      word = ""
    else
      word = word + c
    end if
  end loop
end loop
debug("" + letters + " " + words + " " + by_length[5])
system.quit()
