// A queue of messages: each step makes a message with a text and an array
// of parts, keeps the newest 64 in a ring and destroys the oldest as the
// newest takes its place, reading it first; 200,000 steps.
define object message
  property int32 seq = 0
  property string body = ""
  property int32 parts[]
  end
end define
message ring[]
int64 total = 0
int32 size = 64
loop int32 n = 0 .. 199999
  int32 slot = n % size
  if n >= size
    message old = ring[slot]
    total += old.seq + old.body.length() + old.parts[0] * 3 + old.parts[1]
    old.destroy()
  end if
  message m
  m.seq = n
  m.body = "msg" + (n % 13)
  m.parts[0] = n % 7
  m.parts[1] = n % 3
  ring[slot] = m
end loop
debug("" + total)
system.quit()
