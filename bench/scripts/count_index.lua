local a = {}
for i = 0, 999999 do
  a[i] = i % 7
end
local odd = 0
for i = 0, 999999 do
  if a[i] > 3 then
    odd = odd + a[i]
  end
end
print(odd)
