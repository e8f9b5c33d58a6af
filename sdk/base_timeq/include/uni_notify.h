/* Async notify handles: wait for the outcome of an asynchronous operation
 * with a deadline. The caller registers a callback, its user data and a
 * timeout; the completing side reports success or failure through the
 * handle, or the callback hears of the timeout on "sys_timer". A callback
 * may receive a timeout and a finish or error for the same registration. */
#ifndef UNI_NOTIFY_H
#define UNI_NOTIFY_H

#include "uni_time_queue.h"

VEXO_EXTERN_C_BEGIN

typedef enum {
    NOTIFY_FINISH = 0,
    NOTIFY_ERROR = 1,
    NOTIFY_TIMEOUT = 2,
} notify_result_e;

typedef void (*notify_cb)(i32 result, void *user_data);

typedef struct {
    timer_id tm_id;
    notify_cb func;
    void *user_data;
    u32 timeout; /* ms */
} notify_handle_s;

typedef notify_handle_s *NOTIFY_HANDLE;

/* 0; -3; the system timer's error when its timer cannot be added. */
VEXO_API i32 create_notify_handle(NOTIFY_HANDLE *handle_out);
/* Arms the handle once; a timeout of 0 keeps the stored period (0 for a new
 * handle: the timeout is reported at the next pass). */
VEXO_API i32 register_notify_handle(NOTIFY_HANDLE handle, notify_cb callback, void *user_data, u32 timeout_ms);
/* Stop the timeout and call the callback with 0 (finish) or 1 (error) on the
 * caller's thread. -1 no callback registered; -2 NULL. */
VEXO_API i32 notify_handle_finish(NOTIFY_HANDLE handle);
VEXO_API i32 notify_handle_error(NOTIFY_HANDLE handle);
/* Frees the handle and sets *handle_ptr to NULL. A timeout callback already
 * running finishes first; the handle is freed after it. -2 NULL. */
VEXO_API i32 delete_notify_handle(NOTIFY_HANDLE *handle_ptr);

VEXO_EXTERN_C_END

#endif
