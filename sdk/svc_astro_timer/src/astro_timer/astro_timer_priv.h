// The service's internals that its tests drive besides the exported calls.
#pragma once

#include <stddef.h>

#include "astro_timer.h"

struct cJSON;

namespace astro
{

// Refresh types: the base delay of each in ms.
constexpr u32 kRefreshNotice = 3000;
constexpr u32 kRefreshStart = 60000;
constexpr u32 kRefreshRetry = 43200000;   // 12 h
constexpr u32 kRefreshWeek = 604800000;   // 7 days

// Schedules a refresh of the type unless one of that type is pending.
i32 update(astro_timer_s *s, u32 type);
// Reads one section (kind 0 sunrise, 1 sunset) into the table.
i32 table_parse(astro_timer_table_s *table, int kind, const cJSON *section);
// Runs the table at now: fires, skips or projects; see the service.
i32 task(astro_timer_s *s, u32 now);
// Posts the kind's DP command.
i32 execute(const char *dps_text, i32 id);
// Interprets the cloud's answer into the table (deleting the answer): 0, or
// the failure with code 31 in *code for "try again later".
i32 parse_answer(cJSON *answer, astro_timer_table_s *table, i32 *code);
// The stored form's text read into the table (zeroed by the caller).
i32 read_text(astro_timer_table_s *table, const char *text, size_t len);
// The stored form of the table (Free), its length in *len; NULL no memory.
char *stored_form(const astro_timer_table_s &table, size_t *len);
// The service's table (on "cmmod" only, or while nothing runs there).
astro_timer_table_s &table_of(astro_timer_s *s);
u32 pending_type(astro_timer_s *s);
// The service of vexo_astro_timer_init, or NULL.
astro_timer_s *service();
// Releases the service, so that a test can start it again as after a restart.
void destroy();

}  // namespace astro
