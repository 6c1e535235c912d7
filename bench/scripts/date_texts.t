// Dates written as texts "yyyy-mm-dd", read back into numbers, shifted by a
// number of days and written again; the texts are compared to find the latest.
method pad2(int32 n) returns string
  if n < 10
    return "0" + n
  end if
  return "" + n
end method
method days_in(int32 y, int32 m) returns int32
  if m == 2
    if (y % 4 == 0 && y % 100 != 0) || y % 400 == 0
      return 29
    end if
    return 28
  end if
  if m == 4 || m == 6 || m == 9 || m == 11
    return 30
  end if
  return 31
end method
method shift(string date, int32 days) returns string
  int32 y = date.left(4)
  int32 m = date.mid(5, 2)
  int32 d = date.mid(8, 2)
  d += days
  loop d > days_in(y, m)
    d -= days_in(y, m)
    m += 1
    if m > 12
      m = 1
      y += 1
    end if
  end loop
  return "" + y + "-" + pad2(m) + "-" + pad2(d)
end method
string latest = "0000-00-00"
int32 later = 0
string day = "2001-01-01"
loop int32 i = 1 .. 60000
  day = shift(day, 1 + i % 40)
  if day > latest
    latest = day
    later += 1
  end if
  if i % 1000 == 0
    day = "2001-01-" + pad2(1 + i % 28)
  end if
end loop
debug(latest + " " + later)
system.quit()
