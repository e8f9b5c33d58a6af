// The clock on a fake tick: setting and reading, tick-counter wraps, uptime,
// zones and summer windows, calendar conversions and HTTP dates.
#include <gtest/gtest.h>
#include <time.h>

#include <limits>

#include "fake_clock.h"
#include "uni_time.h"

namespace
{

// Ticks in one full turn of the 32-bit millisecond counter.
constexpr u64 kWrap = 1ull << 32;

// The clock under test keeps its state for the whole process. SetUp puts the tick at 1000 and
// drops the summer windows, but the time zone and the synchronised mark carry over from test to
// test. Tests that depend on those two check them first and skip if they are already set.
class Clock : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        vexo_test::fake_clock_install(1000);
        ASSERT_EQ(uni_time_init(), 0);
        uni_set_sum_zone_tbl(nullptr, 0);
    }
    void TearDown() override { vexo_test::fake_clock_uninstall(); }
};

// Takes the month as 1 to 12 and the full year, and stores them as struct tm does: date(2020, 2,
// 29) gives tm_mon 1 and tm_year 120. The weekday stays 0 whatever the date.
posix_tm_s date(int year, int mon1, int day, int h = 0, int m = 0, int s = 0)
{
    return posix_tm_s{s, m, h, day, mon1 - 1, year - 1900, 0};
}

TEST_F(Clock, CountsFromTheLastSet)
{
    uni_time_set_posix(1000000, 0);
    EXPECT_EQ(uni_time_get_posix(), 1000000u);
    vexo_test::fake_clock_advance(1500);
    // The 1500 ms elapsed add one whole second and the odd 500 ms are cut off, while the
    // millisecond reading below keeps them.
    EXPECT_EQ(uni_time_get_posix(), 1000001u);
    EXPECT_EQ(uni_time_get_posix_ms(), 1000001500ull);
    EXPECT_EQ(uni_time_get_posix_ms_remain_tick(), 1500u);
    // This getter and the variable after it give the base stored by the last set, without the
    // ticks elapsed since.
    EXPECT_EQ(uni_time_get_cur_posix(), 1000000u);
    EXPECT_EQ(cur_posix_time, 1000000u);
    // Reads do not move the reference, so no error builds up.
    for (int i = 0; i < 999; ++i) {
        // 1500 ms plus 999 single steps make 2499 ms. Were the base moved to a whole second at a
        // read, the fraction dropped there would be missing from this sum.
        vexo_test::fake_clock_advance(1);
        uni_time_get_posix();
    }
    EXPECT_EQ(uni_time_get_posix_ms(), 1000002499ull);
    EXPECT_EQ(uni_time_init(), 0);  // a second init changes nothing
    EXPECT_EQ(uni_time_get_posix_ms(), 1000002499ull);
}

TEST_F(Clock, OnlyTheCloudMarksTheClockSynchronised)
{
    // The mark cannot be taken back, so the -1 results below can be seen only while nothing in the
    // process has set the time from the cloud.
    if (uni_time_check_time_sync() == 0) {
        GTEST_SKIP() << "another test of this process synchronised the clock";
    }
    uni_time_set_posix(5000, TIME_SOURCE_DATE);
    EXPECT_EQ(uni_time_check_time_sync(), -1);
    const posix_tm_s d = date(2020, 2, 29, 12);
    EXPECT_EQ(uni_time_set(&d), 0);
    EXPECT_EQ(uni_time_check_time_sync(), -1);
    uni_time_set_posix(6000, TIME_SOURCE_CLOUD);
    EXPECT_EQ(uni_time_check_time_sync(), 0);
    uni_time_set_posix(7000, TIME_SOURCE_DATE);
    EXPECT_EQ(uni_time_check_time_sync(), 0);  // never cleared
}

TEST_F(Clock, TickWrapKeepsCountingForward)
{
    // From 5000 ticks before the wrap to 3000 after it is 8000 ms, so the clock must read 8 s
    // more. Comparing the raw counter values would make time run backwards.
    vexo_test::fake_clock_set(kWrap - 5000);
    uni_time_set_posix(1600000000, 0);
    vexo_test::fake_clock_set(3000);  // the 32-bit counter passed 2^32
    EXPECT_EQ(uni_time_get_posix(), 1600000008u);
    EXPECT_EQ(uni_time_get_posix_ms(), 1600000008000ull);
    vexo_test::fake_clock_advance(2000);
    EXPECT_EQ(uni_time_get_posix(), 1600000010u);
    // The base moved up by the 5 s that lay before the wrap. The 5000 ticks now on the counter
    // supply the other 5 s of the reading above.
    EXPECT_EQ(uni_time_get_cur_posix(), 1600000005u);  // the wrap was carried into the base
}

