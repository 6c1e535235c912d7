local counts = {}
local seed = 7
local n = 0
for i = 1, 1000000 do
  seed = (seed * 48271) % 2147483647
  local w = "w" .. (seed % 5000)
  if counts[w] == nil then n = n + 1; counts[w] = 0 end
  counts[w] = counts[w] + 1
end
local best = 0
for i = 0, 4999 do
  local w = "w" .. i
  if counts[w] > best then best = counts[w] end
end
print(n .. " " .. best)
