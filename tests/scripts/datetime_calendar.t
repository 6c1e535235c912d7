// Dates across centuries and leap days: each date made with date(), its
// count, its fields read back, its weekday (0 Sunday) and day of the year,
// and the fields of its last second and of the day after it.
int32 dates[][] = {{1, 1, 1}, {1, 12, 31}, {4, 2, 29}, {100, 2, 28}, {100, 3, 1}, {400, 2, 29}, {1582, 10, 15}, {1600, 2, 29}, {1700, 2, 28}, {1700, 3, 1}, {1899, 12, 31}, {1900, 2, 28}, {1900, 3, 1}, {1969, 12, 31}, {1970, 1, 1}, {1999, 12, 31}, {2000, 2, 29}, {2000, 12, 31}, {2001, 3, 1}, {2004, 2, 29}, {2038, 1, 19}, {2100, 2, 28}, {2100, 3, 1}, {2400, 2, 29}, {2400, 12, 31}, {9999, 12, 31}}
method fields(datetime d) returns string
  return d.year() + "-" + d.month() + "-" + d.day() + " " + d.hour() + ":" + d.minute() + ":" + d.second() + " weekday " + d.weekday() + " yearday " + d.yearday()
end method
loop int32 i = 0 .. dates.length() - 1
  datetime d = date(dates[i][0], dates[i][1], dates[i][2])
  debug(dates[i][0] + "-" + dates[i][1] + "-" + dates[i][2] + " = " + d + ": " + fields(d))
  debug("  last second " + fields(d + 86399) + ", next day " + fields(d + 86400))
end loop

// A year has a February 29 when the day after February 28 is not March 1.
int32 years[] = {1600, 1700, 1800, 1900, 1996, 1999, 2000, 2004, 2023, 2024, 2100, 2400}
string leap = "leap years"
loop int32 j = 0 .. years.length() - 1
  if (date(years[j], 3, 1) - date(years[j], 2, 28)) / 86400 == 2
    leap += " " + years[j]
  end if
end loop
debug(leap)

// Days past the end of a month run on into the next; months outside
// 1..12 count as January or December.
int32 spill[][] = {{2001, 2, 29}, {2000, 2, 30}, {2000, 1, 0}, {1999, 12, 32}, {2000, 0, 5}, {2000, 13, 5}}
loop int32 k = 0 .. spill.length() - 1
  debug("date(" + spill[k][0] + ", " + spill[k][1] + ", " + spill[k][2] + ") is " + fields(date(spill[k][0], spill[k][1], spill[k][2])))
end loop

// Times of day are counts of day 0; added to a date they give its hours.
datetime t = time(13, 5, 9)
debug("time(13, 5, 9) = " + t + ", time(0, 0, 0) = " + time(0, 0, 0) + ", time(23, 59, 59) = " + time(23, 59, 59) + ", time(25, 61, 61) = " + time(25, 61, 61))
debug("2008-4-8 + time(13, 5, 9): " + fields(date(2008, 4, 8) + t))

// Values before day 1 (differences of dates) still split into fields in range.
datetime before = date(1, 1, 1) - 1
debug("one second before 0001-01-01: " + fields(before))
debug("day 0: " + fields(date(1, 1, 1) - 86400))
debug("one day back from 0000-01-01: " + fields(date(1, 1, 1) - 367 * 86400))

// Calendar time (seconds since 1970-01-01 00:00 in the zone of the test, UTC).
debug("time_t 1970-01-01 " + date(1970, 1, 1).time_t())
datetime moments[] = {date(2000, 2, 29) + t, date(2038, 1, 19) + time(3, 14, 7), date(1969, 12, 31) + time(23, 59, 0)}
loop int32 m = 0 .. moments.length() - 1
  debug("time_t " + moments[m].format(4) + " " + moments[m].format(15) + " " + moments[m].time_t())
end loop

// Text is not parsed into dates.
debug("datevalue " + datevalue("2008-04-08") + ", timevalue " + timevalue("13:05:09"))

// now and today: today is a midnight, now is later on the same day.
datetime n = now()
datetime today_value = today()
if today_value % 86400 == 0 && n >= today_value && n - today_value < 86400 + 2 && n.year() >= 2024
  debug("now and today agree")
end if
system.quit()
