local function cubic(x, a, b, c)
  return ((x + a) * x + b) * x + c
end
local function root(a, b, c)
  local lo, hi = -100.0, 100.0
  local flo = cubic(lo, a, b, c)
  while hi - lo > 0.000000001 do
    local mid = (lo + hi) * 0.5
    local fmid = cubic(mid, a, b, c)
    if fmid * flo > 0 then
      lo = mid
      flo = fmid
    else
      hi = mid
    end
  end
  return (lo + hi) * 0.5
end
local sum = 0.0
for i = 1, 60000 do
  sum = sum + root(i * 0.001, -2.5, i % 7 - 3)
end
local scaled = sum * 1000
print(scaled >= 0 and math.floor(scaled) or math.ceil(scaled))
