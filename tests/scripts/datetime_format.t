// The 25 text styles of one afternoon, the 12-hour clock at its edges,
// every month and weekday name, and the values and styles that give no text.
datetime d = date(2008, 4, 8) + time(13, 5, 9)
loop int32 form = 0 .. 25
  debug("style " + form + " [" + d.format(form) + "]")
end loop

// The 12-hour clock shows 12 for hour 0 and hour 12.
datetime clock[] = {date(1999, 12, 31), date(1999, 12, 31) + time(0, 30, 0), date(1999, 12, 31) + time(11, 59, 59), date(1999, 12, 31) + time(12, 0, 0), date(1999, 12, 31) + time(23, 59, 59)}
loop int32 i = 0 .. clock.length() - 1
  debug("clock [" + clock[i].format(11) + "] [" + clock[i].format(13) + "] [" + clock[i].format(14) + "] [" + clock[i].format(24) + "]")
end loop

// Month names, full and abbreviated, with two-digit years.
loop int32 month = 1 .. 12
  datetime first = date(2009, month, 1)
  debug("month [" + first.format(2) + "] [" + first.format(5) + "] [" + first.format(7) + "] [" + first.format(9) + "] [" + first.format(10) + "] [" + first.format(21) + "]")
end loop

// The weekday is the formatted date's own.
loop int32 day = 4 .. 10
  datetime week = date(2010, 1, day)
  debug("weekday [" + week.format(1) + "] [" + week.format(17) + "]")
end loop

// Early years keep four and two digits.
datetime early = date(5, 1, 2) + time(9, 8, 7)
debug("year 5 [" + early.format(0) + "] [" + early.format(3) + "] [" + early.format(4) + "] [" + early.format(12) + "] [" + early.format(19) + "]")
datetime first_day = date(1, 1, 1)
debug("0001-01-01 [" + first_day.format(4) + "] [" + first_day.format(22) + "]")

// No text: a value before day 1 (a bare time of day, day 0, a negative
// count) and a style of 25 or more.
datetime bare = time(13, 5, 9)
datetime before = first_day - 1
datetime negative = -86400
debug("empty [" + bare.format(15) + "] [" + before.format(4) + "] [" + negative.format(0) + "] [" + d.format(26) + "] [" + d.format(255) + "]")

// Each call hands out its own text: earlier results stay as they were.
string kept = d.format(4)
string other = d.format(13)
string third = first_day.format(4)
debug("kept [" + kept + "] [" + other + "] [" + third + "]")
system.quit()
