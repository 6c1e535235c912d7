local n = 10
local cols, diag1, diag2 = {}, {}, {}
for i = 0, 2 * n + 1 do cols[i] = 0; diag1[i] = 0; diag2[i] = 0 end
local function place(row, size)
  if row == size then return 1 end
  local count = 0
  for c = 0, size - 1 do
    if cols[c] == 0 and diag1[row + c] == 0 and diag2[row - c + size] == 0 then
      cols[c] = 1; diag1[row + c] = 1; diag2[row - c + size] = 1
      count = count + place(row + 1, size)
      cols[c] = 0; diag1[row + c] = 0; diag2[row - c + size] = 0
    end
  end
  return count
end
local total = 0
for k = 1, 3 do total = total + place(0, n) end
print(total)
