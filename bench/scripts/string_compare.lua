local names = {}
for i = 0, 999 do names[i] = "name" .. ((i * 7919) % 1000) end
local below, equal = 0, 0
for pass = 1, 3 do
  for i = 0, 999 do
    local a = names[i]
    for j = 0, 999 do
      local b = names[j]
      if a < b then below = below + 1 end
      if a == b then equal = equal + 1 end
    end
  end
end
print(below .. " " .. equal)
