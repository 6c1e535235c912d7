local stock = {}
local n = 300
for i = 0, n - 1 do
  stock[i] = {qty = 20 + i % 13, price = 5 + (i * 37) % 90, revenue = 0, reorders = 0}
end
local seed = 99
for t = 1, 300000 do
  seed = (seed * 48271) % 2147483647
  local it = stock[seed % n]
  local want = 1 + (seed // 100) % 5
  if it.qty < want then
    it.qty = it.qty + 50
    it.reorders = it.reorders + 1
  end
  it.qty = it.qty - want
  it.revenue = it.revenue + want * it.price
end
local top = 0
for k = 0, 9 do
  local best = k
  for j = k + 1, n - 1 do
    if stock[j].revenue > stock[best].revenue then best = j end
  end
  stock[k], stock[best] = stock[best], stock[k]
  top = top + stock[k].revenue
end
local reorders = 0
for i = 0, n - 1 do reorders = reorders + stock[i].reorders end
print(top .. " " .. reorders)
