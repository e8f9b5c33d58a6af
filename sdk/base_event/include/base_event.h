/* The named event bus: synchronous publish/subscribe by event name. Every
 * subscriber of an event runs at once on the publisher's thread, while the
 * event's mutex is held: a subscriber must not publish, subscribe to or
 * unsubscribe from the event that is calling it (another event is fine).
 * Subscriptions made before an event exists wait and are attached at its
 * first publication. The bus starts itself, with the platform registry and
 * the base utilities, on first use. */
#ifndef BASE_EVENT_H
#define BASE_EVENT_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define OPRT_BASE_EVENT_INVALID_EVENT_NAME (-3840)
#define OPRT_BASE_EVENT_INVALID_EVENT_DESC (-3841)

#define EVENT_NAME_MAX_LEN 16 /* characters */
#define EVENT_DESC_MAX_LEN 32

/* 0 is success; any other result is logged. */
typedef i32 (*event_cb)(void *data);

/* Calls the subscribers in order: priority subscriptions first, the latest
 * of them first, then the others in the order they came. The result of the
 * last subscriber called (0 when none); -3840 invalid name; -3. */
VEXO_API i32 vx_publish_event(const char *name, void *data);
/* A non-zero priority puts the subscription at the head. 0 (also when this
 * description and callback already subscribe to the existing event);
 * -3841 invalid description (tested first); -3840 invalid name; -3. */
VEXO_API i32 vx_subscribe_event(const char *name, const char *desc, event_cb cb, i32 prio);
/* 0, also when nothing matched; -3841; -3840. A waiting subscription is
 * matched by event name, description and callback. */
VEXO_API i32 vx_unsubscribe_event(const char *name, const char *desc, event_cb cb);
/* Starts the bus once; always 0. */
VEXO_API i32 vx_event_init(void);

VEXO_EXTERN_C_END

#endif
