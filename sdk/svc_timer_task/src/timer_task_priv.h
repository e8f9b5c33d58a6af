// What the service's own tests reach besides the exported calls.
#pragma once

#include <stddef.h>

#include "vexo_types.h"

struct cJSON;

namespace timer_task
{

// The protocol-13 handler (the cloud changed the timer list).
i32 mqtt_notice(cJSON *root);
// Ticks completed since the process started (each after its firing and save).
u32 tick_count();
// Slots of the task array and tasks held.
u32 capacity();
u32 valid_count();
u32 last_fetch_time();
u32 query_counter();
// Calls of vexo_svc_timer_task_init and vexo_svc_timer_task_reset so far
// (the gateway core's tests count what its paths ask for).
u32 init_calls();
u32 reset_calls();
bool started();
// The stored list's text loaded in place of the list, as at start-up.
void load_stored(const char *text, size_t len);
// The list's stored form as a save writes it (cJSON_free), NULL on failure.
char *stored_form();
// Tasks that a content answer's "timers" give.
i32 page_tasks(const char *text, size_t len);
// Stops the tick and forgets every state without touching the store, so
// that a test can start the service again as after a restart.
void stop();

}  // namespace timer_task
