local a, b, d = {}, {}, {}
local s = 4242
local total = 0
for pair = 1, 200 do
  local la = 150 + pair % 7
  local lb = 140 + pair % 11
  for i = 0, la - 1 do
    s = (s * 1103515245 + 12345) % 2147483648
    a[i] = (s // 65536) % 4
  end
  for j = 0, lb - 1 do
    s = (s * 1103515245 + 12345) % 2147483648
    b[j] = (s // 65536) % 4
  end
  for i = 0, la do
    if not d[i] then d[i] = {} end
    d[i][0] = i
  end
  for j = 0, lb do
    d[0][j] = j
  end
  for i = 1, la do
    for j = 1, lb do
      local best = d[i - 1][j] + 1
      local ins = d[i][j - 1] + 1
      if ins < best then
        best = ins
      end
      local sub = d[i - 1][j - 1]
      if a[i - 1] ~= b[j - 1] then
        sub = sub + 1
      end
      if sub < best then
        best = sub
      end
      d[i][j] = best
    end
  end
  total = total + d[la][lb]
end
print(total)
