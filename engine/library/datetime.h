// Date and time values of scripts and the script class `datetime`.
//
// A datetime is a signed 64-bit count: the day number times 86400 plus the
// second of the day, on the proleptic Gregorian calendar in local time, with
// day 1 being 0001-01-01 (so 0001-01-01 00:00:00 is 86400). There is no time
// zone field; conversions to and from calendar time (seconds since
// 1970-01-01 00:00 UTC) go through the C library's local time.
#pragma once
#include <cstdint>

constexpr int64_t DATETIME_SECONDS_PER_DAY = 86400;
// Styles 0 .. DATETIME_STYLE_COUNT - 1 of format_datetime_text.
constexpr int32_t DATETIME_STYLE_COUNT = 25;

// Divisible by 4 and not by 100, or divisible by 400.
bool is_leap_year(int64_t year);
// Days of the years 1 .. year - 1; -366 for a year below 1.
int64_t days_before_year(int64_t year);
// day + the days before the month in that year + days_before_year. Months
// outside 1..12 count as the nearest of the two.
int64_t date_to_day_number(int64_t year, int32_t month, int64_t day);
// The date of a day number (the inverse of date_to_day_number for years
// from 1 on; smaller day numbers run on backwards into years 0, -1, ...).
void day_number_to_date(int64_t day_number, int64_t *year, int32_t *month, int32_t *day);

// The local date and time of a calendar time value; 0 when the C library
// cannot convert it.
int64_t time_t_to_datetime(int32_t calendar_time);
int64_t time64_to_datetime(int64_t calendar_time);
// The calendar time of a local datetime, computed in 64 bits; the C library
// decides whether daylight-saving time is in force on that date. -1 when it
// cannot convert the date.
int64_t datetime_to_time_t(int64_t value);
// The current local date and time.
int64_t datetime_now();

// The value as text in one of the 25 styles (month, weekday and AM/PM names
// in English). An empty text for a value before day 1 or a style of 25 or
// more. The text lives in a module buffer until the next call.
const char16_t *format_datetime_text(int64_t value, int32_t style);

// Registers the class `datetime` (type 51) with its methods, the global
// functions now and today, and date and time on NUMERIC.
void datetime_register_classes();
