local a = {}
for i = 0, 299999 do
  a["k" .. i] = i
end
local sum = 0
for j = 0, 299999 do
  sum = sum + a["k" .. j]
end
print(sum)
