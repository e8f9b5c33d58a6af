// Async notify handles over the system timer service. The timeout runs on
// "sys_timer"; deleting a handle whose timeout callback is running at that
// moment leaves the free to the dispatch pass, after that callback.
#include "uni_notify.h"

#include <string.h>

#include "mem_pool.h"
#include "sys_timer.h"
#include "time_queue_internal.h"
#include "uni_log.h"

namespace
{

// Runs without the queue lock, so the user's callback may delete its own handle: the free then
// waits until this function has returned.
void __timer_notify_cb(timer_id /*id*/, void *arg)
{
    auto *handle = static_cast<notify_handle_s *>(arg);
    if (handle == nullptr) {
        return;
    }
    if (handle->func == nullptr) {
        PR_WARN("pHandler->func null.");
        return;
    }
    handle->func(NOTIFY_TIMEOUT, handle->user_data);
}

i32 report(NOTIFY_HANDLE handle, i32 result, const char *missing_line)
{
    if (handle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Stopping first keeps a timeout that has not begun from following the result; one already
    // running is not recalled. An already stopped timer also gives 0, so a finish after the
    // timeout still calls the callback.
    const i32 rc = sys_stop_timer(handle->tm_id);
    if (rc != OPRT_OK) {
        PR_DEBUG("Stop timer fail");
        return rc;
    }
    if (handle->func == nullptr) {
        PR_WARN("%s", missing_line);
        return OPRT_COM_ERROR;
    }
    // The handle is not touched after this call, so the callback may delete it.
    handle->func(result, handle->user_data);
    return OPRT_OK;
}

}  // namespace

extern "C" {

VEXO_API i32 create_notify_handle(NOTIFY_HANDLE *handle_out)
{
    if (handle_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *handle = static_cast<notify_handle_s *>(Malloc(sizeof(notify_handle_s)));
    if (handle == nullptr) {
        PR_DEBUG("Malloc Fail");
        return OPRT_MALLOC_FAILED;
    }
    // A zeroed func is how report() recognises a handle that was never registered.
    memset(handle, 0, sizeof(*handle));
    const i32 rc = sys_add_timer(__timer_notify_cb, handle, &handle->tm_id);
    if (rc != OPRT_OK) {
        PR_DEBUG("Add timer fail");
        Free(handle);
        return rc;
    }
    *handle_out = handle;
    return OPRT_OK;
}

VEXO_API i32 register_notify_handle(NOTIFY_HANDLE handle, notify_cb callback, void *user_data, u32 timeout_ms)
{
    if (handle == nullptr || callback == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Stored before the start, since sys_timer may fire as soon as the timer is armed.
    handle->func = callback;
    handle->user_data = user_data;
    handle->timeout = timeout_ms;
    // After a registration with 3000, one with 0 waits 3000 ms again, although the timeout field
    // then reads 0.
    const i32 rc = sys_start_timer(handle->tm_id, timeout_ms, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("Start timer fail");
    }
    return rc;
}

VEXO_API i32 notify_handle_finish(NOTIFY_HANDLE handle)
{
    return report(handle, NOTIFY_FINISH, "pHandler->func null.");
}

VEXO_API i32 notify_handle_error(NOTIFY_HANDLE handle)
{
    return report(handle, NOTIFY_ERROR, "func null");
}

VEXO_API i32 delete_notify_handle(NOTIFY_HANDLE *handle_ptr)
{
    if (handle_ptr == nullptr || *handle_ptr == nullptr) {
        return OPRT_INVALID_PARM;
    }
    notify_handle_s *handle = *handle_ptr;
    // On failure Free is not called and the caller's pointer stays set, so the handle remains the
    // caller's.
    const i32 rc = vexo::sys_delete_timer_then(handle->tm_id, Free, handle);
    if (rc != OPRT_OK) {
        return rc;
    }
    *handle_ptr = nullptr;
    return OPRT_OK;
}

}  // extern "C"
