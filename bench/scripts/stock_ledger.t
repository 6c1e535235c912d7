// A stock ledger: items in an array, orders taken from a generator update
// their quantity, revenue and reorder count; then the items are ranked by revenue.
define object item
  property int32 qty = 0
  property int32 price = 0
  property int64 revenue = 0
  property int32 reorders = 0
end define
item stock[]
int32 n = 300
loop int32 i = 0 .. n - 1
  stock[i].qty = 20 + i % 13
  stock[i].price = 5 + (i * 37) % 90
end loop
int64 seed = 99
loop int32 t = 1 .. 300000
  seed = (seed * 48271) % 2147483647
  item it = stock[seed % n]
  int32 want = 1 + (seed / 100) % 5
  if it.qty < want
    it.qty += 50
    it.reorders += 1
  end if
  it.qty -= want
  it.revenue += want * it.price
end loop
// selection of the ten best by revenue
int64 top = 0
loop int32 k = 0 .. 9
  int32 best = k
  loop int32 j = k + 1 .. n - 1
    if stock[j].revenue > stock[best].revenue
      best = j
    end if
  end loop
  item a = stock[k]
  stock[k] = stock[best]
  stock[best] = a
  top += stock[k].revenue
end loop
int64 reorders = 0
loop int32 i = 0 .. n - 1
  reorders += stock[i].reorders
end loop
debug("" + top + " " + reorders)
system.quit()
