local by_id = {}
for i = 0, 99999 do
  by_id[i] = {level = i}
end
for i = 0, 99999 do
  by_id[i] = false
end
local second = {}
for i = 0, 99999 do
  second[i] = {level = i}
end
second = nil
collectgarbage()
local n = 0
for _ in pairs(by_id) do n = n + 1 end
print(n)