TEST_F(Clock, UptimeCarriesTickWraps)
{
    // Uptime counts from the counter's origin plus earlier wraps, so the test
    // measures from its first reading.
    auto uptime_ms = [] {
        u32 sec = 0;
        // 1000 is outside the range of a valid result, so the check below also proves that the
        // call wrote the value.
        u32 ms = 1000;
        EXPECT_EQ(uni_get_system_time(&sec, &ms), 0);
        EXPECT_LT(ms, 1000u);
        return static_cast<u64>(sec) * 1000 + ms;
    };
    vexo_test::fake_clock_set(kWrap - 1);
    const u64 start = uptime_ms();

    // The start was taken at tick 4294967295, one before the wrap, so tick 10 lies 11 ms later.
    vexo_test::fake_clock_set(10);  // one wrap adds 4294967 s and 296 ms
    EXPECT_EQ(uptime_ms() - start, 11u);
    vexo_test::fake_clock_set(800);  // 800 + 296 ms carries into the seconds
    EXPECT_EQ(uptime_ms() - start, 801u);
    u32 sec = 0;
    u32 ms = 0;
    // Either output may be null when the caller wants just the other one.
    EXPECT_EQ(uni_get_system_time(&sec, nullptr), 0);
    EXPECT_EQ(uni_get_system_time(nullptr, &ms), 0);
    EXPECT_EQ(static_cast<u64>(sec) * 1000 + ms - start, 801u);
}

TEST_F(Clock, UnsetZoneCountsAsUtcButReadsUnset)
{
    i32 offset = 0;
    ASSERT_EQ(uni_get_time_zone_seconds(&offset), 0);
    // An unset zone reads back as the marker value, not as 0, yet local time treats it as no
    // offset. This can be seen only before some test in the process sets a zone.
    if (offset != TIME_ZONE_UNSET) {
        GTEST_SKIP() << "another test of this process set a zone";
    }
    EXPECT_EQ(uni_time_check_time_zone_sync(), -1);
    uni_time_set_posix(784111777, 0);
    posix_tm_s utc{};
    posix_tm_s local{};
    ASSERT_EQ(uni_time_get(&utc), 0);
    ASSERT_EQ(uni_local_time_get(&local), 0);
    // Comparing the whole structure covers the weekday too. Both were zeroed first, so a field
    // left unwritten cannot differ by chance.
    EXPECT_EQ(memcmp(&utc, &local, sizeof(utc)), 0);
    EXPECT_EQ(local.tm_hour, 8);
}

TEST_F(Clock, TimeZoneTexts)
{
    struct Case {
        const char *text;
        i32 rc;
        i32 offset;
    };
    // The order of the rows matters: the refused texts come after "+05:45" and must still read its
    // 5 * 3600 + 45 * 60 = 20700. A text without a sign counts as east of UTC.
    constexpr Case cases[] = {
        {"+08:00", 0, 28800}, {"-05:30", 0, -19800}, {"08:00", 0, 28800},
        {"+05:45", 0, 20700}, {"GMT+8", -2, 20700},  // numbers are read from the second character on
        {"+8", -2, 20700},    {"", -2, 20700},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(uni_set_time_zone(c.text), c.rc) << c.text;
        i32 offset = 0;
        uni_get_time_zone_seconds(&offset);
        EXPECT_EQ(offset, c.offset) << c.text;  // a failure keeps the last offset
    }
    EXPECT_EQ(uni_time_check_time_zone_sync(), 0);
    EXPECT_EQ(uni_set_time_zone(nullptr), -2);

    uni_set_time_zone_seconds(-3600);
    // Midnight UTC on 1 January 1971. One hour west of it is still 23:00 on 31 December 1970, so
    // the hour, day, month and year all have to borrow.
    uni_time_set_posix(86400 * 365, 0);
    posix_tm_s local{};
    ASSERT_EQ(uni_local_time_get(&local), 0);
    EXPECT_EQ(local.tm_year, 70);
    EXPECT_EQ(local.tm_mon, 11);
    EXPECT_EQ(local.tm_mday, 31);
    EXPECT_EQ(local.tm_hour, 23);
    // Second 3600 less the one-hour offset is exactly 0, which is midnight on 1 January 1970.
    ASSERT_EQ(uni_local_time_get_custom(3600, &local), 0);  // an explicit time
    EXPECT_EQ(local.tm_hour, 0);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(uni_local_time_get_custom(0, nullptr), -2);
    EXPECT_EQ(uni_time_get(nullptr), -2);
}

