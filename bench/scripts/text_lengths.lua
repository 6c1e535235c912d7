local words = {}
for i = 0, 63 do
  local w = "w" .. (i * 7919 % 1000)
  for k = 0, i % 5 do
    w = w .. "-" .. k
  end
  words[i] = w
end
local total, longest, shortest = 0, 0, 1000
local abs, min, max = math.abs, math.min, math.max
for pass = 1, 30000 do
  for i = 0, 63 do
    local w = words[i]
    local n = #w
    total = total + n + abs(n - 8)
    longest = max(longest, n)
    shortest = min(shortest, n)
  end
end
print(total .. " " .. longest .. " " .. shortest)
