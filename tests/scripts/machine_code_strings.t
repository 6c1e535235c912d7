// Strings in loops and methods as machine code runs them: a method that
// builds a text from its object's properties (read by name) called on each
// object of an array, texts stored into a property by name, one with an
// on_set handler, numbers' texts (reals among them) joined into words and
// counted by text, a word built with += and cut at spaces, and an
// element destroyed, made again where a method in a handler meets it.
define object spot
  property real64 w = 0.5
  property string name = ""
  method retitle(string n, int32 i)
    .name = n + i
  end method
  property int32 x = 0
  method tag() returns string
    string t = "<" + .name
    t = t + ":" + .x
    return t + ">" + .w
  end method
end define
spot spots[]
string names[] = {"north", "south", "east", "west"}
loop int32 i = 0 .. 199
  spots[i].name = names[i % 4]
  spots[i].x = (i * 37) % 11
  spots[i].w = i * 0.25
end loop
int32 seen[]
int64 total = 0
int32 k = 0
loop k < 4000
  spot s = spots[k % 200]
  string t = s.tag()
  seen[t] += 1
  total += t.length() * seen[t]
  k += 1
end loop
debug("tags " + total + " " + seen.length() + " " + spots[7].tag())
loop int32 i = 0 .. 199
  spots[i].retitle(names[(i + 1) % 4], i % 3)
end loop
debug("renamed " + spots[0].name + " " + spots[199].name)
int32 sets = 0
instance object caption
  property string text2
    method on_set()
      sets += 1
      if sets % 250 == 0
        debug("on_set " + .text2)
      end if
    end method
  end property
end instance
loop int32 i = 1 .. 1000
  caption.text2 = "v" + i
end loop
debug("sets " + sets + " " + caption.text2)
string source = ""
loop int32 i = 0 .. 299
  source = source + names[(i * 7) % 4] + (i % 10) + " "
end loop
string word = ""
int32 words = 0
int32 lengths[]
int32 pos = source.length() - 1
loop pos >= 0
  string c = source.mid(pos, 1)
  if c != " "
    word += c
  end if
  if c == " " || pos == 0
    lengths[word.length()] += 1
    words += 1
    word = ""
  end if
  pos -= 1
end loop
debug("words " + words + " " + lengths[5] + " " + lengths[6])
real64 r = 0.1
string reals = ""
loop int32 i = 1 .. 400
  r = r * 1.5
  if i % 100 == 0
    reals = reals + r + " "
  end if
end loop
debug("reals " + reals)
spots[150].destroy()
method tag_all() returns int32
  int32 n = 0
  loop int32 i = 0 .. 199
    string t = spots[i].tag()
    n += t.length()
  end loop
  return n
end method
int32 ticks = 0
method on_tick()
  ticks += 1
  if ticks == 1
    debug("tagged " + tag_all())
  end if
  if ticks == 2
    system.quit()
  end if
end method
