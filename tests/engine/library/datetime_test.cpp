// Datetime values: calendar arithmetic, conversions to and from calendar
// time in fixed time zones, the 25 text styles and the script natives
// called on the virtual machine's stack.
#include "engine/library/datetime.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/numeric.h"
#include "engine/machine/object.h"
#include "engine/library/string_class.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "support/native_call.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>

namespace
{

// Sets TZ for one test and puts the previous value back.
struct zone_guard {
    std::string saved;
    bool had;
    explicit zone_guard(const char *zone)
    {
        const char *old = getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~zone_guard()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

class DatetimeNatives : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Once per process: registration is not undone between tests.
        static const bool registered = (register_object_classes(), numeric_register_classes(),
                                        string_class_register(), datetime_register_classes(), true);
        (void) registered;
    }
    void SetUp() override { vm_reset(); }
    void TearDown() override { EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK); }

    // Runs the native registered under the name for the receiver type.
    static void call(const char *name, int32_t receiver_type)
    {
        method_descriptor *m = find_method(atom_intern_name(name), receiver_type);
        ASSERT_NE(m, nullptr) << name;
        m->native();
    }
    static int64_t date(int32_t y, int32_t m, int32_t d)
    {
        vm_push_int32(y);
        vm_push_int32(m);
        vm_push_int32(d);
        call("date", TYPE_INT32);
        return vm_pop_int64();
    }
    static int32_t field(const char *name, int64_t value)
    {
        vm_push_int64(value);
        call(name, TYPE_DATETIME);
        return vm_pop_int32();
    }
};

} // namespace

TEST(DatetimeCalendar, LeapYearsAndDaysBeforeYear)
{
    struct {
        int64_t year;
        bool leap;
        int64_t before;
    } cases[] = {
        {1, false, 0},         {2, false, 365},      {4, true, 1095},       {5, false, 1461},
        {100, false, 36159},   {101, false, 36524},  {400, true, 145731},   {401, false, 146097},
        {1900, false, 693595}, {2000, true, 730119}, {2100, false, 766644}, {2400, true, 876216},
        {0, true, -366},       {-4, true, -366},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(is_leap_year(c.year), c.leap) << c.year;
        EXPECT_EQ(days_before_year(c.year), c.before) << c.year;
    }
}

