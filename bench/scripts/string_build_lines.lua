local total = 0
local same = 0
local last = ""
for i = 1, 300000 do
  local line = "item " .. i .. " costs " .. (i * 3) .. " of " .. (i % 97) .. "."
  total = total + #line
  if line == last then same = same + 1 end
  last = line
end
print(total .. " " .. same)
