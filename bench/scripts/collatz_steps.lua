-- Steps of the Collatz sequence for many starts: a loop tested at its end
-- inside a counting loop, with division and remainder.
local longest, total = 0, 0
for start = 1, 60000 do
  local v, steps = start, 0
  repeat
    if v % 2 == 0 then v = v // 2 else v = v * 3 + 1 end
    steps = steps + 1
  until v <= 1
  total = total + steps
  if steps > longest then longest = steps end
end
print(longest .. " " .. total)
