// The named event bus. The bus mutex guards the event list, the pending list
// and every lookup by name, so one name never yields two events and a
// subscription is never left pending for an event created meanwhile; it is
// released before an event's mutex is taken. Each event's mutex is held for
// a whole publication, subscribers included. Events are never freed, so an
// event found under the bus mutex stays valid after it is released.
#include "base_event.h"

#include <string.h>

#include <atomic>

#include "atomic_field.h"
#include "base_init.h"
#include "lazy_mutex.h"
#include "list_util.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

struct event_subscriber_s {
    char name[EVENT_NAME_MAX_LEN + 1];
    char desc[EVENT_DESC_MAX_LEN + 1];
    i32 prio;
    event_cb cb;
    list_head_s node;
};

struct event_node_s {
    mutex_handle mutex;
    char name[EVENT_NAME_MAX_LEN + 1];
    list_head_s node;
    list_head_s subs; /* in calling order */
};

struct event_manager_s {
    u32 inited;
    mutex_handle mutex;
    list_head_s events;
    list_head_s pending; /* subscriptions whose event does not exist yet */
};

event_manager_s g_event_manager = {};
std::atomic<mutex_handle> s_init_lock{nullptr};

bool inited()
{
    return vexo::field_load(&g_event_manager.inited) == 1;
}

bool text_fits(const char *text, size_t max_len)
{
    return text != nullptr && text[0] != '\0' && strnlen(text, max_len + 1) <= max_len;
}

bool _event_name_is_valid(const char *name)
{
    return inited() && text_fits(name, EVENT_NAME_MAX_LEN);
}

bool _event_desc_is_valid(const char *desc)
{
    return inited() && text_fits(desc, EVENT_DESC_MAX_LEN);
}

// The result of the argument checks shared by subscribing and unsubscribing.
i32 check_subscription(const char *name, const char *desc)
{
    vx_event_init();
    if (!_event_desc_is_valid(desc)) {
        return OPRT_BASE_EVENT_INVALID_EVENT_DESC;
    }
    if (!_event_name_is_valid(name)) {
        return OPRT_BASE_EVENT_INVALID_EVENT_NAME;
    }
    return OPRT_OK;
}

event_subscriber_s *sub_of(list_head_s *link)
{
    return vexo_list_entry(link, event_subscriber_s, node);
}

void insert_by_priority(event_subscriber_s *sub, list_head_s *subs)
{
    if (sub->prio != 0) {
        vexo_list_add(&sub->node, subs);
    } else {
        vexo_list_add_tail(&sub->node, subs);
    }
}

bool same_subscriber(const event_subscriber_s *sub, const char *desc, event_cb cb)
{
    return sub->cb == cb && strcmp(sub->desc, desc) == 0;
}

// Caller holds the bus mutex.
event_node_s *_event_node_get(const char *name)
{
    list_head_s *hit = vexo::list_find(&g_event_manager.events, [name](list_head_s *n) {
        return strcmp(vexo_list_entry(n, event_node_s, node)->name, name) == 0;
    });
    return hit != nullptr ? vexo_list_entry(hit, event_node_s, node) : nullptr;
}

