local sum = 0
for i = 1, 30000000 do
  sum = sum + i * 3
end
print(sum)
