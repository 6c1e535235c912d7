local function pad2(n)
  if n < 10 then return "0" .. n end
  return "" .. n
end
local function days_in(y, m)
  if m == 2 then
    if (y % 4 == 0 and y % 100 ~= 0) or y % 400 == 0 then return 29 end
    return 28
  end
  if m == 4 or m == 6 or m == 9 or m == 11 then return 30 end
  return 31
end
local function shift(date, days)
  local y = tonumber(date:sub(1, 4))
  local m = tonumber(date:sub(6, 7))
  local d = tonumber(date:sub(9, 10))
  d = d + days
  while d > days_in(y, m) do
    d = d - days_in(y, m)
    m = m + 1
    if m > 12 then m = 1; y = y + 1 end
  end
  return y .. "-" .. pad2(m) .. "-" .. pad2(d)
end
local latest = "0000-00-00"
local later = 0
local day = "2001-01-01"
for i = 1, 60000 do
  day = shift(day, 1 + i % 40)
  if day > latest then latest = day; later = later + 1 end
  if i % 1000 == 0 then day = "2001-01-" .. pad2(1 + i % 28) end
end
print(latest .. " " .. later)
