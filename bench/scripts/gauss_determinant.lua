local size = 24
local total = 0.0
for round = 1, 150 do
  local m = {}
  for i = 0, size - 1 do
    m[i] = {}
    for j = 0, size - 1 do
      m[i][j] = ((i * 7 + j * 13 + round) % 17) - 8.5 + ((i == j) and 3 or 0)
    end
  end
  local det = 1.0
  for col = 0, size - 1 do
    local piv = col
    for r = col + 1, size - 1 do
      if math.abs(m[r][col]) > math.abs(m[piv][col]) then piv = r end
    end
    if piv ~= col then
      for j = 0, size - 1 do
        m[col][j], m[piv][j] = m[piv][j], m[col][j]
      end
      det = -det
    end
    local p = m[col][col]
    det = det * p
    for r = col + 1, size - 1 do
      local f = m[r][col] / p
      for j = col, size - 1 do
        m[r][j] = m[r][j] - f * m[col][j]
      end
    end
  end
  total = total + math.abs(det) / 1e20
end
print(string.format("%d", math.floor(total)))
