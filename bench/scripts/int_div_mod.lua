local sum = 0
local d = 3
for i = 1, 3000000 do
  sum = sum + i // 7 + i % 13 + i // d % 5
  d = d % 11 + 1
end
print(sum)