TEST(DatetimeCalendar, KnownDayNumbers)
{
    // Day numbers of the proleptic Gregorian calendar, day 1 = 0001-01-01.
    struct {
        int64_t y;
        int32_t m, d;
        int64_t n;
    } cases[] = {
        {1, 1, 1, 1},           {4, 2, 29, 1155},        {100, 3, 1, 36219},    {400, 12, 31, 146097},
        {1600, 2, 29, 584082},  {1899, 12, 31, 693595},  {1900, 3, 1, 693655},  {1970, 1, 1, 719163},
        {2000, 2, 29, 730179},  {2008, 4, 8, 733140},    {2038, 1, 19, 744018}, {2100, 3, 1, 766704},
        {2400, 12, 31, 876582}, {9999, 12, 31, 3652059},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(date_to_day_number(c.y, c.m, c.d), c.n) << c.y << "-" << c.m << "-" << c.d;
        int64_t y;
        int32_t m, d;
        day_number_to_date(c.n, &y, &m, &d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
}

TEST(DatetimeCalendar, EveryDayOfTheFirst2400YearsRoundTrips)
{
    // Each day follows the previous one by exactly one calendar step, and
    // converts back to its own number.
    int64_t py;
    int32_t pm, pd;
    day_number_to_date(1, &py, &pm, &pd);
    const int64_t last = days_before_year(2401);
    for (int64_t n = 2; n <= last; n++) {
        int64_t y;
        int32_t m, d;
        day_number_to_date(n, &y, &m, &d);
        bool next_day = y == py && m == pm && d == pd + 1;
        bool next_month = y == py && m == pm + 1 && d == 1;
        bool next_year = y == py + 1 && m == 1 && d == 1 && pm == 12 && pd == 31;
        ASSERT_TRUE(next_day || next_month || next_year) << "day " << n;
        ASSERT_EQ(date_to_day_number(y, m, d), n);
        py = y, pm = m, pd = d;
    }
    int64_t y;
    int32_t m, d;
    day_number_to_date(date_to_day_number(1900, 2, 28) + 1, &y, &m, &d);
    EXPECT_EQ(m * 100 + d, 301);
    day_number_to_date(date_to_day_number(2000, 2, 28) + 1, &y, &m, &d);
    EXPECT_EQ(m * 100 + d, 229);
}

TEST(DatetimeCalendar, MonthsOutsideTheYearAreClamped)
{
    EXPECT_EQ(date_to_day_number(2000, 0, 1), date_to_day_number(2000, 1, 1));
    EXPECT_EQ(date_to_day_number(2000, 13, 1), date_to_day_number(2000, 12, 1));
    // Day numbers below 1 still give a date and never fault.
    int64_t y;
    int32_t m, d;
    day_number_to_date(0, &y, &m, &d);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(m, 12);
    EXPECT_EQ(d, 31);
    day_number_to_date(INT64_MIN / DATETIME_SECONDS_PER_DAY, &y, &m, &d);
    EXPECT_TRUE(m >= 1 && m <= 12 && d >= 1 && d <= 31);
}

TEST(DatetimeConversion, CalendarTimeInUtc)
{
    zone_guard zone("UTC");
    const int64_t epoch = 719163 * DATETIME_SECONDS_PER_DAY;
    struct {
        int64_t calendar;
        int64_t datetime;
    } cases[] = {
        {0, epoch},
        {86399, epoch + 86399},
        {-1, epoch - 1},
        {951782400, date_to_day_number(2000, 2, 29) * DATETIME_SECONDS_PER_DAY},
        // Past 2038: the conversion runs in 64 bits.
        {4102444800, date_to_day_number(2100, 1, 1) * DATETIME_SECONDS_PER_DAY},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(time64_to_datetime(c.calendar), c.datetime) << c.calendar;
        EXPECT_EQ(datetime_to_time_t(c.datetime), c.calendar) << c.calendar;
    }
    EXPECT_EQ(time_t_to_datetime(0), epoch);
    EXPECT_EQ(time_t_to_datetime(-1), epoch - 1);
}

TEST(DatetimeConversion, DaylightSavingIsDecidedPerDate)
{
    // US Eastern rules as a POSIX zone string (no zone files needed):
    // UTC-5 in winter, UTC-4 from the second Sunday of March to the first
    // Sunday of November. Whatever today's flag is, both dates convert right.
    zone_guard zone("EST5EDT,M3.2.0,M11.1.0");
    const int64_t noon = 12 * 3600;
    int64_t summer = date_to_day_number(2021, 7, 1) * DATETIME_SECONDS_PER_DAY + noon;
    int64_t winter = date_to_day_number(2021, 1, 15) * DATETIME_SECONDS_PER_DAY + noon;
    EXPECT_EQ(datetime_to_time_t(summer), 1625155200); // 16:00 UTC
    EXPECT_EQ(datetime_to_time_t(winter), 1610730000); // 17:00 UTC
    EXPECT_EQ(time64_to_datetime(1625155200), summer);
    EXPECT_EQ(time64_to_datetime(1610730000), winter);
    // Local times on both sides of the two changes round-trip.
    int64_t march = date_to_day_number(2021, 3, 14) * DATETIME_SECONDS_PER_DAY;
    int64_t november = date_to_day_number(2021, 11, 7) * DATETIME_SECONDS_PER_DAY;
    for (int64_t t : {march + 3600, march + 3 * 3600 + 1, november + 3600 / 2, november + 3 * 3600})
        EXPECT_EQ(time64_to_datetime(datetime_to_time_t(t)), t) << t;
    // One hour of calendar time across the spring change is two hours of wall clock.
    EXPECT_EQ(datetime_to_time_t(march + 3 * 3600) - datetime_to_time_t(march + 1 * 3600), 3600);
}

TEST(DatetimeFormat, AllStylesOfOneDate)
{
    const int64_t value = date_to_day_number(2008, 4, 8) * DATETIME_SECONDS_PER_DAY + 13 * 3600 + 5 * 60 + 9;
    const char *expected[DATETIME_STYLE_COUNT] = {
        "4/8/2008",
        "Tuesday, April 8, 2008",
        "April 8, 2008",
        "4/8/08",
        "2008-04-08",
        "8-Apr-08",
        "4.8.2008",
        "Apr. 8, 08",
        "April 8 2008",
        "April 08",
        "Apr-08",
        "4/8/2008 01:05 PM",
        "4/8/2008 01:05:09 PM",
        "01:05:09 PM",
        "13:05",
        "13:05:09",
        "8/4/2008",
        "Tuesday, 8 April, 2008",
        "8 April, 2008",
        "8/4/08",
        "8.4.2008",
        "8 Apr. 08",
        "8 April 2008",
        "8/4/2008 01:05 PM",
        "8/4/2008 01:05:09 PM",
    };
    // The names are English whatever the locale.
    setlocale(LC_ALL, "de_DE.UTF-8");
    for (int32_t style = 0; style < DATETIME_STYLE_COUNT; style++)
        EXPECT_EQ(to_utf8(format_datetime_text(value, style)), expected[style]) << "style " << style;
    setlocale(LC_ALL, "C");
}

TEST(DatetimeFormat, ClockEdgesAndRejectedValues)
{
    const int64_t day = date_to_day_number(1999, 12, 31) * DATETIME_SECONDS_PER_DAY;
    struct {
        int64_t value;
        int32_t style;
        const char *text;
    } cases[] = {
        {day + 30 * 60, 13, "12:30:00 AM"},
        {day + 12 * 3600, 13, "12:00:00 PM"},
        {day + 86399, 12, "12/31/1999 11:59:59 PM"},
        {day, 1, "Friday, December 31, 1999"}, // the weekday of the value, not of today
        {day, 9, "December 99"},
        {DATETIME_SECONDS_PER_DAY, 4, "0001-01-01"},
        {DATETIME_SECONDS_PER_DAY, 3, "1/1/01"},
        {day, 25, ""},
        {day, 255, ""},
        {day, -1, ""},
        {DATETIME_SECONDS_PER_DAY - 1, 4, ""},
        {-5, 0, ""},
        {INT64_MIN, 0, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_utf8(format_datetime_text(c.value, c.style)), c.text) << c.value << " style " << c.style;
    // The largest value still formats (a year far beyond 9999).
    EXPECT_FALSE(to_utf8(format_datetime_text(INT64_MAX, 4)).empty());
}

TEST_F(DatetimeNatives, DateTimeAndFields)
{
    EXPECT_EQ(date(1, 1, 1), 86400);
    EXPECT_EQ(field("weekday", date(1, 1, 1)), 1);

    struct {
        int32_t y, m, d;
        int32_t weekday, yearday;
    } cases[] = {
        {2000, 2, 29, 2, 60}, {2000, 12, 31, 0, 366}, {1900, 12, 31, 1, 365}, {2008, 4, 8, 2, 99},
        {2024, 3, 1, 5, 61},  {1970, 1, 1, 4, 1},     {1600, 2, 29, 2, 60},
    };
    for (const auto &c : cases) {
        int64_t v = date(c.y, c.m, c.d);
        EXPECT_EQ(v % DATETIME_SECONDS_PER_DAY, 0);
        EXPECT_EQ(field("year", v), c.y);
        EXPECT_EQ(field("month", v), c.m);
        EXPECT_EQ(field("day", v), c.d);
        EXPECT_EQ(field("weekday", v), c.weekday) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(field("yearday", v), c.yearday) << c.y << "-" << c.m << "-" << c.d;
    }

    vm_push_int32(13);
    vm_push_int32(5);
    vm_push_int32(9);
    call("time", TYPE_INT32);
    int64_t t = vm_pop_int64();
    EXPECT_EQ(t, 13 * 3600 + 5 * 60 + 9);
    int64_t v = date(2008, 4, 8) + t;
    EXPECT_EQ(field("hour", v), 13);
    EXPECT_EQ(field("minute", v), 5);
    EXPECT_EQ(field("second", v), 9);
    // The methods are found through the class chain of any number type.
    EXPECT_NE(find_method(atom_intern_name("date"), TYPE_UINT8), nullptr);
}

// Values before day 0 (negative counts, such as a difference of two dates)
// still split into a date and a time of day in range.
TEST_F(DatetimeNatives, FieldsOfValuesBeforeDayZero)
{
    struct {
        int64_t value;
        int32_t year, month, day, hour, minute, second, weekday, yearday;
    } cases[] = {
        {0, 0, 12, 31, 0, 0, 0, 0, 366}, // day 0 is the Sunday before 0001-01-01
        {-1, 0, 12, 30, 23, 59, 59, 6, 365},
        {-86400, 0, 12, 30, 0, 0, 0, 6, 365},
        {-86401, 0, 12, 29, 23, 59, 59, 5, 364},
        {-365 * 86400 + 3600, 0, 1, 1, 1, 0, 0, 6, 1}, // year 0 is a leap year
        {-366 * 86400 + 7322, -1, 12, 31, 2, 2, 2, 5, 365},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(field("year", c.value), c.year) << c.value;
        EXPECT_EQ(field("month", c.value), c.month) << c.value;
        EXPECT_EQ(field("day", c.value), c.day) << c.value;
        EXPECT_EQ(field("hour", c.value), c.hour) << c.value;
        EXPECT_EQ(field("minute", c.value), c.minute) << c.value;
        EXPECT_EQ(field("second", c.value), c.second) << c.value;
        EXPECT_EQ(field("weekday", c.value), c.weekday) << c.value;
        EXPECT_EQ(field("yearday", c.value), c.yearday) << c.value;
    }
    // The ends of the range split without overflow, into fields in range.
    for (int64_t value : {INT64_MIN, INT64_MAX}) {
        EXPECT_GE(field("month", value), 1) << value;
        EXPECT_LE(field("month", value), 12) << value;
        EXPECT_GE(field("hour", value), 0) << value;
        EXPECT_LE(field("hour", value), 23) << value;
        EXPECT_GE(field("weekday", value), 0) << value;
        EXPECT_LE(field("weekday", value), 6) << value;
        EXPECT_EQ(datetime_to_time_t(value), -1) << value; // no such year for the C library
    }
}

TEST_F(DatetimeNatives, CalendarTimeOfAValue)
{
    zone_guard zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(field("time_t", date(2021, 7, 1) + 12 * 3600), 1625155200);
    EXPECT_EQ(field("time_t", date(2021, 1, 15) + 12 * 3600), 1610730000);
}

TEST_F(DatetimeNatives, NowAndToday)
{
    call("now", TYPE_NONE);
    int64_t now = vm_pop_int64();
    call("today", TYPE_NONE);
    int64_t today = vm_pop_int64();
    EXPECT_EQ(today % DATETIME_SECONDS_PER_DAY, 0);
    EXPECT_LE(today, now);
    EXPECT_LT(now - today, DATETIME_SECONDS_PER_DAY + 2); // a midnight may pass in between
    int64_t direct = datetime_now();
    EXPECT_LE(direct - now, 2);
    EXPECT_GE(field("year", now), 2024);
}

TEST_F(DatetimeNatives, FormatHandsOutItsText)
{
    int64_t v = date(2008, 4, 8) + 13 * 3600 + 5 * 60 + 9;
    vm_push_int64(v);
    vm_push_uint8(4);
    call("format", TYPE_DATETIME);
    wstring *first = native_pop_string_result();
    EXPECT_EQ(to_utf8(wstring_chars(first)), "2008-04-08");

    // The first text is still held: the next call must not overwrite it.
    vm_push_int64(v);
    vm_push_uint8(13);
    call("format", TYPE_DATETIME);
    wstring *second = native_pop_string_result();
    EXPECT_EQ(to_utf8(wstring_chars(second)), "01:05:09 PM");
    EXPECT_EQ(to_utf8(wstring_chars(first)), "2008-04-08");
    vm_string_unref(first);
    vm_string_unref(second);

    vm_push_int64(v);
    vm_push_uint8(25);
    call("format", TYPE_DATETIME);
    wstring *empty = native_pop_string_result();
    EXPECT_EQ(wstring_length(empty), 0);
    vm_string_unref(empty);
}

TEST_F(DatetimeNatives, TextValuesAreNotParsed)
{
    for (const char *name : {"datevalue", "timevalue"}) {
        wstring *text = wstring_from_utf8("2008-04-08");
        text->refcount = 1; // the reference the call hands over
        vm_push_string(text);
        call(name, TYPE_STRING);
        EXPECT_EQ(vm_pop_int64(), 0) << name;
    }
}
