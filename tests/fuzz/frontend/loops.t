// loops, ranges and switches
int32 total = 0
loop int32 i = 1 .. 10 step 2
  total += i * 2
  if total >= 40 && !(i == 3) and not total == 5
    exitloop
  end
end loop
loop total < 100
  total = total << 1 | 1
end loop total > 90
switch total
case 1, 2
  total = 0
case 3 .. 9
  total = -total
else
  total = ~total
end switch
