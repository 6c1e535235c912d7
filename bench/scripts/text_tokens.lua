local source = ""
local parts = {"alpha", "be", "gamma", "de", "epsilonic", "z"}
for i = 0, 1999 do source = source .. parts[(i * 7) % 6 + 1] .. " " end
local letters, words = 0, 0
local by_length = {}
for pass = 1, 200 do
  local word = ""
  local n = #source
  for i = 1, n do
    local c = source:sub(i, i)
    if c == " " then
      letters = letters + #word
      by_length[#word] = (by_length[#word] or 0) + 1
      words = words + 1
      word = ""
    else
      word = word .. c
    end
  end
end
print(letters .. " " .. words .. " " .. by_length[5])
