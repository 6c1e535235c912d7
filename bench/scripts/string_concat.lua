-- A string built one character at a time: pieces gathered in a table and
-- joined once (repeated .. copies the whole string at each step).
local t = {}
for i = 1, 1000000 do
  t[i] = "x"
end
local s = table.concat(t)
print(#s)
