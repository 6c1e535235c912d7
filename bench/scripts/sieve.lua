local n = 300000
local composite = {}
local count = 0
local sum = 0
for i = 2, n do
  if (composite[i] or 0) == 0 then
    count = count + 1
    sum = sum + i % 1000
    local j = i + i
    while j <= n do
      composite[j] = 1
      j = j + i
    end
  end
end
print(count .. " " .. sum)
