// Managed threads and the deletion manager. One manager mutex guards the
// deletion list and every state change after the body has been entered;
// records are freed, and their platform handles released, outside it. The
// creation holds the same mutex while the platform writes the record's
// platform handle, and the new thread's first act is a cleanup pass under
// that mutex, so the handle is settled before the body can ask about it.
#include <string.h>

#include <atomic>

#include "atomic_field.h"
#include "list_util.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_thread_internal.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

struct del_thrd_mag_s {
    list_head_s list;
    mutex_handle mutex;
};

std::atomic<del_thrd_mag_s *> s_del_thrd_mag{nullptr};
// Sum of every stack size ever requested; it only feeds the creation line.
std::atomic<i32> stack_cnt{0};
thread_local thrd_handle_s *tls_self = nullptr;

constexpr u32 kDeletePollMs = 200;

// The state is read without the lock by GetThrdSta and written by the
// wrapper and the deletion request, so it is accessed atomically.
u32 load_state(const thrd_handle_s *h)
{
    return vexo::field_load(&h->status);
}

void store_state(thrd_handle_s *h, u32 state)
{
    vexo::field_store(&h->status, state);
}

i32 __cr_and_init_del_thrd_mag()
{
    if (s_del_thrd_mag.load(std::memory_order_acquire) != nullptr) {
        return OPRT_OK;
    }
    PR_TRACE("Init Thread Del Mgr");
    auto *mag = static_cast<del_thrd_mag_s *>(Malloc(sizeof(del_thrd_mag_s)));
    if (mag == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    vexo::list_init(&mag->list);
    mag->mutex = nullptr;
    const i32 rc = vexo_hal_mutex_create_init(&mag->mutex);
    if (rc != OPRT_OK) {
        PR_ERR("Create Mutex err");
        Free(mag);
        return rc;
    }
    // Two first creations may race; the loser's manager is dropped unused.
    del_thrd_mag_s *expected = nullptr;
    if (!s_del_thrd_mag.compare_exchange_strong(expected, mag, std::memory_order_acq_rel)) {
        vexo_hal_mutex_release(mag->mutex);
        Free(mag);
    }
    return OPRT_OK;
}

void __inner_del_thread(os_thread_handle platform_handle)
{
    vexo_hal_thread_release(platform_handle);
}

void __free_all_del_thrd_node()
{
    del_thrd_mag_s *mag = s_del_thrd_mag.load(std::memory_order_acquire);
    if (mag == nullptr) {
        return;
    }
    vexo_hal_mutex_lock(mag->mutex);
    list_head_s *pos = mag->list.next;
    while (pos != &mag->list) {
        thrd_handle_s *h = vexo_list_entry(pos, thrd_handle_s, node);
        PR_DEBUG("del list not empty...deleting");
        if (load_state(h) != THRD_STA_FINISHED) {
            PR_DEBUG("Thread:%s is still running..", h->name);
            pos = pos->next;
            continue;
        }
        PR_DEBUG("Final Free Thread:%s", h->name);
        vexo_list_del(pos);
        vexo_hal_mutex_unlock(mag->mutex);
        os_thread_handle platform_handle = h->thrdID;
        Free(h);
        __inner_del_thread(platform_handle);
        vexo_hal_mutex_lock(mag->mutex);
        // Another pass may have freed further records meanwhile.
        pos = mag->list.next;
    }
    vexo_hal_mutex_unlock(mag->mutex);
}

void __WrapRunFunc(void *arg)
{
    auto *h = static_cast<thrd_handle_s *>(arg);
    __free_all_del_thrd_node();
    vexo_hal_thread_set_self_name(h->name);
    tls_self = h;
    if (h->enter != nullptr) {
        PR_DEBUG("enter Thread:%s func call", h->name);
        h->enter();
    }
    PR_DEBUG("Thread:%s Exec Start. Set to Running Stat", h->name);
    store_state(h, THRD_STA_RUNNING);

    h->pThrdFunc(h->pThrdFuncArg);

    del_thrd_mag_s *mag = s_del_thrd_mag.load(std::memory_order_acquire);
    u32 state = THRD_STA_RUNNING;
    do {
        {
            vexo::MutexGuard guard(mag->mutex);
            state = load_state(h);
        }
        vexo_hal_system_sleep(kDeletePollMs);
    } while (state != THRD_STA_DEL_REQ);

    if (h->exit != nullptr) {
        PR_DEBUG("exit Thread:%s func call", h->name);
        h->exit();
    }
    PR_DEBUG("Thread:%s Exec Finish. Set to Del Stat", h->name);
    tls_self = nullptr;
    {
        vexo::MutexGuard guard(mag->mutex);
        store_state(h, THRD_STA_FINISHED);
    }
    // From here on the record belongs to whichever cleanup pass comes first.
    __free_all_del_thrd_node();
}

}  // namespace

