// Date and time values of scripts and the script class `datetime`.
#include "engine/library/datetime.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/numeric.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <climits>
#include <cstdio>
#include <ctime>

static const int32_t datetime_days_before_month[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

static const char *const datetime_month_names[12] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};
static const char *const datetime_month_abbreviations[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};
static const char *const datetime_weekday_names[7] = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
};

// The text of the last format_datetime_text call.
static char16_t datetime_text[160];
// The string the `format` method hands out, reused while nobody else holds it.
static wstring *datetime_format_string;

// Division rounding towards minus infinity.
static int64_t datetime_floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b < 0) ? q - 1 : q;
}

// The day number and the second of the day of a value, by floor division,
// so that a value before day 0 still has its hour, minute and second in
// range and its weekday in 0..6.
static int64_t datetime_day_of(int64_t value)
{
    return datetime_floor_div(value, DATETIME_SECONDS_PER_DAY);
}

// Through the remainder, which cannot overflow at the ends of the range.
static int32_t datetime_second_of_day(int64_t value)
{
    int64_t rest = value % DATETIME_SECONDS_PER_DAY;
    return int32_t(rest < 0 ? rest + DATETIME_SECONDS_PER_DAY : rest);
}

bool is_leap_year(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int64_t days_before_year(int64_t year)
{
    if (year < 1) return -366;
    int64_t y = year - 1;
    return 365 * y + y / 4 - y / 100 + y / 400;
}

int64_t date_to_day_number(int64_t year, int32_t month, int64_t day)
{
    if (month < 1) month = 1;
    if (month > 12) month = 12;
    return day + datetime_days_before_month[is_leap_year(year)][month - 1] + days_before_year(year);
}

void day_number_to_date(int64_t day_number, int64_t *year, int32_t *month, int32_t *day)
{
    // Days since 0001-01-01, split by the 400-, 100-, 4- and 1-year cycles.
    // The last day of a 400-year or 4-year cycle is December 31, which the
    // 100-year and 1-year divisions would put into a fifth cycle.
    int64_t d = day_number - 1;
    int64_t n400 = datetime_floor_div(d, 146097);
    d -= n400 * 146097;
    int64_t n100 = d / 36524;
    if (n100 == 4) n100 = 3;
    d -= n100 * 36524;
    int64_t n4 = d / 1461;
    d -= n4 * 1461;
    int64_t n1 = d / 365;
    if (n1 == 4) n1 = 3;
    d -= n1 * 365;
    int64_t y = 400 * n400 + 100 * n100 + 4 * n4 + n1 + 1;
    const int32_t *before = datetime_days_before_month[is_leap_year(y)];
    int32_t m = 1;
    while (m < 12 && d >= before[m]) m++;
    *year = y;
    *month = m;
    *day = int32_t(d - before[m - 1] + 1);
}

int64_t time64_to_datetime(int64_t calendar_time)
{
    time_t t = time_t(calendar_time);
    struct tm local;
    if (!localtime_r(&t, &local)) return 0;
    int64_t days = date_to_day_number(int64_t(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday);
    return days * DATETIME_SECONDS_PER_DAY + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

int64_t time_t_to_datetime(int32_t calendar_time)
{
    return time64_to_datetime(calendar_time);
}

int64_t datetime_to_time_t(int64_t value)
{
    int64_t year;
    int32_t month, day;
    day_number_to_date(datetime_day_of(value), &year, &month, &day);
    int32_t second_of_day = datetime_second_of_day(value);
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX) return -1;
    struct tm local = {};
    local.tm_year = int(year - 1900);
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = int(second_of_day / 3600);
    local.tm_min = int(second_of_day / 60 % 60);
    local.tm_sec = int(second_of_day % 60);
    // Let the C library find out whether daylight-saving time applies on
    // that date rather than taking today's flag, which is an hour off
    // across a change.
    local.tm_isdst = -1;
    return int64_t(mktime(&local));
}

int64_t datetime_now()
{
    return time64_to_datetime(int64_t(time(nullptr)));
}

const char16_t *format_datetime_text(int64_t value, int32_t style)
{
    datetime_text[0] = 0;
    if (value < DATETIME_SECONDS_PER_DAY || style < 0 || style >= DATETIME_STYLE_COUNT) return datetime_text;
    int64_t day_number = value / DATETIME_SECONDS_PER_DAY;
    int32_t second_of_day = int32_t(value % DATETIME_SECONDS_PER_DAY);
    int h = second_of_day / 3600, mi = second_of_day / 60 % 60, s = second_of_day % 60;
    int h12 = h % 12 == 0 ? 12 : h % 12;
    int64_t year64;
    int32_t m, d;
    day_number_to_date(day_number, &year64, &m, &d);
    int y = year64 > INT_MAX ? INT_MAX : int(year64);
    int yy = y % 100;
    const char *mon = datetime_month_abbreviations[m - 1];
    const char *month = datetime_month_names[m - 1];
    const char *ampm = h < 12 ? "AM" : "PM";
    const char *weekday = datetime_weekday_names[day_number % 7];

    char text[sizeof datetime_text / sizeof datetime_text[0]];
    const size_t n = sizeof text;
    switch (style) {
        case 0: snprintf(text, n, "%d/%d/%04d", m, d, y); break;
        case 1: snprintf(text, n, "%s, %s %d, %04d", weekday, month, d, y); break;
        case 2: snprintf(text, n, "%s %d, %04d", month, d, y); break;
        case 3: snprintf(text, n, "%d/%d/%02d", m, d, yy); break;
        case 4: snprintf(text, n, "%04d-%02d-%02d", y, m, d); break;
        case 5: snprintf(text, n, "%d-%s-%02d", d, mon, yy); break;
        case 6: snprintf(text, n, "%d.%d.%04d", m, d, y); break;
        case 7: snprintf(text, n, "%s. %d, %02d", mon, d, yy); break;
        case 8: snprintf(text, n, "%s %d %04d", month, d, y); break;
        case 9: snprintf(text, n, "%s %02d", month, yy); break;
        case 10: snprintf(text, n, "%s-%02d", mon, yy); break;
        case 11: snprintf(text, n, "%d/%d/%04d %02d:%02d %s", m, d, y, h12, mi, ampm); break;
        case 12: snprintf(text, n, "%d/%d/%04d %02d:%02d:%02d %s", m, d, y, h12, mi, s, ampm); break;
        case 13: snprintf(text, n, "%02d:%02d:%02d %s", h12, mi, s, ampm); break;
        case 14: snprintf(text, n, "%02d:%02d", h, mi); break;
        case 15: snprintf(text, n, "%02d:%02d:%02d", h, mi, s); break;
        case 16: snprintf(text, n, "%d/%d/%04d", d, m, y); break;
        case 17: snprintf(text, n, "%s, %d %s, %04d", weekday, d, month, y); break;
        case 18: snprintf(text, n, "%d %s, %04d", d, month, y); break;
        case 19: snprintf(text, n, "%d/%d/%02d", d, m, yy); break;
        case 20: snprintf(text, n, "%d.%d.%04d", d, m, y); break;
        case 21: snprintf(text, n, "%d %s. %02d", d, mon, yy); break;
        case 22: snprintf(text, n, "%d %s %04d", d, month, y); break;
        case 23: snprintf(text, n, "%d/%d/%04d %02d:%02d %s", d, m, y, h12, mi, ampm); break;
        default: snprintf(text, n, "%d/%d/%04d %02d:%02d:%02d %s", d, m, y, h12, mi, s, ampm); break;
    }
    // Every piece is ASCII: widen unit by unit.
    size_t i = 0;
    for (; text[i]; i++) datetime_text[i] = char16_t(static_cast<unsigned char>(text[i]));
    datetime_text[i] = 0;
    return datetime_text;
}

// --- Natives ---

static void datetime_native_now()
{
    vm_push_int64(datetime_now());
}

static void datetime_native_today()
{
    int64_t now = datetime_now();
    vm_push_int64(now - datetime_second_of_day(now));
}

// Field of the date: 0 year, 1 month, 2 day, 3 day of the year.
template <int Field>
static void datetime_native_date_field()
{
    int64_t year;
    int32_t month, day;
    day_number_to_date(datetime_day_of(vm_pop_int64()), &year, &month, &day);
    // The day of the year from the month and day, which equals the day
    // number minus days_before_year wherever that is defined (year 0 on).
    int64_t yearday = datetime_days_before_month[is_leap_year(year)][month - 1] + day;
    int64_t field = Field == 0 ? year : Field == 1 ? month : Field == 2 ? day : yearday;
    vm_push_int32(int32_t(field));
}

static void datetime_native_hour()
{
    vm_push_int32(datetime_second_of_day(vm_pop_int64()) / 3600);
}

static void datetime_native_minute()
{
    vm_push_int32(datetime_second_of_day(vm_pop_int64()) % 3600 / 60);
}

static void datetime_native_second()
{
    vm_push_int32(datetime_second_of_day(vm_pop_int64()) % 60);
}

static void datetime_native_weekday()
{
    int64_t day_number = datetime_day_of(vm_pop_int64());
    vm_push_int32(int32_t(day_number - datetime_floor_div(day_number, 7) * 7));
}

// The script-facing calendar time is 32 bits wide: its low half.
static void datetime_native_time_t()
{
    vm_push_int32(int32_t(uint32_t(uint64_t(datetime_to_time_t(vm_pop_int64())))));
}

static void datetime_native_date()
{
    int32_t day = vm_pop_int32();
    int32_t month = vm_pop_int32();
    int32_t year = vm_pop_int32();
    vm_push_int64(date_to_day_number(year, month, day) * DATETIME_SECONDS_PER_DAY);
}

static void datetime_native_time()
{
    int64_t second = vm_pop_int32();
    int64_t minute = vm_pop_int32();
    int64_t hour = vm_pop_int32();
    vm_push_int64(hour * 3600 + minute * 60 + second);
}

// Text is not parsed into dates: the receiver is dropped and 0 answered.
static void datetime_native_text_value()
{
    vm_pop_string();
    vm_push_int64(0);
}

static void datetime_native_format()
{
    int32_t style = vm_pop_uint8();
    const char16_t *text = format_datetime_text(vm_pop_int64(), style);
    // The module keeps one reference on its string (the caller's hold takes
    // another); a string the caller still holds is left to it.
    if (datetime_format_string && datetime_format_string->refcount > 1) {
        vm_string_unref(datetime_format_string);
        datetime_format_string = nullptr;
    }
    if (!datetime_format_string) {
        datetime_format_string = wstring_new();
        datetime_format_string->refcount = 1;
    }
    wstring_set_wide(datetime_format_string, text);
    vm_push_string(datetime_format_string); // the popping code takes its own reference
}

void datetime_register_classes()
{
    const int32_t D = TYPE_DATETIME, I32 = TYPE_INT32;
    register_class(D, 8, atom_intern_name("datetime"), nullptr);
    set_parent_class(D, TYPE_OBJECT);
    register_method("now", datetime_native_now, 1, D, 0);
    register_method("today", datetime_native_today, 1, D, 0);
    register_method("year", datetime_native_date_field<0>, 1, I32, 1, D);
    register_method("month", datetime_native_date_field<1>, 1, I32, 1, D);
    register_method("day", datetime_native_date_field<2>, 1, I32, 1, D);
    register_method("hour", datetime_native_hour, 1, I32, 1, D);
    register_method("minute", datetime_native_minute, 1, I32, 1, D);
    register_method("second", datetime_native_second, 1, I32, 1, D);
    register_method("weekday", datetime_native_weekday, 1, I32, 1, D);
    register_method("yearday", datetime_native_date_field<3>, 1, I32, 1, D);
    register_method("time_t", datetime_native_time_t, 1, I32, 1, D);
    register_static_method("date", NUMERIC_TYPE_ID, datetime_native_date, 1, D, 3, I32, I32, I32);
    register_static_method("time", NUMERIC_TYPE_ID, datetime_native_time, 1, D, 3, I32, I32, I32);
    register_method("datevalue", datetime_native_text_value, 1, D, 1, TYPE_STRING);
    register_method("timevalue", datetime_native_text_value, 1, D, 1, TYPE_STRING);
    register_method("format", datetime_native_format, 1, TYPE_STRING, 2, D, TYPE_UINT8);
}