TEST_F(Clock, SummerWindows)
{
    sum_zone_s zones[8];
    for (u32 i = 0; i < 8; ++i) {
        // Window i runs from 1000 * (i + 1) for 100 seconds: 1000 to 1100, then 2000 to 2100, up
        // to 8000 to 8100.
        zones[i] = {1000 * (i + 1), 1000 * (i + 1) + 100};
    }
    // Eight windows are offered but the table keeps six, so the sixth at 6000 is found and the
    // seventh at 7000 is not.
    uni_set_sum_zone_tbl(zones, 8);
    EXPECT_EQ(uni_is_in_sum_zone(6000), 1);
    EXPECT_EQ(uni_is_in_sum_zone(6100), 1);  // the end is inside
    EXPECT_EQ(uni_is_in_sum_zone(6101), 0);
    EXPECT_EQ(uni_is_in_sum_zone(999), 0);
    EXPECT_EQ(uni_is_in_sum_zone(7050), 0);  // the 7th window was not kept

    uni_set_time_zone_seconds(0);
    // 2050 lies in the second window, so an hour is added: 5650 seconds is 01:34:10. The zone was
    // set to 0 so that this hour comes from summer time alone.
    uni_time_set_posix(2050, 0);
    EXPECT_EQ(uni_sum_time_get_posix(), 2050u + 3600);
    posix_tm_s tm{};
    ASSERT_EQ(uni_sum_time_get(&tm), 0);
    EXPECT_EQ(tm.tm_hour, 1);
    ASSERT_EQ(uni_local_time_get(&tm), 0);
    EXPECT_EQ(tm.tm_hour, 1);
    // The shift follows now, not the time asked about.
    ASSERT_EQ(uni_local_time_get_custom(5000000, &tm), 0);
    // 5000000 is in none of the windows, yet it comes back one hour later because the clock itself
    // still stands at 2050.
    EXPECT_EQ(uni_mktime(&tm), 5000000u + 3600);

    uni_time_set_posix(2500, 0);
    EXPECT_EQ(uni_sum_time_get_posix(), 2500u);
    // A null table clears the windows even when the count with it is not zero.
    uni_set_sum_zone_tbl(nullptr, 3);
    EXPECT_EQ(uni_is_in_sum_zone(1000), 0);
}

TEST_F(Clock, SetValidatesTheDate)
{
    struct Case {
        posix_tm_s tm;
        i32 rc;
    };
    // The refused rows cover days past the end of a month, 29 February in common years, day 0,
    // month 13, fields one past their range and years outside the clock. 2000 is a leap year as it
    // divides by 400, while 2100 is not.
    const Case cases[] = {
        {date(2021, 4, 31), -1},
        {date(2019, 2, 29), -1},
        {date(2020, 2, 29), 0},
        {date(1900, 3, 1), -1},
        {date(2100, 2, 29), -1},
        {date(2000, 2, 29), 0},
        {date(2021, 1, 0), -1},
        {date(2021, 13, 1), -1},
        {date(2021, 1, 1, 24), -1},
        {date(2021, 1, 1, 0, 60), -1},
        {date(2021, 1, 1, 0, 0, 60), -1},
        {date(2106, 2, 7, 6, 28, 15), 0},
        {date(2106, 2, 7, 6, 28, 16), -1},  // beyond the 32-bit clock
        {date(2111, 12, 31), -1},
        {posix_tm_s{0, 0, 0, 1, 0, 212, 0}, -1},
    };
    for (const Case &c : cases) {
        // Each row starts from a known time, so a refused date can be shown to leave the clock at
        // 42.
        uni_time_set_posix(42, 0);
        EXPECT_EQ(uni_time_set(&c.tm), c.rc)
            << 1900 + c.tm.tm_year << "-" << c.tm.tm_mon + 1 << "-" << c.tm.tm_mday;
        // For an accepted date the fake tick has not moved since the set, so the reading must
        // equal the converted date exactly.
        EXPECT_EQ(uni_time_get_posix(), c.rc == 0 ? uni_mktime(&c.tm) : 42u);
    }
    EXPECT_EQ(uni_time_set(nullptr), -2);
}