namespace vexo
{

thrd_handle_s *thrd_self()
{
    return tls_self;
}

i32 thrd_delete_when_started(thrd_handle_s *handle)
{
    for (;;) {
        const i32 rc = DeleteThrdHandle(handle);
        if (rc != OPRT_COM_ERROR) {
            return rc;
        }
        vexo_hal_system_sleep(1);
    }
}

}  // namespace vexo

extern "C" {

VEXO_API i32 CreateAndStart(THRD_HANDLE *out, thrd_hook_cb enter_cb, thrd_hook_cb exit_cb, thrd_func_cb func,
                            void *arg, const thrd_param_s *param)
{
    if (out != nullptr) {
        *out = nullptr;
    }
    i32 rc = __cr_and_init_del_thrd_mag();
    if (rc != OPRT_OK) {
        return rc;
    }
    if (out == nullptr || func == nullptr || param == nullptr) {
        PR_ERR("Para null");
        return OPRT_INVALID_PARM;
    }
    auto *h = static_cast<thrd_handle_s *>(Malloc(sizeof(thrd_handle_s)));
    if (h == nullptr) {
        PR_ERR("Malloc err");
        return OPRT_MALLOC_FAILED;
    }
    memset(h, 0, sizeof(*h));
    vexo::list_init(&h->node);
    store_state(h, THRD_STA_CREATED);
    h->pThrdFunc = func;
    h->pThrdFuncArg = arg;
    h->enter = enter_cb;
    h->exit = exit_cb;
    const char *name = param->name != nullptr ? param->name : "";
    strncpy(h->name, name, sizeof(h->name) - 1);

    *out = h;
    {
        vexo::MutexGuard guard(s_del_thrd_mag.load(std::memory_order_acquire)->mutex);
        rc = vexo_hal_thread_create(&h->thrdID, name, param->stackDepth, param->priority, __WrapRunFunc, h);
    }
    if (rc != OPRT_OK) {
        PR_ERR("Create Thrd Fail:%d", rc);
        Free(h);
        *out = nullptr;
        return OPRT_THRD_CREATE_FAILED;
    }
    const i32 depth = static_cast<i32>(param->stackDepth);
    const i32 total = stack_cnt.fetch_add(depth) + depth;
    PR_INFO("thread_create name:%s,stackDepth:%d,totalstackDepth:%d,priority:%d", name, depth, total,
            static_cast<i32>(param->priority));
    return OPRT_OK;
}

VEXO_API i32 GetThrdSta(THRD_HANDLE handle)
{
    if (handle == nullptr) {
        PR_ERR("Para null");
        return OPRT_COM_ERROR;
    }
    return static_cast<i32>(load_state(handle));
}

VEXO_API i32 DeleteThrdHandle(THRD_HANDLE handle)
{
    if (handle == nullptr) {
        PR_ERR("Para null");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("Del Thrd:%s", handle->name);
    del_thrd_mag_s *mag = s_del_thrd_mag.load(std::memory_order_acquire);
    vexo::MutexGuard guard(mag->mutex);
    const u32 state = load_state(handle);
    if (state == THRD_STA_CREATED) {
        return OPRT_COM_ERROR;
    }
    if (state == THRD_STA_RUNNING) {
        store_state(handle, THRD_STA_DEL_REQ);
        vexo_list_add_tail(&handle->node, &mag->list);
    }
    // A repeated request finds the record queued already and leaves it.
    return OPRT_OK;
}

VEXO_API i32 ThreadRunSelfSpace(THRD_HANDLE handle, i32 *is_self)
{
    if (handle == nullptr || is_self == nullptr) {
        return OPRT_INVALID_PARM;
    }
    u32 self = 0;
    const i32 rc = vexo_hal_thread_is_self(handle->thrdID, &self);
    if (rc != OPRT_OK) {
        return rc;
    }
    *is_self = self != 0 ? 1 : 0;
    return OPRT_OK;
}

}  // extern "C"
