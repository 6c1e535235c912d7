local vals = {1000, 900, 500, 400, 100, 90, 50, 40, 10, 9, 5, 4, 1}
local syms = {"M", "CM", "D", "CD", "C", "XC", "L", "XL", "X", "IX", "V", "IV", "I"}
local function to_roman(n)
  local out = ""
  local i = 1
  while n > 0 do
    while n >= vals[i] do
      out = out .. syms[i]
      n = n - vals[i]
    end
    i = i + 1
  end
  return out
end
local function digit(c)
  if c == "I" then return 1 end
  if c == "V" then return 5 end
  if c == "X" then return 10 end
  if c == "L" then return 50 end
  if c == "C" then return 100 end
  if c == "D" then return 500 end
  return 1000
end
local function from_roman(s)
  local total = 0
  local n = #s
  for i = 1, n do
    local d = digit(s:sub(i, i))
    if i + 1 <= n and digit(s:sub(i + 1, i + 1)) > d then
      total = total - d
    else
      total = total + d
    end
  end
  return total
end
local chars, bad = 0, 0
for round = 1, 4 do
  for k = 1, 3999 do
    local r = to_roman(k)
    chars = chars + #r
    if from_roman(r) ~= k then bad = bad + 1 end
  end
end
print(chars .. " " .. bad)
