// Timer messages: a system timer whose expiry posts the handle to its queue,
// so that the handle's callback runs on the queue's loop. The release first
// deletes the timer and waits until an expiry already being dispatched has
// posted (that post is library code that takes only the queue's lock, so
// the wait cannot deadlock), then drops the handle's queued messages,
// including such a late one, and frees the handle; when the loop is
// delivering one of its messages at that moment, the loop frees it after
// that callback, which may itself be the one releasing its handle.
#include <string.h>

#include <atomic>

#include "mem_pool.h"
#include "msg_queue_internal.h"
#include "sys_timer.h"
#include "time_queue_internal.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

// The length a timer message's post carries: a handle on the 32-bit target.
constexpr u32 kHandleLen = 4;

void tm_msg_cb(msg_entry_s *msg)
{
    auto *tm = static_cast<tm_msg_s *>(msg->pMsgData);
    // The handle may be released by its own callback: not touched after it.
    tm->cb(tm);
}

void tm_msg_timer_cb(timer_id /*id*/, void *arg)
{
    auto *tm = static_cast<tm_msg_s *>(arg);
    PostMessage(tm->queue, tm->msgID, tm, kHandleLen);
}

void mark_passed(void *flag)
{
    static_cast<std::atomic<bool> *>(flag)->store(true, std::memory_order_release);
}

}  // namespace

extern "C" {

VEXO_API i32 create_tm_msg_hand(msg_queue_s *queue, void *data, timer_msg_cb callback, tm_msg_s **tm_out)
{
    if (queue == nullptr || callback == nullptr || tm_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    msg_id id = INVALID_MSG_ID;
    i32 rc = RegisterMsgCb(queue, tm_msg_cb, &id);
    if (rc != OPRT_OK) {
        return rc;
    }
    auto *tm = static_cast<tm_msg_s *>(Malloc(sizeof(tm_msg_s)));
    if (tm == nullptr) {
        UnregisterMsgCb(queue, id);
        return OPRT_MALLOC_FAILED;
    }
    memset(tm, 0, sizeof(*tm));
    tm->data = data;
    tm->msgID = id;
    tm->queue = queue;
    tm->cb = callback;
    rc = sys_add_timer(tm_msg_timer_cb, tm, &tm->timer);
    if (rc != OPRT_OK) {
        Free(tm);
        UnregisterMsgCb(queue, id);
        return rc;
    }
    *tm_out = tm;
    return OPRT_OK;
}

VEXO_API i32 start_tm_msg(tm_msg_s *tm, u32 period_ms, u32 type)
{
    return tm != nullptr ? sys_start_timer(tm->timer, period_ms, type) : OPRT_INVALID_PARM;
}

VEXO_API i32 stop_tm_msg(tm_msg_s *tm)
{
    return tm != nullptr ? sys_stop_timer(tm->timer) : OPRT_INVALID_PARM;
}

VEXO_API void release_tm_msg_hand(tm_msg_s *tm)
{
    if (tm == nullptr) {
        return;
    }
    std::atomic<bool> expiry_passed{false};
    if (vexo::sys_delete_timer_then(tm->timer, mark_passed, &expiry_passed) == OPRT_OK) {
        while (!expiry_passed.load(std::memory_order_acquire)) {
            vexo_hal_system_sleep(1);
        }
    }
    if (vexo::msg_unregister_then(tm->queue, tm->msgID, Free, tm) != OPRT_OK) {
        PR_ERR("tm msg unregister fail, handle kept");
    }
}

}  // extern "C"
