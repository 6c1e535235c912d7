local pool = {}
local n = 30000
local sum = 0
for round = 1, 3 do
  for i = 0, n - 1 do
    pool[i] = {level = i}
  end
  for i = 0, n - 1 do
    local k = (i * 7919) % n
    sum = sum + pool[k].level
    pool[k] = nil
  end
end
print(sum)
