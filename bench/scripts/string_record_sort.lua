local parts = {"berg", "feld", "hof", "mann", "stein", "wald", "bach", "dorf"}
local n = 3000
local names, ranks = {}, {}
local seed = 7
for i = 0, n - 1 do
  seed = (seed * 1103515245 + 12345) % 2147483648
  names[i] = parts[seed % 8 + 1] .. parts[(seed // 8) % 8 + 1] .. parts[(seed // 64) % 8 + 1]
  ranks[i] = (seed // 512) % 100
end
for i = 1, n - 1 do
  local name, rank = names[i], ranks[i]
  local j = i - 1
  while j >= 0 and (names[j] > name or (names[j] == name and ranks[j] > rank)) do
    names[j + 1] = names[j]
    ranks[j + 1] = ranks[j]
    j = j - 1
  end
  names[j + 1] = name
  ranks[j + 1] = rank
end
local bad, distinct = 0, 1
for i = 1, n - 1 do
  if names[i - 1] > names[i] or (names[i - 1] == names[i] and ranks[i - 1] > ranks[i]) then bad = bad + 1 end
  if names[i - 1] ~= names[i] then distinct = distinct + 1 end
end
print(names[0] .. " " .. ranks[0] .. " " .. names[n - 1] .. " " .. ranks[n - 1] .. " " .. bad .. " " .. distinct)
