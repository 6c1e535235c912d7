-- Sudoku by backtracking over a flat array of 81 cells.
local cells, given = {}, {}
local rows = {[0]=530070000,600195000,98000060,800060003,400803001,700020006,60000280,419005,80079}
local function ok(at, v)
  local row = at // 9
  local col = at % 9
  for i = 0, 8 do
    if cells[row * 9 + i] == v then return 0 end
    if cells[i * 9 + col] == v then return 0 end
  end
  local br = (row // 3) * 3
  local bc = (col // 3) * 3
  for r = br, br + 2 do
    for c = bc, bc + 2 do
      if cells[r * 9 + c] == v then return 0 end
    end
  end
  return 1
end
local function solve(at)
  if at == 81 then return 1 end
  if given[at] ~= 0 then return solve(at + 1) end
  for v = 1, 9 do
    if ok(at, v) ~= 0 then
      cells[at] = v
      if solve(at + 1) ~= 0 then return 1 end
      cells[at] = 0
    end
  end
  return 0
end
local check = 0
for round = 1, 10 do
  for r = 0, 8 do
    local v = rows[r]
    for c = 8, 0, -1 do
      local d = v % 10
      v = v // 10
      cells[r * 9 + c] = d
      given[r * 9 + c] = d
    end
  end
  solve(0)
  for i = 0, 80 do check = check + cells[i] * (i + 1) end
end
print(check)
