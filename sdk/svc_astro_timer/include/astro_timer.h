/* Astronomical timers: a stored set of DP values commanded at sunrise or at
 * sunset. The cloud computes up to 28 days of instants per kind; the
 * gateway keeps the table (key "astro_timer"), polls it every 45 s, sends
 * each instant's command at most 60 s late as a timer command, refreshes
 * the table on its own schedule and, past the 28th day, projects the last
 * week forward until a refresh arrives. The host calls these; nothing in
 * the library does. */
#ifndef ASTRO_TIMER_H
#define ASTRO_TIMER_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

struct cJSON;

#define ASTRO_TIMER_DAYS 28
#define ASTRO_TIMER_SLOTS (ASTRO_TIMER_DAYS * 2) /* slot k: day k / 2, kind k % 2 */

/* Kind 0 sunrise, 1 sunset. */
typedef struct {
    u8 index;      /* next slot to examine; 56 and above: past the table */
    u32 timestamp; /* POSIX seconds of the last refresh or poll */
    u8 count[2];   /* non-zero times per kind at the last load or refresh */
    i32 id[2];     /* the cloud's timer id */
    u32 times[ASTRO_TIMER_DAYS][2]; /* POSIX seconds, 0 = no instant */
    char *dps[2];  /* the DP object to command as JSON text, NULL = none */
    u8 status[2];  /* 0 off */
} astro_timer_table_s;

typedef struct astro_timer_s astro_timer_s;

/* Once per process: creates the service and registers the test message.
 * 0, also when it exists; else the creation's error. */
VEXO_API i32 vexo_astro_timer_init(void);
/* The cloud changed the timers: a refresh 3 s (plus up to 19 s) later.
 * -2 without the service; else the scheduling result. */
VEXO_API i32 vexo_astro_timer_mqc_notify(void);
/* Stops the refresh and poll timers, forgets the pending refresh (so that a
 * later notice schedules one again) and deletes "astro_timer": the delete's
 * result. The table in memory stays. */
VEXO_API i32 vexo_astro_timer_reset(void);
/* Runs the next instant at once on "cmmod" (a test by the host). -1 without
 * the service. */
VEXO_API i32 astro_timer_test_notify(void);
/* Toggles short refresh delays (1 s to 60 s) for the host's tests. */
VEXO_API void astro_timer_test_update(void);

VEXO_API i32 astro_timer_create_and_init(astro_timer_s **service);
/* Reads the stored table into table (zeroed by the caller): 0 once the text
 * parsed, whatever its sections gave; -6 nothing stored; -8 not JSON. */
VEXO_API i32 astro_timer_table_read(astro_timer_table_s *table);
/* Writes the table's stored form: the write's result; -1 no memory. */
VEXO_API i32 astro_timer_table_write(const astro_timer_table_s *table);
/* The cloud's list: 0 with the answer tree for the caller to delete. */
VEXO_API i32 httpc_astro_timer_list_get(struct cJSON **answer);

VEXO_EXTERN_C_END

#endif
