local given = {[0] = "Ada", "Bruno", "Cleo", "Dario", "Elin", "Fritz", "Gina", "Hugo", "Ines"}
local family = {[0] = "Novak", "Berg", "Okafor", "Lind", "Moreau", "Sato", "Quist"}
local n = 20000
local people = {}
local order = {}
local seed = 2024
for i = 0, n - 1 do
  seed = (seed * 1103515245 + 12345) % 2147483648
  people[i] = {name = family[seed % 7] .. " " .. given[(seed // 7) % 9] .. " " .. (seed // 63) % 40,
               age = (seed // 2520) % 90}
  order[i] = i
end
local function before(a, b)
  if people[a].name ~= people[b].name then
    return people[a].name < people[b].name
  end
  return people[a].age < people[b].age
end
local function sift(top, count)
  local root = top
  while root * 2 + 1 < count do
    local child = root * 2 + 1
    if child + 1 < count and before(order[child], order[child + 1]) then
      child = child + 1
    end
    if before(order[root], order[child]) then
      order[root], order[child] = order[child], order[root]
      root = child
    else
      root = count
    end
  end
end
for i = n // 2 - 1, 0, -1 do sift(i, n) end
for last = n - 1, 1, -1 do
  order[0], order[last] = order[last], order[0]
  sift(0, last)
end
local bad, distinct = 0, 1
for i = 1, n - 1 do
  if before(order[i], order[i - 1]) then bad = bad + 1 end
  if people[order[i]].name ~= people[order[i - 1]].name then distinct = distinct + 1 end
end
print(people[order[0]].name .. " | " .. people[order[n // 2]].name .. " | " .. people[order[n - 1]].name .. " " .. bad .. " " .. distinct)
