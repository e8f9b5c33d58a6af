// Calendar arithmetic of the clock: POSIX seconds to and from broken-down
// UTC time with fixed tables (no C-library time functions, no zone
// database), date validation and the three date forms of HTTP headers.
#include "uni_calendar.h"

#include <string.h>

#include <string_view>

extern "C" {
// Index 0 is a common year and index 1 a leap year, so the result of is_leap picks the element
// here and the row in SEC_PER_MT.
const u32 SEC_PER_YR[2] = {31536000, 31622400};
// The two rows differ only in February: 2419200 is 28 days and 2505600 is 29.
const u32 SEC_PER_MT[2][12] = {
    {2678400, 2419200, 2678400, 2592000, 2678400, 2592000, 2678400, 2678400, 2592000, 2678400, 2592000,
     2678400},
    {2678400, 2505600, 2678400, 2592000, 2678400, 2592000, 2678400, 2678400, 2592000, 2678400, 2592000,
     2678400},
};
const u32 SEC_PER_DY = 86400;
const u32 SEC_PER_HR = 3600;
}

namespace
{

// Month offsets for the weekday sum in uni_gmtime_r, indexed 0-11. They hold only if January and
// February are counted with the year before.
constexpr i32 kWeekdayTable[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
constexpr const char *kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr i32 kFirstYear = 1970;
constexpr i32 kTmYearMin = 70;
// tm_year counts from 1900, so this admits years up to 2111. The exact end, inside 2106, is
// enforced through kLastSecond.
constexpr i32 kTmYearMax = 211;
constexpr i64 kLastSecond = 0xFFFFFFFFll;  // 2106-02-07 06:28:15

// The century rule matters inside the clock's range: 2000 is a leap year, 2100 is not.
constexpr bool is_leap(i64 year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Leap years in [1, year).
constexpr i64 leaps_before(i64 year)
{
    // Used as a difference of two calls: 484 for 2000 less 477 for 1970 gives 7, the leap years
    // 1972 to 1996.
    return (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400;
}

// The seconds of tm without truncation. Whole years are counted from 1970
// only; months beyond December add nothing, so no field reads past a table.
i64 posix_seconds(const posix_tm_s &tm)
{
    // Widened before the addition, so an extreme tm_year cannot overflow.
    const i64 year = 1900 + static_cast<i64>(tm.tm_year);
    i64 s = 0;
    if (year > kFirstYear) {
        // Every year is first counted as 365 days, then one day is added for each leap year
        // passed. For 1994 that is 24 years and 6 days, 757382400 seconds.
        s += (year - kFirstYear) * SEC_PER_YR[0] +
             (leaps_before(year) - leaps_before(kFirstYear)) * SEC_PER_DY;
    }
    const u32 *months = SEC_PER_MT[is_leap(year) ? 1 : 0];
    for (i32 m = 0; m < tm.tm_mon && m < 12; ++m) {
        s += months[m];
    }
    // Signed 64-bit terms let a zero or negative field subtract instead of wrapping. For 6
    // November 1994 08:49:37 this line adds 432000 + 28800 + 2940 + 37, and with ten whole months
    // before it the sum is 784111777.
    s += (static_cast<i64>(tm.tm_mday) - 1) * SEC_PER_DY + static_cast<i64>(tm.tm_hour) * SEC_PER_HR +
         static_cast<i64>(tm.tm_min) * 60 + tm.tm_sec;
    return s;
}

// Needs exactly count digits, with no sign or blank, and fails at the end of the text. The value
// is written only on success. Callers ask for at most four digits, so the i32 cannot overflow.
bool digits(std::string_view text, size_t pos, size_t count, i32 *value)
{
    i32 v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

// Case-sensitive. substr throws when pos lies beyond the text, so the parsers test the length
// before they call this.
bool month_at(std::string_view text, size_t pos, i32 *month)
{
    for (i32 m = 0; m < 12; ++m) {
        if (text.substr(pos, 3) == kMonthNames[m]) {
            *month = m;
            return true;
        }
    }
    return false;
}

bool char_at(std::string_view text, size_t pos, char c)
{
    return pos < text.size() && text[pos] == c;
}

// hh:mm:ss starting at pos.
bool clock_at(std::string_view text, size_t pos, posix_tm_s *tm)
{
    return digits(text, pos, 2, &tm->tm_hour) && char_at(text, pos + 2, ':') &&
           digits(text, pos + 3, 2, &tm->tm_min) && char_at(text, pos + 5, ':') &&
           digits(text, pos + 6, 2, &tm->tm_sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parse_rfc1123(std::string_view t, posix_tm_s *tm, i32 *year)
{
    // The length test must stay first: it keeps month_at and substr(26) within the text. The
    // weekday name itself is not compared.
    return t.size() == 29 && char_at(t, 4, ' ') && digits(t, 5, 2, &tm->tm_mday) &&
           month_at(t, 8, &tm->tm_mon) && digits(t, 12, 4, year) && char_at(t, 16, ' ') &&
           clock_at(t, 17, tm) && char_at(t, 25, ' ') && t.substr(26) == "GMT";
}

// "Sun Nov  6 08:49:37 1994"
bool parse_asctime(std::string_view t, posix_tm_s *tm, i32 *year)
{
    if (t.size() != 24 || !month_at(t, 4, &tm->tm_mon) || !char_at(t, 7, ' ')) {
        return false;
    }
    i32 tens = 0;
    // A day below 10 is padded with a blank, which leaves tens at 0; " 6" becomes 6 and "16"
    // becomes 16.
    if (!char_at(t, 8, ' ') && !digits(t, 8, 1, &tens)) {
        return false;
    }
    i32 units = 0;
    if (!digits(t, 9, 1, &units)) {
        return false;
    }
    tm->tm_mday = tens * 10 + units;
    return char_at(t, 10, ' ') && clock_at(t, 11, tm) && char_at(t, 19, ' ') && digits(t, 20, 4, year);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 20 is 20yy.
bool parse_rfc850(std::string_view t, posix_tm_s *tm, i32 *year)
{
    // Full weekday names differ in length, so the fixed positions are counted from the character
    // after the first blank.
    const size_t space = t.find(' ');
    if (t.size() <= 10 || space == std::string_view::npos) {
        return false;
    }
    const std::string_view d = t.substr(space + 1);
    i32 yy = 0;
    if (d.size() != 22 || !digits(d, 0, 2, &tm->tm_mday) || !char_at(d, 2, '-') ||
        !month_at(d, 3, &tm->tm_mon) || !char_at(d, 6, '-') || !digits(d, 7, 2, &yy) || !char_at(d, 9, ' ') ||
        !clock_at(d, 10, tm) || !char_at(d, 18, ' ') || d.substr(19) != "GMT") {
        return false;
    }
    *year = yy < 20 ? 2000 + yy : 1900 + yy;
    return true;
}

}  // namespace

namespace vexo
{

i32 validate_date_time(const posix_tm_s *tm)
{
    // These range tests come before the month table is indexed with tm_mon. A leap second (60) is
    // refused.
    if (tm->tm_sec < 0 || tm->tm_sec > 59 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_hour < 0 ||
        tm->tm_hour > 23 || tm->tm_year < kTmYearMin || tm->tm_year > kTmYearMax || tm->tm_mon < 0 ||
        tm->tm_mon > 11 || tm->tm_mday < 1) {
        return -1;
    }
    // The table holds seconds, so dividing by a day gives the month's length, such as 2505600 /
    // 86400 = 29 for February in a leap year.
    const i32 days =
        static_cast<i32>(SEC_PER_MT[is_leap(1900 + tm->tm_year) ? 1 : 0][tm->tm_mon] / SEC_PER_DY);
    if (tm->tm_mday > days) {
        return -1;
    }
    // Later dates would wrap the 32-bit clock.
    return posix_seconds(*tm) <= kLastSecond ? 0 : -1;
}

}  // namespace vexo

extern "C" {

// Does no validation, and answers 0 for a null tm, the same value as the epoch itself. Callers
// that must tell bad dates apart use validate_date_time first.
VEXO_API u32 uni_mktime(const posix_tm_s *tm)
{
    // Fields out of range wrap like the 32-bit sum they stand for.
    return tm != nullptr ? static_cast<u32>(posix_seconds(*tm)) : 0;
}

VEXO_API posix_tm_s *uni_gmtime_r(const u32 *seconds, posix_tm_s *tm)
{
    if (seconds == nullptr || tm == nullptr) {
        return nullptr;
    }
    // Fields not assigned below stay zero. The seconds are read only after this, so they must not
    // lie inside tm.
    memset(tm, 0, sizeof(*tm));
    u32 s = *seconds;
    i32 year = kFirstYear;
    // Takes off whole years until the rest is shorter than the current one; the largest u32 needs
    // 136 rounds and ends in 2106.
    while (s >= SEC_PER_YR[is_leap(year) ? 1 : 0]) {
        s -= SEC_PER_YR[is_leap(year) ? 1 : 0];
        ++year;
    }
    const u32 *months = SEC_PER_MT[is_leap(year) ? 1 : 0];
    i32 month = 0;
    // The rest is less than a full year here, so the loop stops by December and never indexes past
    // the table.
    while (s >= months[month]) {
        s -= months[month];
        ++month;
    }
    tm->tm_mon = month;
    tm->tm_mday = static_cast<i32>(s / SEC_PER_DY) + 1;
    s %= SEC_PER_DY;
    tm->tm_hour = static_cast<i32>(s / SEC_PER_HR);
    s %= SEC_PER_HR;
    tm->tm_min = static_cast<i32>(s / 60);
    tm->tm_sec = static_cast<i32>(s % 60);
    // Sakamoto's method over the month 1-12.
    const u16 y = static_cast<u16>(month + 1 < 3 ? year - 1 : year);
    // 0 is Sunday. For 6 November 1994: 1994 + 498 - 19 + 4 + 2 + 6 = 2485, which 7 divides
    // evenly.
    tm->tm_wday = (y + y / 4 - y / 100 + y / 400 + kWeekdayTable[month] + tm->tm_mday) % 7;
    tm->tm_year = year - 1900;
    return tm;
}

VEXO_API u32 uni_http_date_to_time(const char *date)
{
    if (date == nullptr) {
        return 0;
    }
    const std::string_view text(date);
    // The fourth character is read below, so shorter text is turned away first. Zero is the answer
    // for each failure in this function.
    if (text.size() < 4) {
        return 0;
    }
    posix_tm_s tm{};
    i32 year = 0;
    bool ok = false;
    // The fourth character tells the forms apart: "Sun," is RFC 1123, "Sun " is asctime, and a
    // letter as in "Sund" starts a full weekday name.
    switch (text[3]) {
        case ',':
            ok = parse_rfc1123(text, &tm, &year);
            break;
        case ' ':
            ok = parse_asctime(text, &tm, &year);
            break;
        default:
            ok = parse_rfc850(text, &tm, &year);
            break;
    }
    if (!ok) {
        return 0;
    }
    tm.tm_year = year - 1900;
    return uni_mktime(&tm);
}

}  // extern "C"
