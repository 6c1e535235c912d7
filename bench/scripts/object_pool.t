// A pool of short-lived objects: each pass makes 500 of them, each with a
// text and an array of its own, reads them in a scattered order and
// destroys them in that order, so that the next pass takes their memory
// again; 200 passes.
define object job
  property int32 id = 0
  property string title = ""
  property int32 steps[]
  end
end define
job slots[]
int64 total = 0
loop int32 pass = 1 .. 200
  loop int32 i = 0 .. 499
    job j
    j.id = i + pass
    j.title = "job" + (i % 7)
    j.steps[0] = i % 5
    j.steps[1] = pass % 3
    slots[i] = j
  end loop
  loop int32 i = 0 .. 499
    int32 k = (i * 7919) % 500
    job j = slots[k]
    total += j.id + j.steps[0] + j.steps[1]
    if j.title == "job3"
      total += 2
    end if
    j.destroy()
  end loop
end loop
debug("" + total)
system.quit()
