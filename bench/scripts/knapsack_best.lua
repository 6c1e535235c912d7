local weights, values = {}, {}
local seed = 7
local n = 120
for i = 0, n - 1 do
  seed = (seed * 69069 + 1) % 4294967296
  weights[i] = 1 + (seed // 65536) % 40
  values[i] = 1 + (seed // 256) % 100
end
local total = 0
for round = 1, 6 do
  local cap = 800 + round * 50
  local best = {}
  for c = 0, cap do best[c] = 0 end
  for i = 0, n - 1 do
    local w, v = weights[i], values[i]
    local c = cap
    while c >= w do
      local take = best[c - w] + v
      if take > best[c] then best[c] = take end
      c = c - 1
    end
  end
  total = total + best[cap]
end
print(tostring(total))
