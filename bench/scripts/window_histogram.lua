-- A stream of pseudo-random readings kept in a ring buffer of the last 64:
-- the window's running sum gives each step's mean, whose histogram of 50
-- buckets is counted, then the fullest bucket and the spread are reported.
local size = 64
local ring, hist = {}, {}
for b = 0, 49 do hist[b] = 0 end
for i = 0, size - 1 do ring[i] = 0 end
local s = 2024
local head, sum = 0, 0
for n = 1, 1500000 do
  s = (s * 1103515245 + 12345) % 2147483648
  local reading = (s // 1024) % 1000
  sum = sum + reading - ring[head]
  ring[head] = reading
  head = (head + 1) % size
  local b = sum // size // 20
  hist[b] = hist[b] + 1
end
local fullest, used = 0, 0
for b = 0, 49 do
  if hist[b] > hist[fullest] then fullest = b end
  if hist[b] > 0 then used = used + 1 end
end
print(fullest .. " " .. hist[fullest] .. " " .. used)
