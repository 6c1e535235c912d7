local s = ""
for i = 1, 30000 do
  s = s .. "x"
end
print(#s)
