local Counter = {}
Counter.__index = Counter
function Counter.new()
  return setmetatable({n = 0}, Counter)
end
function Counter:accumulate(d)
  self.n = self.n + d
  return self.n
end
local c = Counter.new()
local sum = 0
for i = 1, 3000000 do
  sum = sum + c:accumulate(i & 7)
end
print(sum)
