// Word frequencies of a generated text: words made of syllables are joined
// into lines, the lines cut at their spaces, and each word counted by its text;
// then the most frequent word and the number of distinct words.
string syllables[] = {"ka", "lo", "mi", "ner", "sto", "vu", "ra", "tel", "qui", "ban"}
int64 seed = 12345
int32 distinct = 0
int32 counts[]
int32 words = 0
loop int32 line = 1 .. 20000
  string sentence = ""
  loop int32 w = 1 .. 12
    seed = (seed * 1103515245 + 12345) % 2147483648
    int64 r = seed / 65536
    string word = syllables[r % 10] + syllables[(r / 10) % 10]
    if r % 3 == 0
      word = word + syllables[(r / 100) % 10]
    end if
    if w > 1
      sentence = sentence + " "
    end if
    sentence = sentence + word
  end loop
  int32 start = 0
  loop start >= 0
    int32 space = sentence.instr(" ", start, 0)
    string p = ""
    if space < 0
      p = sentence.mid(start, sentence.length() - start)
      start = -1
    else
      p = sentence.mid(start, space - start)
      start = space + 1
    end if
    if counts[p] == 0
      distinct += 1
    end if
    counts[p] += 1
    words += 1
  end loop
end loop
string best = ""
int32 most = 0
loop int32 a = 0 .. 9
  loop int32 b = 0 .. 9
    loop int32 c = -1 .. 9
      string word = syllables[a] + syllables[b]
      if c >= 0
        word = word + syllables[c]
      end if
      if counts[word] > most
        most = counts[word]
        best = word
      end if
    end loop
  end loop
end loop
debug("" + words + " " + distinct + " " + best + " " + most)
system.quit()
