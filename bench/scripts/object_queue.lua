-- A queue of messages: each step makes a message with a text and an array
-- of parts, keeps the newest 64 in a ring and drops the oldest as the
-- newest takes its place, reading it first; 200,000 steps.
local ring = {}
local total = 0
local size = 64
for n = 0, 199999 do
  local slot = n % size
  if n >= size then
    local old = ring[slot]
    total = total + old.seq + #old.body + old.parts[0] * 3 + old.parts[1]
    ring[slot] = nil
  end
  local m = {seq = n, body = "msg" .. (n % 13), parts = {}}
  m.parts[0] = n % 7
  m.parts[1] = n % 3
  ring[slot] = m
end
print(total)
