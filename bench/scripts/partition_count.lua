local function parts(n, k, depth)
  if n == 0 then return 1 end
  if n < 0 or k == 0 then return 0 end
  return parts(n - k, k, depth + 1) + parts(n, k - 1, depth + 1)
end
local sum = 0
for n = 40, 46 do sum = sum + parts(n, n, 0) end
print(tostring(sum))
