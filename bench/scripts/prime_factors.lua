local total = 0
for n = 2, 100000 do
  local m, d = n, 2
  while d * d <= m do
    if m % d == 0 then
      total = total + d
      while m % d == 0 do m = m // d end
    end
    d = d + 1
  end
  if m > 1 then total = total + m end
end
print(total)
