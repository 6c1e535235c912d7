local ordered, prev, lengths = 0, "", 0
for i = 1, 200000 do
  local v = (i * 7919) % 100003
  local t = tostring(v)
  while #t < 6 do t = "0" .. t end
  lengths = lengths + #t
  if t > prev then ordered = ordered + 1 end
  prev = t
end
print(ordered .. " " .. lengths)
