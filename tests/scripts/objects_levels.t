// Objects of a class and its subclasses whose levels each hold numbers,
// texts, arrays and references: every level's defaults, an array of its
// own per object at every level, the initializers from the base down, a
// copy keeping its own arrays, and rounds of many made and destroyed, so
// that released memory (with the texts and arrays it held) is used again
// while references to destroyed objects read as they did.
int32 inits = 0
define object node
  property int32 id = 7
  property string name = "node"
  property int32 marks[]
  end
  property node link
  end
  inits += 1
  .id = .id + 1
end define
define node piece
  property real64 weight = 1.5
  property string badge = "p"
  property string notes[]
  end
  inits += 10
  .weight = .weight * .id
end define
define piece tile
  property int32 size = 3
  property int32 cells[]
  end
  inits += 100
  .cells[0] = .size + .id
end define
tile a
tile b
a.marks[0] = 1
b.marks[0] = 2
a.notes[3] = "x"
debug("defaults: " + a.id + " " + a.name + " " + a.weight + " " + a.badge + " " + a.size + " " + a.cells[0] + ", inits " + inits)
debug("own arrays: " + a.marks[0] + " " + b.marks[0] + " [" + a.notes[3] + "] [" + b.notes[3] + "] " + a.marks.length() + " " + b.notes.length())
a.link = b
tile c = a.clone()
c.marks[0] = 5
debug("copy: " + c.id + " " + c.marks[0] + " " + a.marks[0] + " " + c.cells[0] + " " + c.link.id + ", inits " + inits)
int32 held[] = a.marks
a.destroy()
debug("destroyed: " + a.is_undef() + " " + c.is_undef() + " " + b.marks[0] + " " + held.is_undef())
piece p
debug("a piece: " + p.id + " " + p.weight + " " + p.notes.length() + ", inits " + inits)
node q
debug("a node: " + q.id + " " + q.name + ", inits " + inits)
int64 sum = 0
int32 texts = 0
loop int32 round = 1 .. 6
  tile all[]
  tile last
  loop int32 i = 0 .. 399
    tile t
    t.id = i
    t.marks[i % 3] = i
    t.notes[0] = "n" + (i % 4)
    t.cells[1] = round
    t.link = last
    last = t
    all[i] = t
  end loop
  // Read back through the links, then destroyed in a scattered order.
  tile w = last
  loop w.is_undef() != 0
    sum += w.id + w.marks[w.id % 3] + w.cells[1] + w.cells[0]
    if w.notes[0] == "n2"
      texts += 1
    end if
    w = w.link
  end loop
  loop int32 i = 0 .. 399
    all[(i * 7) % 400].destroy()
  end loop
  sum += all[3].id + all.length()
  all.destroy()
end loop
debug("rounds: " + sum + " " + texts + ", inits " + inits)
debug("still: " + b.marks[0] + " " + c.marks[0] + " " + p.weight + " " + q.name)
system.quit()