TEST(Calendar, GmtimeAndMktimeAgreeWithTheCLibrary)
{
    posix_tm_s tm{};
    // Midnight UTC on 29 February 2000, a Tuesday.
    const u32 leap_day = 951782400;
    ASSERT_EQ(uni_gmtime_r(&leap_day, &tm), &tm);
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_wday, 2);

    // The counter is 64 bits wide because a 32-bit one would wrap before passing the limit and
    // never end the loop. A step is 90 days and about half an hour, so the samples drift through
    // the hours of the day as well as the seasons.
    for (u64 t = 0; t <= 0xFFFFFFFFull; t += 7777777ull) {
        const u32 s = static_cast<u32>(t);
        uni_gmtime_r(&s, &tm);
        // This round trip is checked for every sample, also for those beyond the range of the C
        // library's time_t.
        ASSERT_EQ(uni_mktime(&tm), s);
        // The C library is the reference where its time_t holds the second:
        // a 32-bit one ends in January 2038, the library's clock in 2106.
        if (static_cast<u64>(std::numeric_limits<time_t>::max()) < s) {
            continue;
        }
        const time_t ct = static_cast<time_t>(s);
        struct tm ref {
        };
        gmtime_r(&ct, &ref);
        ASSERT_EQ(tm.tm_year, ref.tm_year) << s;
        ASSERT_EQ(tm.tm_mon, ref.tm_mon) << s;
        ASSERT_EQ(tm.tm_mday, ref.tm_mday) << s;
        ASSERT_EQ(tm.tm_hour, ref.tm_hour) << s;
        ASSERT_EQ(tm.tm_min, ref.tm_min) << s;
        ASSERT_EQ(tm.tm_sec, ref.tm_sec) << s;
        ASSERT_EQ(tm.tm_wday, ref.tm_wday) << s;
    }
    const u32 last = 0xFFFFFFFFu;
    uni_gmtime_r(&last, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2106);
    EXPECT_EQ(uni_mktime(nullptr), 0u);
    EXPECT_EQ(uni_gmtime_r(nullptr, &tm), nullptr);
    // Months past December add nothing rather than read past the table.
    const posix_tm_s odd{0, 0, 0, 1, 40, 70, 0};
    // Month index 40 counts the twelve real months and no more: 365 * 86400 = 31536000, the same
    // as 1 January 1971.
    EXPECT_EQ(uni_mktime(&odd), 31536000u);
}

// An expected value of 0 stands for a text that is refused.
struct HttpCase {
    const char *text;
    u32 expected;
};

class HttpDate : public ::testing::TestWithParam<HttpCase>
{
};

TEST_P(HttpDate, Parses)
{
    EXPECT_EQ(uni_http_date_to_time(GetParam().text), GetParam().expected) << GetParam().text;
}

// 06 Nov of a year before 1970 counts months (of 1920, a leap year) and days only.
constexpr u32 kNov6NoYear =
    (31 + 29 + 31 + 30 + 31 + 30 + 31 + 31 + 30 + 31 + 5) * 86400u + 8 * 3600 + 49 * 60 + 37;

// The first rows give one moment in the three HTTP date forms: RFC 1123, asctime and RFC 850. The
// two-digit years of the last form show where the century changes: 19 is read as 2019 and 20 as
// 1920. The refused rows vary letter case, separators and trailing characters, since the match is
// exact. Tests are named by index because gtest does not allow the spaces and punctuation of the
// texts in a name.
INSTANTIATE_TEST_SUITE_P(
    Forms, HttpDate,
    ::testing::Values(
        HttpCase{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777}, HttpCase{"Sun Nov  6 08:49:37 1994", 784111777},
        HttpCase{"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        HttpCase{"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        HttpCase{"Sunday, 06-Nov-05 08:49:37 GMT", 1131266977},
        HttpCase{"Wednesday, 06-Nov-19 08:49:37 GMT", 1573030177},
        HttpCase{"Saturday, 06-Nov-20 08:49:37 GMT", kNov6NoYear},  // 1920
        HttpCase{"Sun, 06 Nov 1994 08:49:37 gmt", 0}, HttpCase{"Sun, 06 nov 1994 08:49:37 GMT", 0},
        HttpCase{"Sun, 06 Nov 1994 08:49:37 GMT ", 0}, HttpCase{"Sun, 06 Nov 1994 08:49:37 GMX", 0},
        HttpCase{"Sun, 06 Nov 1994 08-49:37 GMT", 0},
        HttpCase{"Sun Nov  6 08:49:37 1994 ", 0},  // not tried as RFC 850
        HttpCase{"Sun Nov x6 08:49:37 1994", 0}, HttpCase{"Sunday, 06-Nov-94 08:49:37 GMT+", 0},
        HttpCase{"Sunday,06-Nov-94", 0}, HttpCase{"Sun", 0}, HttpCase{"", 0}, HttpCase{nullptr, 0}),
    [](const ::testing::TestParamInfo<HttpCase> &info) { return "case" + std::to_string(info.index); });

}  // namespace
