local stems = {"anton", "berta", "caesar", "dora", "emil", "friedrich"}
local names = {}
local count = 0
for s = 1, 6 do
  for k = 0, 9999 do
    local digits = "" .. k
    while #digits < 4 do
      digits = "0" .. digits
    end
    names[count] = stems[s] .. "." .. digits
    count = count + 1
  end
end
local seed = 2024
local found = 0
local steps = 0
for q = 1, 100000 do
  seed = (seed * 1103515245 + 12345) % 2147483648
  local r = seed // 256
  local want = stems[r % 6 + 1] .. "." .. ((r // 6) % 12000)
  local low = 0
  local high = count - 1
  while low <= high do
    local mid = (low + high) // 2
    local probe = names[mid]
    steps = steps + 1
    if probe == want then
      found = found + 1
      low = high + 1
    elseif probe < want then
      low = mid + 1
    else
      high = mid - 1
    end
  end
end
print(count .. " " .. found .. " " .. steps)
