local first = {"Anna", "Bert", "Carla", "Dieter", "Eva", "Frank", "Greta", "Hans"}
local last = {"Meier", "Schulz", "Albers", "Vogel", "Krause", "Lang"}
local n = 30000
local names = {}
local seed = 99
for i = 0, n - 1 do
  seed = (seed * 1103515245 + 12345) % 2147483648
  names[i] = last[seed % 6 + 1] .. ", " .. first[(seed // 6) % 8 + 1] .. " " .. (seed % 1000)
end
local gap = n // 2
while gap > 0 do
  for i = gap, n - 1 do
    local v = names[i]
    local j = i
    while j >= gap and names[j - gap] > v do
      names[j] = names[j - gap]
      j = j - gap
    end
    names[j] = v
  end
  gap = gap // 2
end
local bad, same = 0, 0
for i = 1, n - 1 do
  if names[i - 1] > names[i] then bad = bad + 1 end
  if names[i - 1] == names[i] then same = same + 1 end
end
print(names[0] .. " | " .. names[n // 2] .. " | " .. names[n - 1] .. " " .. bad .. " " .. same)
