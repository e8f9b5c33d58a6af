/* The health monitor: a small table of health rules watched on the thread
 * "health_monitor". A rule gone bad asks for a reboot over the event bus
 * ("dev.reboot.req"); "dev.reboot.ack" resets the device. Once an hour a
 * run-statistics line goes to the online log service. */
#ifndef DEVOS_HEALTH_H
#define DEVOS_HEALTH_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define DEVOS_HEALTH_RULE_NUM 4
#define DEVOS_HEALTH_RULE_HEAP 0       /* free heap below 8192 bytes */
#define DEVOS_HEALTH_RULE_BLOCK 1      /* largest free block below 5120 bytes */
#define DEVOS_HEALTH_RULE_HTTP 2       /* more than 5 "http.failed" events */
#define DEVOS_HEALTH_RULE_HTTP_ALT 3   /* the same, for events whose data selects it */

/* Status values. */
#define DEVOS_HEALTH_STARTED 1
#define DEVOS_HEALTH_HEALTHY 2
#define DEVOS_HEALTH_REBOOT_REQ 3 /* final */

/* Intervals in seconds; the watch-dog interval is only kept. 0 (also when
 * the monitor exists, or when there is no memory for it), or the mutex,
 * thread or subscription error. */
VEXO_API i32 vexo_devos_health_init_and_start(u32 watchdog_s, u32 detect_s);

/* The data of an "http.failed" event may be NULL (counted on rule 2) or
 * point to a u32 rule number: 3 counts on rule 3, anything else on 2. */

VEXO_EXTERN_C_END

#endif