// Copies a text already checked to fit, always terminated.
template <size_t N>
void copy_text(char (&dst)[N], const char *src)
{
    const size_t len = strnlen(src, N - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Caller holds the bus mutex; the waiting subscriptions of the name move in.
i32 _event_node_create_init(const char *name, event_node_s **out)
{
    auto *ev = static_cast<event_node_s *>(Malloc(sizeof(event_node_s)));
    if (ev == nullptr) {
        PR_ERR("%s null", "event");
        return OPRT_MALLOC_FAILED;
    }
    memset(ev, 0, sizeof(*ev));
    copy_text(ev->name, name);
    vexo::list_init(&ev->subs);
    const i32 rc = vexo_hal_mutex_create_init(&ev->mutex);
    if (rc != OPRT_OK) {
        Free(ev);
        return rc;
    }
    vexo::list_find(&g_event_manager.pending, [ev](list_head_s *n) {
        event_subscriber_s *sub = sub_of(n);
        if (strcmp(sub->name, ev->name) == 0) {
            vexo_list_del(n);
            insert_by_priority(sub, &ev->subs);
        }
        return false;
    });
    vexo_list_add_tail(&ev->node, &g_event_manager.events);
    *out = ev;
    return OPRT_OK;
}

i32 _event_node_dispatch(event_node_s *ev, void *data)
{
    vexo::MutexGuard guard(ev->mutex);
    i32 result = OPRT_OK;
    vexo::list_find(&ev->subs, [&](list_head_s *n) {
        event_subscriber_s *sub = sub_of(n);
        if (sub->cb != nullptr) {
            result = sub->cb(data);
            if (result != OPRT_OK) {
                PR_ERR("ret:%d", result);
            }
        }
        return false;
    });
    if (result != OPRT_OK) {
        PR_ERR("ret:%d", result);
    }
    return result;
}

event_subscriber_s *new_subscriber(const char *name, const char *desc, event_cb cb, i32 prio)
{
    auto *sub = static_cast<event_subscriber_s *>(Malloc(sizeof(event_subscriber_s)));
    if (sub == nullptr) {
        PR_ERR("%s null", "new_entry");
        return nullptr;
    }
    memset(sub, 0, sizeof(*sub));
    copy_text(sub->name, name);
    copy_text(sub->desc, desc);
    sub->prio = prio;
    sub->cb = cb;
    return sub;
}

list_head_s *_event_node_get_subscribe(list_head_s *subs, const char *desc, event_cb cb)
{
    return vexo::list_find(subs, [&](list_head_s *n) { return same_subscriber(sub_of(n), desc, cb); });
}

i32 _event_node_add_subscribe(event_node_s *ev, const char *desc, event_cb cb, i32 prio)
{
    vexo::MutexGuard guard(ev->mutex);
    if (_event_node_get_subscribe(&ev->subs, desc, cb) != nullptr) {
        return OPRT_OK;
    }
    event_subscriber_s *sub = new_subscriber(ev->name, desc, cb, prio);
    if (sub == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    insert_by_priority(sub, &ev->subs);
    return OPRT_OK;
}

void _event_node_del_subscribe(event_node_s *ev, const char *desc, event_cb cb)
{
    list_head_s *hit = nullptr;
    {
        vexo::MutexGuard guard(ev->mutex);
        hit = _event_node_get_subscribe(&ev->subs, desc, cb);
        if (hit != nullptr) {
            vexo_list_del(hit);
        }
    }
    if (hit != nullptr) {
        Free(sub_of(hit));
    }
}

// The pending-list operations; the caller holds the bus mutex.
list_head_s *_event_node_get_free_subscribe(const char *name, const char *desc, event_cb cb)
{
    return vexo::list_find(&g_event_manager.pending, [&](list_head_s *n) {
        const event_subscriber_s *sub = sub_of(n);
        return strcmp(sub->name, name) == 0 && same_subscriber(sub, desc, cb);
    });
}

i32 _event_node_add_free_subscribe(const char *name, const char *desc, event_cb cb, i32 prio)
{
    event_subscriber_s *sub = new_subscriber(name, desc, cb, prio);
    if (sub == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    vexo_list_add_tail(&sub->node, &g_event_manager.pending);
    return OPRT_OK;
}

event_subscriber_s *_event_node_del_free_subscribe(const char *name, const char *desc, event_cb cb)
{
    list_head_s *hit = _event_node_get_free_subscribe(name, desc, cb);
    if (hit == nullptr) {
        return nullptr;
    }
    vexo_list_del(hit);
    return sub_of(hit);
}

}  // namespace

extern "C" {

VEXO_API i32 vx_event_init(void)
{
    if (inited()) {
        return OPRT_OK;
    }
    // The bus works before the library's start-up: it brings up the layers
    // below it, which return at once when they are already up.
    vexo_os_intf_init();
    vexo::base_utilities_init_with_gateway_hooks();
    vexo::MutexGuard guard(vexo::lazy_mutex(s_init_lock));
    if (inited()) {
        return OPRT_OK;
    }
    vexo::list_init(&g_event_manager.events);
    vexo::list_init(&g_event_manager.pending);
    if (vexo_hal_mutex_create_init(&g_event_manager.mutex) == OPRT_OK) {
        vexo::field_store(&g_event_manager.inited, 1u);
    }
    return OPRT_OK;
}

VEXO_API i32 vx_publish_event(const char *name, void *data)
{
    vx_event_init();
    if (!_event_name_is_valid(name)) {
        return OPRT_BASE_EVENT_INVALID_EVENT_NAME;
    }
    event_node_s *ev = nullptr;
    {
        vexo::MutexGuard guard(g_event_manager.mutex);
        ev = _event_node_get(name);
        if (ev == nullptr) {
            const i32 rc = _event_node_create_init(name, &ev);
            if (rc != OPRT_OK) {
                if (rc == OPRT_MALLOC_FAILED) {
                    PR_ERR("%s null", "event");
                }
                return rc;
            }
        }
    }
    return _event_node_dispatch(ev, data);
}

VEXO_API i32 vx_subscribe_event(const char *name, const char *desc, event_cb cb, i32 prio)
{
    i32 rc = check_subscription(name, desc);
    if (rc != OPRT_OK) {
        return rc;
    }
    event_node_s *ev = nullptr;
    {
        vexo::MutexGuard guard(g_event_manager.mutex);
        ev = _event_node_get(name);
        if (ev == nullptr) {
            // No duplicate test here: the same subscription made twice before
            // its event exists is attached, and called, twice.
            rc = _event_node_add_free_subscribe(name, desc, cb, prio);
        }
    }
    if (ev != nullptr) {
        rc = _event_node_add_subscribe(ev, desc, cb, prio);
    }
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
    return rc;
}

VEXO_API i32 vx_unsubscribe_event(const char *name, const char *desc, event_cb cb)
{
    const i32 rc = check_subscription(name, desc);
    if (rc != OPRT_OK) {
        return rc;
    }
    event_node_s *ev = nullptr;
    event_subscriber_s *waiting = nullptr;
    {
        vexo::MutexGuard guard(g_event_manager.mutex);
        ev = _event_node_get(name);
        if (ev == nullptr) {
            waiting = _event_node_del_free_subscribe(name, desc, cb);
        }
    }
    Free(waiting);
    if (ev != nullptr) {
        _event_node_del_subscribe(ev, desc, cb);
    }
    return OPRT_OK;
}

}  // extern "C"
