// A linked list of objects built, walked and torn down, ten times over:
// each cell holds a number, a text and an array of its own, links to the
// next by a reference property and is destroyed from the head on, each
// destroy reading the reference of the next first.
define object cell
  property int32 value = 0
  property string tag = ""
  property cell next
  end
  property int32 marks[]
  end
end define
int64 total = 0
loop int32 round = 1 .. 10
  cell head
  head.value = round
  cell tail = head
  loop int32 i = 1 .. 2999
    cell n
    n.value = i + round
    n.tag = "n" + (i % 10)
    n.marks[0] = i & 7
    tail.next = n
    tail = n
  end loop
  cell w = head
  loop w.is_undef() != 0
    total += w.value + w.marks[0]
    if w.tag == "n3"
      total += 1
    end if
    w = w.next
  end loop
  cell d = head
  loop d.is_undef() != 0
    cell after = d.next
    d.destroy()
    d = after
  end loop
end loop
debug("" + total)
system.quit()
