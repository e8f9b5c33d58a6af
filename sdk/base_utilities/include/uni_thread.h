/* Managed threads: every thread of the library is a heap record wrapped
 * around one platform thread. The wrapper runs an optional enter hook, the
 * body, then waits until the thread's deletion is requested, runs an
 * optional exit hook and marks the record finished; finished records are
 * freed by the cleanup pass that every managed thread runs when it starts
 * and when it ends. A thread is never joined and its owner never frees it. */
#ifndef UNI_THREAD_H
#define UNI_THREAD_H

#include "uni_list.h"
#include "vexo_os_intf.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define OPRT_THRD_CREATE_FAILED (-274) /* the platform refused to create the thread */

typedef enum {
    THRD_STA_CREATED = 0,    /* body not yet entered: deletion is refused */
    THRD_STA_RUNNING = 1,    /* body runs, or has returned and waits for deletion */
    THRD_STA_DEL_REQ = 2,    /* deletion requested; the body is expected to return */
    THRD_STA_FINISHED = 3,   /* waits in the deletion list for the next cleanup pass */
} thrd_state_e;

typedef void (*thrd_func_cb)(void *arg);
typedef void (*thrd_hook_cb)(void);

typedef struct thrd_handle_s {
    os_thread_handle thrdID; /* written by the platform's thread creation */
    u32 status;              /* a thrd_state_e */
    thrd_func_cb pThrdFunc;
    void *pThrdFuncArg;
    thrd_hook_cb enter;
    thrd_hook_cb exit;
    char name[16]; /* the first 15 characters of the requested name */
    list_head_s node; /* link in the deletion list */
} thrd_handle_s;

typedef thrd_handle_s *THRD_HANDLE;

typedef struct {
    u32 stackDepth; /* bytes */
    u32 priority;
    const char *name;
} thrd_param_s;

/* Starts func(arg) on a new managed thread. *out holds the handle before
 * the thread starts (so the body may read it from there) and NULL on any
 * failure. 0; -2 out or func NULL; -3; -274 platform refusal; or the error
 * of creating the deletion manager. */
VEXO_API i32 CreateAndStart(THRD_HANDLE *out, thrd_hook_cb enter_cb, thrd_hook_cb exit_cb, thrd_func_cb func,
                            void *arg, const thrd_param_s *param);
/* The state (0-3), -1 for NULL. Looping bodies return once it is not 1. */
VEXO_API i32 GetThrdSta(THRD_HANDLE handle);
/* 0 queued for deletion (the handle must not be used afterwards); -1 the
 * body has not been entered yet (ask again later); -2 NULL. A request for a
 * thread whose deletion is already queued returns 0 and changes nothing. */
VEXO_API i32 DeleteThrdHandle(THRD_HANDLE handle);
/* *is_self = 1 when called on the handle's own thread, else 0. 0; -2 NULL;
 * a platform error is returned as it is and *is_self left alone. */
VEXO_API i32 ThreadRunSelfSpace(THRD_HANDLE handle, i32 *is_self);

VEXO_EXTERN_C_END

#endif
