// Publish/subscribe over the simple message queue: subscriptions are sent
// by a check pass on the system timer until the master accepted them,
// publications go out by the cluster state, pushes reach the newest
// subscription of their topic.
//
// The state, its mutex, the services and the timer are made once and never
// released, even after a failed start: the queue keeps the registered
// services, and a push or a delivery arriving then must find live state.
#include "lan_pub_sub_mq.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lan_cluster.h"
#include "lan_simple_mq.h"
#include "sys_timer.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

// Publish handle: it carries its own copy of the topic, so publishing needs no lookup and no
// mutex. The list in the state keeps it, and nothing here frees it, so a caller may hold on to the
// pointer but must not release it.
struct lan_pub_node_s {
    lan_pub_node_s *next;
    char topic[36];
};

namespace
{

// Each addition starts this wait again, so subscriptions added less than 3 seconds apart are sent
// together by one check pass.
constexpr u32 kFirstCheckMs = 3000;
constexpr u32 kCheckBaseMs = 20000;
constexpr u32 kCheckStepMs = 10000;
constexpr u16 kCheckSteps = 5;
constexpr u32 kCheckHourlyMs = 3600000;

// An entry goes from SUB_TODO through SUB_QUEUED to SUB_DONE. A cluster change to a state other
// than master sets it back to SUB_TODO; on a master it becomes SUB_DONE without being sent.
enum : u8 { SUB_TODO = 0, SUB_QUEUED = 1, SUB_DONE = 2 };

struct lan_sub_node_s {
    lan_sub_node_s *next;
    char topic[36];
    lan_sub_handler handler;
    void *user_data;
    // Nonzero drops pushes whose src_id is this node's own id, so that a node does not hear its
    // own publications.
    u32 omit_own;
    // One of the SUB_ values, changed under the state mutex once the entry is listed.
    u8 state;
};

struct lan_pub_sub_mag_s {
    lan_sub_node_s *sub_head;
    u16 sub_num;
    // Entries still to be accepted, counted afresh by each check pass in the joined state. An
    // acceptance arriving in between does not lower it.
    u16 undo_num;
    lan_pub_node_s *pub_head;
    u16 pub_num;
    // The two local callbacks are atomics because they are registered and read without the mutex.
    std::atomic<i32 (*)(const char *)> sub_local_cb;
    std::atomic<i32 (*)(const char *, const char *)> pub_local_cb;
    timer_id check_timer;
    // Check passes in a row that found open entries; it picks the next wait. An addition on a node
    // that is not master, or a change to a state other than master, sets it back to 0.
    u16 check_passes;
    lan_smp_mq_send_node_s *pub_svc;
    lan_smp_mq_send_node_s *sub_svc;
    bool push_added;
    bool cb_registered;
    // State from the previous cluster callback, needed to tell becoming master from being told
    // again that this node is master.
    u8 last_state;
    mutex_handle mutex;
};

std::atomic<lan_pub_sub_mag_s *> lan_pub_sub_mag{nullptr};
std::atomic<bool> s_started{false};

// Gives null until every start step is done, so adding and publishing are refused before that. The
// callbacks load lan_pub_sub_mag directly, because they can already run while the start is going
// on.
lan_pub_sub_mag_s *started_mag()
{
    return s_started.load() ? lan_pub_sub_mag.load() : nullptr;
}

// Cuts a topic longer than LAN_PUB_SUB_TOPIC_MAX and always writes the terminator. Topics that
// differ only after the cut become equal.
void copy_topic(char dst[36], const char *src)
{
    const size_t n = strnlen(src, LAN_PUB_SUB_TOPIC_MAX);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

char *alloc_text(size_t n)
{
    auto *p = static_cast<char *>(Malloc(u32(n)));
    if (p != nullptr) {
        memset(p, 0, n);
    }
    return p;
}

// Called with the state mutex held.
void rearm_locked(lan_pub_sub_mag_s *m, u32 ms)
{
    // A check pass may have left a wait of up to an hour; stopping it first lets the new, shorter
    // delay count from now.
    sys_stop_timer(m->check_timer);
    const i32 rc = sys_start_timer(m->check_timer, ms, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("sys_start_timer error %d", rc);
    }
}

// Result of one sent subscription, with arg being the list entry handed to lan_simple_mq_send. A
// result other than 0 leaves the entry as it is, so the next check pass sends it again. Entries
// are not freed, which keeps arg valid however late the answer comes.
void __lan_sub_msg_cb(i32 result, const char *, void *, void *arg)
{
    lan_pub_sub_mag_s *m = lan_pub_sub_mag.load();
    auto *e = static_cast<lan_sub_node_s *>(arg);
    if (m == nullptr || e == nullptr) {
        return;
    }
    {
        // The check pass and the state changes write the same field.
        vexo::MutexGuard g(m->mutex);
        if (result == 0) {
            e->state = SUB_DONE;
        }
    }
    PR_DEBUG("sub topic:%s ret:%d", e->topic, result);
}

// One check pass: sends every entry that is not yet accepted and arms the timer again while there
// are such entries. Outside the joined state it ends without arming; the next cluster change does
// that.
void __tmm_check_sub(timer_id, void *)
{
    lan_pub_sub_mag_s *m = lan_pub_sub_mag.load();
    if (m == nullptr) {
        return;
    }
    PR_DEBUG("try to check sub topic");
    u8 st = 0;
    lan_cluster_get_state(&st, nullptr);
    if (st != LAN_CLUSTER_JOINED) {
        PR_DEBUG("cur st is:%d. not check", int(st));
        return;
    }
    u16 count = 0;
    u16 passes = 0;
    {
        vexo::MutexGuard g(m->mutex);
        for (lan_sub_node_s *e = m->sub_head; e != nullptr; e = e->next) {
            // Only SUB_DONE is skipped: a SUB_QUEUED entry from an earlier pass had no good answer
            // so far and is sent once more.
            if (e->state == SUB_DONE) {
                continue;
            }
            PR_DEBUG("try to sub topic: %s", e->topic);
            e->state = SUB_QUEUED;
            const size_t n = strlen(e->topic) + 64;
            char *text = alloc_text(n);
            if (text != nullptr) {
                const lan_sub_msg_s msg = {e->topic};
                lan_pub_sub_mq_sub_msgToJson(&msg, text, i32(n));
                // The service goes to the master, so the destination may be empty but not null.
                // The text is freed here only when the send is refused. The entry is counted
                // either way, so a failed allocation or send is tried again in the next pass.
                if (lan_simple_mq_send(m->sub_svc, "", text, e) != OPRT_OK) {
                    Free(text);
                }
            }
            ++count;
        }
        m->undo_num = count;
        // A pass with nothing open ends the series, so later additions begin again with the short
        // waits.
        m->check_passes = count != 0 ? u16(m->check_passes + 1) : 0;
        passes = m->check_passes;
    }
    if (count == 0) {
        PR_DEBUG("check sub topic undo_num is 0");
        return;
    }
    // Pass 1 waits 20000 + 10000 * 1 = 30000 ms and pass 5 waits 70000 ms; from pass 6 on it is
    // one hour, which spares a master that does not accept.
    const u32 ms = passes <= kCheckSteps ? kCheckBaseMs + kCheckStepMs * passes : kCheckHourlyMs;
    PR_DEBUG("check sub topic undo_num:%d check:%d time:%d ", int(count), int(passes), int(ms));
    const i32 rc = sys_start_timer(m->check_timer, ms, TIMER_ONCE);
    if (rc != OPRT_OK) {
        PR_ERR("sys_start_timer error %d", rc);
    }
}

// Subscribes at the master running on this same node. Without a registered callback the result is
// -4, which callers treat like a failure of the callback.
i32 __lan_pub_sub_mq_sub_local(lan_pub_sub_mag_s *m, const char *topic)
{
    auto cb = m->sub_local_cb.load();
    return cb != nullptr ? cb(topic) : -4;
}

void __sub_all_local(lan_pub_sub_mag_s *m)
{
    PR_NOTICE("sub all topic at local");
    // The topics are copied under the mutex and the callbacks run after its release, so a callback
    // may call back into this module without blocking on it.
    std::vector<std::string> topics;
    {
        vexo::MutexGuard g(m->mutex);
        topics.reserve(m->sub_num);
        for (lan_sub_node_s *e = m->sub_head; e != nullptr; e = e->next) {
            topics.emplace_back(e->topic);
            e->state = SUB_DONE;
        }
        m->undo_num = 0;
    }
    for (const auto &t : topics) {
        const i32 rc = __lan_pub_sub_mq_sub_local(m, t.c_str());
        if (rc != 0) {
            PR_ERR("__lan_pub_sub_mq_sub_local Error:%d", rc);
            break;
        }
    }
}

// Follows the cluster: any state but master opens all subscriptions again, since a new master does
// not know them, while becoming master subscribes them locally.
void __cluster_state_change(u8 state, const lan_cluster_node_s *)
{
    lan_pub_sub_mag_s *m = lan_pub_sub_mag.load();
    if (m == nullptr) {
        return;
    }
    u8 previous = 0;
    {
        vexo::MutexGuard g(m->mutex);
        previous = m->last_state;
        m->last_state = state;
        // This branch also runs when the same state is reported again, so every such report makes
        // all topics go out anew after the first delay.
        if (state != LAN_CLUSTER_IS_MASTER) {
            for (lan_sub_node_s *e = m->sub_head; e != nullptr; e = e->next) {
                e->state = SUB_TODO;
            }
            m->undo_num = m->sub_num;
            m->check_passes = 0;
            rearm_locked(m, kFirstCheckMs);
            PR_DEBUG("start timer to check sub topic. cur undo_num:%d", int(m->undo_num));
        }
    }
    // Done after the guard has ended, because __sub_all_local takes the same mutex. The comparison
    // with the previous state keeps a repeated master report from subscribing everything twice.
    if (state == LAN_CLUSTER_IS_MASTER && previous != LAN_CLUSTER_IS_MASTER) {
        __sub_all_local(m);
    }
}

// Push handler shared by all topics made with lan_pub_sub_mq_svc_add; user is the topic's handle.
// The content is turned into an object by func_unserail, shown to func_from_remote and then freed.
i32 __lan_topic_push_cb(const char *content, void *user)
{
    auto *svc = static_cast<lan_pub_sub_svc_s *>(user);
    if (svc == nullptr || svc->tag != LAN_PUB_SUB_SVC_TAG) {
        PR_ERR("cb_param %p is invalid ", user);
        return OPRT_INVALID_PARM;
    }
    if (svc->func_unserail == nullptr || svc->func_from_remote == nullptr) {
        PR_ERR("%p. func is invalid ", user);
        return OPRT_INVALID_PARM;
    }
    void *object = nullptr;
    const i32 rc = svc->func_unserail(content, &object);
    if (rc != 0) {
        PR_ERR("func_unserail ret:%d ", rc);
        return rc;
    }
    // A failure here is only logged and the push still counts as handled, unlike a failing
    // func_unserail, whose code goes back to the caller.
    const i32 frc = svc->func_from_remote(object, svc->user_data);
    if (frc != 0) {
        PR_ERR("func_from_remote ret:%d ", frc);
    }
    // Frees the object itself and nothing it points to, so func_unserail has to deliver one block
    // from the memory pool, and func_from_remote must not keep the pointer.
    Free(object);
    return OPRT_OK;
}

// The part of a failed start that is done stays done; a later call goes on
// from the first missing step.
i32 start_steps(lan_pub_sub_mag_s *m)
{
    // The mutex comes first because the callbacks registered by the later steps lock it. Each step
    // tests its own result, so a repeated start does not register a service twice.
    if (m->mutex == nullptr) {
        const i32 rc = vexo_hal_mutex_create_init(&m->mutex);
        if (rc != OPRT_OK) {
            PR_ERR("vexo_hal_mutex_create_init error:%d", rc);
            return rc;
        }
    }
    if (m->sub_svc == nullptr) {
        lan_smp_mq_send_svc_s s = {"LAN_SUBSCRIBE", nullptr, nullptr, __lan_sub_msg_cb, nullptr,
                                   LAN_SMP_MQ_TO_MASTER};
        const i32 rc = lan_simple_mq_add_send_service(&s, &m->sub_svc);
        if (rc != OPRT_OK) {
            PR_ERR("lan_simple_mq_add_send_service error:%d", rc);
            return rc;
        }
    }
    if (m->pub_svc == nullptr) {
        lan_smp_mq_send_svc_s s = {"LAN_PUBLISH", nullptr, nullptr, nullptr, nullptr, LAN_SMP_MQ_TO_MASTER};
        const i32 rc = lan_simple_mq_add_send_service(&s, &m->pub_svc);
        if (rc != OPRT_OK) {
            PR_ERR("lan_simple_mq_add_send_service error:%d", rc);
            return rc;
        }
    }
    if (!m->push_added) {
        lan_smp_mq_recv_svc_s r = {"LAN_PUSH", LAN_SMP_MQ_ROLE_NODE, lan_pub_sub_mq_push_recv, nullptr};
        const i32 rc = lan_simple_mq_add_recv_service(&r);
        if (rc != OPRT_OK) {
            PR_ERR("lan_simple_mq_add_recv_service error:%d", rc);
            return rc;
        }
        m->push_added = true;
    }
    if (m->check_timer == 0) {
        const i32 rc = sys_add_timer(__tmm_check_sub, nullptr, &m->check_timer);
        if (rc != OPRT_OK) {
            PR_ERR("sys_add_timer error %d", rc);
            return rc;
        }
    }
    // Last on purpose: the state callback locks the mutex and starts the check timer, so both must
    // exist before it can be called.
    if (!m->cb_registered) {
        const i32 rc = lan_cluster_reg_state_cb(__cluster_state_change);
        if (rc != OPRT_OK) {
            PR_ERR("lan_cluster_reg_state_cb error:%d", rc);
            return rc;
        }
        m->cb_registered = true;
    }
    return OPRT_OK;
}

}  // namespace

VEXO_API i32 lan_pub_sub_mq_init(void)
{
    if (s_started.load()) {
        return OPRT_OK;
    }
    lan_pub_sub_mag_s *m = lan_pub_sub_mag.load();
    if (m == nullptr) {
        void *mem = Malloc(sizeof(lan_pub_sub_mag_s));
        if (mem == nullptr) {
            PR_ERR("Malloc Error");
            return OPRT_MALLOC_FAILED;
        }
        memset(mem, 0, sizeof(lan_pub_sub_mag_s));
        m = new (mem) lan_pub_sub_mag_s();
        // Published before the steps run, since a push or a cluster change can come in as soon as
        // its callback is registered and looks for the state here.
        lan_pub_sub_mag.store(m);
    }
    const i32 rc = start_steps(m);
    if (rc != OPRT_OK) {
        PR_ERR("lan_pub_sub_mq_init error:%d ", rc);
        return rc;
    }
    // Set only after all steps succeeded; until then lan_pub_sub_mq_init can be called again to go
    // on.
    s_started.store(true);
    PR_NOTICE("lan_pub_sub_mq_init OK");
    return OPRT_OK;
}

namespace
{

// *added tells whether the entry was listed (a failing local subscribe
// comes after that).
i32 add_subscription(const lan_sub_cfg_s *cfg, bool *added)
{
    *added = false;
    lan_pub_sub_mag_s *m = started_mag();
    if (cfg == nullptr || cfg->handler == nullptr || cfg->topic[0] == '\0' || m == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    auto *e = static_cast<lan_sub_node_s *>(Malloc(sizeof(lan_sub_node_s)));
    if (e == nullptr) {
        PR_ERR("Malloc Error");
        return OPRT_MALLOC_FAILED;
    }
    memset(e, 0, sizeof(*e));
    copy_topic(e->topic, cfg->topic);
    e->handler = cfg->handler;
    e->user_data = cfg->user_data;
    e->omit_own = cfg->omit_own;
    e->state = SUB_TODO;
    u8 st = 0;
    lan_cluster_get_state(&st, nullptr);
    {
        vexo::MutexGuard g(m->mutex);
        // Insertion at the head lets a search from the head meet the newest entry first. If
        // "light" is added twice, both stay listed and the second one gets the pushes.
        e->next = m->sub_head;
        m->sub_head = e;
        ++m->sub_num;
        *added = true;
        // On the master there is no one to send to, so the entry counts as accepted at once and
        // the timer is left alone.
        if (st == LAN_CLUSTER_IS_MASTER) {
            e->state = SUB_DONE;
        } else {
            ++m->undo_num;
            m->check_passes = 0;
            rearm_locked(m, kFirstCheckMs);
        }
    }
    // The callback runs without the mutex. If it fails, its code is returned although the entry
    // stays listed and can receive pushes.
    if (st == LAN_CLUSTER_IS_MASTER) {
        const i32 rc = __lan_pub_sub_mq_sub_local(m, e->topic);
        if (rc != 0) {
            PR_ERR("__lan_pub_sub_mq_sub_local:%d", rc);
            return rc;
        }
    }
    PR_DEBUG("add_sub_service [%s]", e->topic);
    return OPRT_OK;
}

}  // namespace

VEXO_API i32 lan_pub_sub_mq_add_subscribe_service(const lan_sub_cfg_s *cfg)
{
    bool added = false;
    return add_subscription(cfg, &added);
}

// Makes a handle for publishing to a topic; nothing is sent for it. The same topic may be added
// more than once, and each call gives a handle of its own. On failure *out is left untouched.
VEXO_API i32 lan_pub_sub_mq_add_publish_service(const char *topic, lan_pub_node_s **out)
{
    lan_pub_sub_mag_s *m = started_mag();
    if (topic == nullptr || out == nullptr || m == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    auto *p = static_cast<lan_pub_node_s *>(Malloc(sizeof(lan_pub_node_s)));
    if (p == nullptr) {
        PR_ERR("Malloc Error");
        return OPRT_MALLOC_FAILED;
    }
    memset(p, 0, sizeof(*p));
    copy_topic(p->topic, topic);
    {
        vexo::MutexGuard g(m->mutex);
        p->next = m->pub_head;
        m->pub_head = p;
        ++m->pub_num;
    }
    *out = p;
    PR_DEBUG("add_publish_service [%s]", p->topic);
    return OPRT_OK;
}

VEXO_API i32 lan_pub_sub_mq_publish(lan_pub_node_s *handle, const char *content)
{
    lan_pub_sub_mag_s *m = started_mag();
    if (handle == nullptr || content == nullptr || m == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    u8 st = 0;
    lan_cluster_get_state(&st, nullptr);
    // Without a master the message is dropped and not kept for later, yet the caller gets OPRT_OK.
    if (st == LAN_CLUSTER_NO_MASTER) {
        PR_DEBUG("node state is invalid");
        return OPRT_OK;
    }
    i32 rc = OPRT_OK;
    if (st == LAN_CLUSTER_IS_MASTER) {
        auto cb = m->pub_local_cb.load();
        // The master hands the message straight to the local callback, which gets pointers valid
        // only during the call; with no callback the result is -4.
        rc = cb != nullptr ? cb(handle->topic, content) : -4;
    } else {
        // The fixed part of the message is 23 characters plus the terminator, so 64 extra bytes
        // leave room to spare.
        const size_t n = strlen(content) + strlen(handle->topic) + 64;
        char *text = alloc_text(n);
        if (text == nullptr) {
            PR_ERR("Malloc Error");
            return OPRT_MALLOC_FAILED;
        }
        lan_pub_msg_s msg = {handle->topic, const_cast<char *>(content)};
        lan_pub_sub_mq_pub_msgToJson(&msg, text, i32(n));
        rc = lan_simple_mq_send(m->pub_svc, "", text, nullptr);
        // An accepted text belongs to the queue until it is sent; only a refused one is still ours
        // to free.
        if (rc != OPRT_OK) {
            Free(text);
        }
    }
    PR_DEBUG("publish topic[%s], [%s], %d", handle->topic, content, rc);
    return rc;
}

// Needs the state made by lan_pub_sub_mq_init; a callback given earlier is not kept. Null takes
// the callback away again.
VEXO_API void lan_pub_sub_mq_reg_sub_local_cb(i32 (*cb)(const char *topic))
{
    if (lan_pub_sub_mag_s *m = lan_pub_sub_mag.load()) {
        m->sub_local_cb.store(cb);
    }
}

VEXO_API void lan_pub_sub_mq_reg_pub_local_cb(i32 (*cb)(const char *topic, const char *content))
{
    if (lan_pub_sub_mag_s *m = lan_pub_sub_mag.load()) {
        m->pub_local_cb.store(cb);
    }
}

VEXO_API i32 lan_pub_sub_mq_push_recv(const char *, const char *text, void *)
{
    // Taken without asking for a finished start, because the push service is registered before the
    // last start steps. The mutex is the one part needed here.
    lan_pub_sub_mag_s *m = lan_pub_sub_mag.load();
    if (text == nullptr || m == nullptr || m->mutex == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_ERR("vx_cJSON_Parse error:%s", text);
        return -8;
    }
    lan_push_msg_s push = {};
    const i32 rc = lan_pub_sub_mq_push_msgFromJson(root, &push);
    if (rc != OPRT_OK) {
        PR_ERR("lan_pub_sub_mq_push_msgFromJson error:%d", rc);
        cJSON_Delete(root);
        return rc;
    }
    PR_DEBUG("recv push topic:%s content:%s src_id:%s", push.topic, push.content, push.src_id);
    // The handler is copied out under the mutex and called after its release, so it may itself
    // subscribe or publish.
    lan_sub_handler handler = nullptr;
    void *user = nullptr;
    u32 omit_own = 0;
    {
        vexo::MutexGuard g(m->mutex);
        for (lan_sub_node_s *e = m->sub_head; e != nullptr; e = e->next) {
            if (strcmp(e->topic, push.topic) == 0) {
                handler = e->handler;
                user = e->user_data;
                omit_own = e->omit_own;
                break;
            }
        }
    }
    i32 result = OPRT_OK;
    lan_cluster_node_s me = {};
    // A push nobody subscribed to still returns OPRT_OK. With omit_own set, the handler is skipped
    // only if the own node id can be read and equals src_id; if it cannot be read, the push is
    // delivered.
    if (handler == nullptr) {
        PR_WARN("recv push topic. but no cb func");
    } else if (omit_own != 0 && lan_cluster_get_my_node(&me) == OPRT_OK && strcmp(me.id, push.src_id) == 0) {
        PR_DEBUG("my pub topic. so omit");
    } else {
        result = handler(push.content, user);
    }
    // The content is a separate printed copy, but topic and src_id point into the parsed tree, so
    // the tree has to outlive the comparisons above. The handler must copy content it wants to
    // keep.
    cJSON_free(push.content);
    cJSON_Delete(root);
    return result;
}

// Delivers a push text on this node without the network, so the role filter and the dedupe of the
// queue do not apply.
VEXO_API i32 lan_pub_sub_mq_push_local(const char *push_text)
{
    return lan_pub_sub_mq_push_recv("", push_text, nullptr);
}

// Joins a subscription and a publish handle for one topic into a single handle with conversion
// functions. The handle is filled and tagged before it is subscribed, because a push may reach it
// at once.
VEXO_API i32 lan_pub_sub_mq_svc_add(const lan_pub_sub_topic_cfg_s *cfg, lan_pub_sub_svc_s **out)
{
    if (cfg == nullptr || out == nullptr) {
        PR_ERR("param is invalid ");
        return OPRT_INVALID_PARM;
    }
    if (cfg->func_from_remote == nullptr || cfg->func_serail == nullptr || cfg->func_unserail == nullptr) {
        PR_ERR("param func is invalid ");
        return OPRT_INVALID_PARM;
    }
    auto *svc = static_cast<lan_pub_sub_svc_s *>(Malloc(sizeof(lan_pub_sub_svc_s)));
    if (svc == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *svc = {LAN_PUB_SUB_SVC_TAG, cfg->func_serail, cfg->func_unserail, cfg->func_from_remote, cfg->user_data,
            nullptr};
    lan_sub_cfg_s sub = {};
    memcpy(sub.topic, cfg->topic, sizeof(sub.topic));
    sub.topic[sizeof(sub.topic) - 1] = '\0';
    sub.handler = __lan_topic_push_cb;
    sub.user_data = svc;
    sub.omit_own = cfg->omit_own;
    bool added = false;
    i32 rc = add_subscription(&sub, &added);
    // The publish handle is made only after the subscription succeeded; *out is written only when
    // both did.
    if (rc == OPRT_OK) {
        rc = lan_pub_sub_mq_add_publish_service(sub.topic, &svc->pub);
        if (rc != OPRT_OK) {
            PR_ERR("lan_pub_sub_mq_add_publish_service ret:%d ", rc);
        }
    } else {
        PR_ERR("lan_pub_sub_mq_add_subscribe_service ret:%d ", rc);
    }
    if (rc != OPRT_OK) {
        if (!added) {
            Free(svc);
            return rc;
        }
        // The listed subscription points at the handle: it is kept, and
        // without its tag every push to it is refused.
        svc->tag = 0;
        return rc;
    }
    *out = svc;
    PR_DEBUG("add topic:[%s]", sub.topic);
    return OPRT_OK;
}

// Turns the message into text with func_serail and publishes it. As lan_pub_sub_mq_publish reports
// OPRT_OK without a master, success does not prove that the message left the node.
VEXO_API i32 lan_pub_sub_mq_svc_publish(lan_pub_sub_svc_s *svc, void *message)
{
    if (svc == nullptr || svc->tag != LAN_PUB_SUB_SVC_TAG) {
        PR_ERR("param %p is invalid ", static_cast<void *>(svc));
        return OPRT_INVALID_PARM;
    }
    if (svc->func_serail == nullptr) {
        PR_ERR("%p func is invalid ", static_cast<void *>(svc));
        return OPRT_INVALID_PARM;
    }
    char *text = nullptr;
    i32 rc = svc->func_serail(message, &text);
    if (rc != 0) {
        PR_ERR("func_serail ret:%d ", rc);
        return rc;
    }
    rc = lan_pub_sub_mq_publish(svc->pub, text);
    if (rc != 0) {
        PR_ERR("lan_pub_sub_mq_publish ret:%d ", rc);
    } else {
        PR_DEBUG("topic publish:[%s]", svc->pub->topic);
    }
    // The publish call has either copied the text into its own buffer or finished with it, so it
    // can go even while that buffer waits in the queue. func_serail must therefore allocate it
    // from the memory pool.
    Free(text);
    return rc;
}
