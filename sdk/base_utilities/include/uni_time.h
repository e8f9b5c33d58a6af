/* The library's clock: POSIX time kept from the platform tick counter since
 * it was last set, the cloud's time-zone offset and summer-time windows,
 * calendar conversions without the C library, HTTP dates and uptime. */
#ifndef UNI_TIME_H
#define UNI_TIME_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Broken-down time. */
typedef struct {
    i32 tm_sec;  /* 0-59 */
    i32 tm_min;  /* 0-59 */
    i32 tm_hour; /* 0-23 */
    i32 tm_mday; /* 1-31 */
    i32 tm_mon;  /* 0-11, January = 0 */
    i32 tm_year; /* years since 1900 */
    i32 tm_wday; /* 0-6, Sunday = 0 */
} posix_tm_s;

/* One summer-time window in POSIX seconds, both ends inclusive. */
typedef struct {
    u32 start;
    u32 end;
} sum_zone_s;

#define SUM_ZONE_TAB_LMT 6 /* windows kept */

/* Sources for uni_time_set_posix. */
#define TIME_SOURCE_CLOUD 1 /* marks the clock synchronised */
#define TIME_SOURCE_DATE 2  /* a date set with uni_time_set */

/* The offset reported before any zone is set. */
#define TIME_ZONE_UNSET 65535

/* The POSIX time of the last set (not the current time). */
VEXO_API extern u32 cur_posix_time;

/* Seconds per common and leap year, per month (common year, then leap
 * year), per day and per hour. */
VEXO_API extern const u32 SEC_PER_YR[2];
VEXO_API extern const u32 SEC_PER_MT[2][12];
VEXO_API extern const u32 SEC_PER_DY;
VEXO_API extern const u32 SEC_PER_HR;

/* Once, before any other clock function: 0 or the mutex status. */
VEXO_API i32 uni_time_init(void);
VEXO_API i32 uni_time_set_posix(u32 seconds, i32 source);
/* -1 for an invalid date (including any after 2106-02-07 06:28:15 UTC). */
VEXO_API i32 uni_time_set(const posix_tm_s *tm);
VEXO_API u32 uni_time_get_posix(void);
VEXO_API u64 uni_time_get_posix_ms(void);
/* Milliseconds since the last set, low 32 bits. */
VEXO_API u32 uni_time_get_posix_ms_remain_tick(void);
VEXO_API u32 uni_time_get_cur_posix(void);
/* 0 once the cloud has set the clock, else -1. */
VEXO_API i32 uni_time_check_time_sync(void);
/* 0 once uni_set_time_zone has succeeded, else -1. */
VEXO_API i32 uni_time_check_time_zone_sync(void);
VEXO_API i32 uni_time_get(posix_tm_s *tm);
VEXO_API i32 uni_local_time_get(posix_tm_s *tm);
/* Local time of seconds (0 = now): UTC plus the zone offset (none while no
 * zone is set), plus an hour while now lies in a summer window. */
VEXO_API i32 uni_local_time_get_custom(u32 seconds, posix_tm_s *tm);
VEXO_API i32 uni_sum_time_get(posix_tm_s *tm);
VEXO_API u32 uni_sum_time_get_posix(void);
VEXO_API i32 uni_is_in_sum_zone(u32 seconds);
/* Replaces the summer table with the first SUM_ZONE_TAB_LMT windows. */
VEXO_API void uni_set_sum_zone_tbl(const sum_zone_s *zones, u32 cnt);
/* "+08:00", "-05:30" or "08:00"; 0, or -2 when the text does not parse. */
VEXO_API i32 uni_set_time_zone(const char *time_zone);
/* TIME_ZONE_UNSET until a zone is set. */
VEXO_API i32 uni_get_time_zone_seconds(i32 *seconds);
VEXO_API i32 uni_set_time_zone_seconds(i32 seconds);
/* Uptime from the tick counter, across its wraps; either pointer may be NULL. */
VEXO_API i32 uni_get_system_time(u32 *seconds, u32 *ms);
/* UTC broken-down time to POSIX seconds (32-bit result); 0 for NULL. */
VEXO_API u32 uni_mktime(const posix_tm_s *tm);
VEXO_API posix_tm_s *uni_gmtime_r(const u32 *seconds, posix_tm_s *tm);
/* RFC 1123, asctime or RFC 850 date text to POSIX seconds; 0 when not accepted. */
VEXO_API u32 uni_http_date_to_time(const char *date);

VEXO_EXTERN_C_END

#endif
