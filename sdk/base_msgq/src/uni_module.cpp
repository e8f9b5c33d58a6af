// Modules and the shared module "cmmod". A module thread's body runs the
// loop of the module's queue; it is handed the queue itself, so the module
// record can be freed by its release while the loop still finishes.
#include <string.h>

#include <atomic>

#include "lazy_mutex.h"
#include "mem_pool.h"
#include "msg_queue_internal.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_thread_internal.h"
#include "vexo_guard.h"

namespace
{

constexpr u32 kCmmodStack = 4096;
constexpr u32 kCmmodPriority = 4;

// Null while the shared module does not exist. The cmmod_ calls that need its queue load it afresh
// each time and pass it on unchecked, so the null test in the Module function turns absence into
// OPRT_INVALID_PARM.
std::atomic<module_s *> cmmod{nullptr};
// Serialises cmmod_init and cmmod_release only; posting and registering do not take it.
std::atomic<mutex_handle> s_cmmod_life_lock{nullptr};

// Returns once the queue is released, which ends the thread's body.
void ModuleExecute(void *arg)
{
    MessageLoop(static_cast<msg_queue_s *>(arg));
}

// A copy of src posted to the tail or the head; the copy is freed when the
// message did not go into the queue.
i32 post_copy(module_s *module, msg_id id, const void *src, u32 len, bool to_tail)
{
    // A null src passes only with a length of 0, which posts an empty message.
    if (module == nullptr || (src == nullptr && len != 0)) {
        return OPRT_INVALID_PARM;
    }
    void *copy = Malloc(len);
    if (copy == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(copy, 0, len);
    // memcpy must not be given a null src, even for zero bytes.
    if (len != 0) {
        memcpy(copy, src, len);
    }
    bool queued = false;
    const i32 rc = vexo::AddMsgNodeToQueue(module->queue, id, copy, len, to_tail, &queued);
    // Decided by queued, not by rc: a semaphore failure can return an error with the message
    // already in the queue, and freeing the copy then would hand the callback a dangling pointer.
    if (!queued) {
        Free(copy);
    }
    return rc;
}

module_s *shared()
{
    return cmmod.load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

// Builds record, queue and thread in that order, and each failure undoes the steps before it. Once
// the arguments pass the check, *module_out is null unless everything succeeded.
VEXO_API i32 CreateModuleAndStart(module_s **module_out, thrd_hook_cb enter_cb, thrd_hook_cb exit_cb,
                                  const thrd_param_s *param)
{
    if (module_out == nullptr || param == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *module_out = nullptr;
    auto *module = static_cast<module_s *>(Malloc(sizeof(module_s)));
    if (module == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(module, 0, sizeof(*module));
    i32 rc = system_timer_init();
    if (rc == OPRT_OK) {
        rc = CreateMsgQueAndInit(&module->queue);
    }
    if (rc != OPRT_OK) {
        Free(module);
        return rc;
    }
    rc = CreateAndStart(&module->thread, enter_cb, exit_cb, ModuleExecute, module->queue, param);
    if (rc != OPRT_OK) {
        // The loop is not bound yet and no thread will run it, so the release can free the queue
        // itself instead of leaving that to a loop.
        ReleaseMsgQue(module->queue);
        Free(module);
        return rc;
    }
    // Done only after the thread has started, since a bound queue is left for its loop to free,
    // and before the module is handed out, so that no caller can release it unbound.
    vexo::msg_queue_bind_loop(module->queue);
    *module_out = module;
    return OPRT_OK;
}

// The queue goes first, because the thread's body returns only when its loop ends. The record is
// freed last, as both earlier steps read their handles from it. A failing queue release is not
// reported.
VEXO_API i32 ReleaseModule(module_s *module)
{
    if (module == nullptr) {
        return OPRT_INVALID_PARM;
    }
    ReleaseMsgQue(module->queue);
    vexo::thrd_delete_when_started(module->thread);
    Free(module);
    return OPRT_OK;
}

VEXO_API i32 ModuleRegisterMsgCb(module_s *module, msg_cb callback, msg_id *id_out)
{
    return module != nullptr ? RegisterMsgCb(module->queue, callback, id_out) : OPRT_INVALID_PARM;
}

VEXO_API i32 ModuleUnregisterMsgCb(module_s *module, msg_id id)
{
    return module != nullptr ? UnregisterMsgCb(module->queue, id) : OPRT_INVALID_PARM;
}

VEXO_API i32 ModulePostMessage(module_s *module, msg_id id, void *data, u32 len)
{
    return module != nullptr ? PostMessage(module->queue, id, data, len) : OPRT_INVALID_PARM;
}

VEXO_API i32 ModulePostInstancyMsg(module_s *module, msg_id id, void *data, u32 len)
{
    return module != nullptr ? PostInstancyMsg(module->queue, id, data, len) : OPRT_INVALID_PARM;
}

VEXO_API i32 ModPostMsgMalloc(module_s *module, msg_id id, const void *src, u32 len)
{
    return post_copy(module, id, src, len, true);
}

VEXO_API i32 ModPostInstancyMsgMalloc(module_s *module, msg_id id, const void *src, u32 len)
{
    // To the head: with C waiting, urgent posts of A and then B are delivered as B, A, C.
    return post_copy(module, id, src, len, false);
}

VEXO_API i32 ModuleGetMsgNodeNum(module_s *module, u32 *count_out)
{
    return module != nullptr ? GetMsgNodeNum(module->queue, count_out) : OPRT_INVALID_PARM;
}

VEXO_API i32 module_cr_tm_msg_hand(module_s *module, void *data, timer_msg_cb callback, tm_msg_s **tm_out)
{
    return module != nullptr ? create_tm_msg_hand(module->queue, data, callback, tm_out) : OPRT_INVALID_PARM;
}

VEXO_API i32 module_start_tm_msg(tm_msg_s *tm, u32 period_ms, u32 type)
{
    return start_tm_msg(tm, period_ms, type);
}

VEXO_API i32 module_stop_tm_msg(tm_msg_s *tm)
{
    return stop_tm_msg(tm);
}

// Succeeds for a null handle too, as the release ignores it and returns nothing.
VEXO_API i32 module_release_tm_msg(tm_msg_s *tm)
{
    release_tm_msg_hand(tm);
    return OPRT_OK;
}

// The lock is held from the check to the store, so of two concurrent calls one creates the module
// and the other finds it and returns OPRT_OK.
VEXO_API i32 cmmod_init(void)
{
    vexo::MutexGuard guard(vexo::lazy_mutex(s_cmmod_life_lock));
    if (shared() != nullptr) {
        return OPRT_OK;
    }
    i32 rc = system_timer_init();
    if (rc != OPRT_OK) {
        return rc;
    }
    const thrd_param_s param = {kCmmodStack, kCmmodPriority, "cmmod"};
    module_s *module = nullptr;
    rc = CreateModuleAndStart(&module, nullptr, nullptr, &param);
    if (rc == OPRT_OK) {
        // Published only when fully built; the release store pairs with the acquire load in
        // shared().
        cmmod.store(module, std::memory_order_release);
    }
    return rc;
}

VEXO_API i32 cmmod_release(void)
{
    vexo::MutexGuard guard(vexo::lazy_mutex(s_cmmod_life_lock));
    // Cleared before the teardown, so later lookups find null rather than a module being freed.
    // The lock stays held through ReleaseModule, so a concurrent cmmod_init waits for it to
    // finish. With no module this still returns OPRT_OK.
    module_s *module = cmmod.exchange(nullptr, std::memory_order_acq_rel);
    return module != nullptr ? ReleaseModule(module) : OPRT_OK;
}

VEXO_API i32 cmmod_reg_msgcb(msg_cb callback, msg_id *id_out)
{
    return ModuleRegisterMsgCb(shared(), callback, id_out);
}

VEXO_API i32 cmmod_unreg_msgcb(msg_id id)
{
    return ModuleUnregisterMsgCb(shared(), id);
}

VEXO_API i32 cmmod_post_msg(msg_id id, void *data, u32 len)
{
    return ModulePostMessage(shared(), id, data, len);
}

VEXO_API i32 cmmod_post_msg_malloc(msg_id id, const void *src, u32 len)
{
    return ModPostMsgMalloc(shared(), id, src, len);
}

VEXO_API i32 cmmod_post_instancy_msg(msg_id id, void *data, u32 len)
{
    return ModulePostInstancyMsg(shared(), id, data, len);
}

VEXO_API i32 cmmod_post_instancy_msg_malloc(msg_id id, const void *src, u32 len)
{
    return ModPostInstancyMsgMalloc(shared(), id, src, len);
}

VEXO_API i32 cmmod_get_msg_node_num(u32 *count_out)
{
    return ModuleGetMsgNodeNum(shared(), count_out);
}

VEXO_API i32 cmmod_cr_tm_msg_hand(timer_msg_cb callback, void *data, tm_msg_s **tm_out)
{
    // Swaps the two arguments: callback comes first here, data first in the module call.
    return module_cr_tm_msg_hand(shared(), data, callback, tm_out);
}

// Works from the handle, which carries its own timer, so cmmod is not looked up; the same holds
// for the stop and the release.
VEXO_API i32 cmmod_start_tm_msg(tm_msg_s *tm, u32 period_ms, u32 type)
{
    return start_tm_msg(tm, period_ms, type);
}

VEXO_API i32 cmmod_stop_tm_msg(tm_msg_s *tm)
{
    return stop_tm_msg(tm);
}

VEXO_API i32 cmmod_release_tm_msg(tm_msg_s *tm)
{
    release_tm_msg_hand(tm);
    return OPRT_OK;
}

}  // extern "C"
