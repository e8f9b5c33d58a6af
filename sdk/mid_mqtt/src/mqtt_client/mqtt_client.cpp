// The MQTT session client: one control thread per handle resolves the
// broker, connects (optionally over TLS), logs in, subscribes, receives and
// reconnects with back-off; "cmmod" runs the keep-alive, "sys_timer" the
// response time-out and the QoS-1 check.
//
// Lifetime: the handle is shared by its owner and its control thread (a
// count of two). Quit drops the owner's share after the thread has left its
// loop; the thread drops its own on the way out; the last one frees. Timer
// callbacks reach a handle only through the registry of live handles and
// hold it busy while they run, so a release waits for them and a late
// expiry finds nothing.
//
// Sockets: only the control thread closes the socket and frees the TLS
// connection. A close from another thread shuts the socket down, which ends
// the control thread's blocking read; that thread then tears down.
//
// Lock order: ack_mutex, then mutex, then sock_mutex.
#include <string.h>

#include <atomic>
#include <new>

#include "lazy_mutex.h"
#include "log_seq.h"
#include "mem_pool.h"
#include "mqtt_codec.h"
#include "mqtt_session_internal.h"
#include "settings.h"
#include "time_queue_internal.h"
#include "uni_base.h"
#include "uni_dns_cache.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

// An asynchronous QoS-1 publish waiting for a free in-flight slot: its
// topic (NUL-terminated) and payload follow the record.
struct mqtt_queued_pub_s {
    mqtt_queued_pub_s *next;
    mqtt_pub_result_cb cb;
    void *context;
    u32 timeout;
    u32 topic_len;
    u32 len;
    char bytes[1];
};

// Locks: see mqtt_hand_s. The atomics need none; the members marked below
// are ack_mutex's or the control thread's.
struct mqtt_hand_priv_s {
    std::atomic<i32> refs{1};
    std::atomic<bool> quit{false};
    std::atomic<i32> busy{0};  // timer callbacks running on the handle
    sem_handle exit_sem = nullptr;
    mqtt_hand_priv_s *next = nullptr;  // registry link
    mqtt_hand_s *hand = nullptr;
    u8 topic_idx = 0;
    u16 last_sub_id = 0;
    // Under ack_mutex: slots whose PUBLISH is being written (the time-out
    // and reset passes leave them to their writer), and the send queue.
    u8 writing_map = 0;
    mqtt_queued_pub_s *q_head = nullptr;
    mqtt_queued_pub_s *q_tail = nullptr;
    u32 q_cnt = 0;
    bool draining = false;
    // Control thread: the addresses stored with the hosts, used when a
    // name does not resolve, and the resolution failures in a row.
    char **stored = nullptr;
    u8 stored_cnt = 0;
    u32 resolve_failures = 0;
};

namespace
{

using vexo::MutexGuard;
using namespace vexo::mqtt;

constexpr u32 kRespTimeoutMs = 42000;
constexpr u32 kAckCheckMs = 500;
constexpr u32 kDefaultPubTimeoutS = 3;
constexpr u16 kLocalPortBase = 40000;
constexpr u32 kLocalPortRange = 1000;
constexpr u32 kLocalPortTries = 8;
constexpr u32 kSendTimeoutMs = 3000;
constexpr i32 kTlsHandshakeS = 10;
constexpr u32 kSleepSliceMs = 100;
constexpr u32 kDefaultMaxInbound = 1048576;

// ---- shared-field access: several threads read what one writes ------------

template <typename T>
T ld(const T &field)
{
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <typename T, typename V>
void st(T &field, V value)
{
    __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELEASE);
}

// A quit request stays in force whatever state a transition names.
void set_stat(mqtt_hand_s *h, u32 stat)
{
    if (h->priv->quit.load() && stat != MQTT_STAT_QUIT_FINISH) {
        stat = MQTT_STAT_QUIT;
    }
    st(h->stat, stat);
}

// ---- registry of live handles ----------------------------------------------

std::atomic<mutex_handle> g_registry_lock{nullptr};
mqtt_hand_priv_s *g_registry = nullptr;

void registry_add(mqtt_hand_priv_s *p)
{
    MutexGuard guard(vexo::lazy_mutex(g_registry_lock));
    p->next = g_registry;
    g_registry = p;
}

void registry_remove(mqtt_hand_priv_s *p)
{
    MutexGuard guard(vexo::lazy_mutex(g_registry_lock));
    for (mqtt_hand_priv_s **pp = &g_registry; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == p) {
            *pp = p->next;
            return;
        }
    }
}

// Holds a live handle busy for one timer callback; empty when it is gone.
class BusyRef
{
   public:
    explicit BusyRef(mqtt_hand_s *h)
    {
        MutexGuard guard(vexo::lazy_mutex(g_registry_lock));
        for (mqtt_hand_priv_s *p = g_registry; p != nullptr; p = p->next) {
            if (p->hand == h) {
                p->busy.fetch_add(1);
                priv_ = p;
                return;
            }
        }
    }
    ~BusyRef()
    {
        if (priv_ != nullptr) {
            priv_->busy.fetch_sub(1);
        }
    }
    BusyRef(const BusyRef &) = delete;
    BusyRef &operator=(const BusyRef &) = delete;
    explicit operator bool() const { return priv_ != nullptr; }

   private:
    mqtt_hand_priv_s *priv_ = nullptr;
};

// ---- small helpers --------------------------------------------------------------

// An error item of the sequence "mqtt"; kinds are the integer item types.
void __mqtt_log_seq_err(u8 item, i32 value, u8 kind)
{
    if (kind > LOG_SEQ_TYPE_TIME) {
        return;
    }
    (void)log_seq_insert_error_log("mqtt", item, kind, log_seq_int(value));
}

// The handle whose control thread this is. The thread's record itself is
// freed once the thread ends, so it is never asked.
thread_local mqtt_hand_s *t_control_hand = nullptr;

bool on_control_thread(mqtt_hand_s *h)
{
    return t_control_hand == h;
}

// Sleeps in slices so that a quit ends the wait early.
void mq_sleep(mqtt_hand_s *h, u32 ms)
{
    while (ms > 0 && !h->priv->quit.load()) {
        const u32 slice = ms < kSleepSliceMs ? ms : kSleepSliceMs;
        vexo_hal_system_sleep(slice);
        ms -= slice;
    }
}

u32 uptime_s()
{
    u32 s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

char *dup_text(const char *text)
{
    const size_t n = strlen(text);
    auto *copy = static_cast<char *>(Malloc(static_cast<u32>(n + 1)));
    if (copy != nullptr) {
        memcpy(copy, text, n + 1);
    }
    return copy;
}

void free_table(char **table, u8 cnt)
{
    if (table == nullptr) {
        return;
    }
    for (u8 i = 0; i < cnt; ++i) {
        Free(table[i]);
    }
    Free(table);
}

// Copies a host table; an entry "host:port" is cut at ':' and its number
// becomes *port (the last such entry wins). false when memory runs out.
bool copy_hosts(const char **src, u8 cnt, char ***out, u16 *port, const char *what)
{
    auto **table = static_cast<char **>(Calloc(cnt, sizeof(char *)));
    if (table == nullptr) {
        return false;
    }
    for (u8 i = 0; i < cnt; ++i) {
        table[i] = dup_text(src[i] != nullptr ? src[i] : "");
        if (table[i] == nullptr) {
            free_table(table, i);
            return false;
        }
        char *colon = strchr(table[i], ':');
        if (colon == nullptr) {
            continue;
        }
        PR_DEBUG("%s<%d> %s HAVE PORT", what, i, table[i]);
        *colon = '\0';
        u32 value = 0;
        const char *p = colon + 1;
        for (; *p >= '0' && *p <= '9' && value <= 65535; ++p) {
            value = value * 10 + static_cast<u32>(*p - '0');
        }
        if (*p == '\0' && value > 0 && value <= 65535) {
            *port = static_cast<u16>(value);
            PR_DEBUG("PARSE %s:%d", table[i], value);
        } else {
            PR_ERR("%s<%d> bad port ignored", what, i);
        }
    }
    *out = table;
    return true;
}

// ---- raw input and output ------------------------------------------------------

i32 __mq_send_raw(mqtt_hand_s *h, const u8 *buf, u32 len)
{
    if (ld(h->send_ctx) == nullptr) {
        PR_ERR("err");
        return -1;
    }
    const i32 fd = ld(h->fd);
    u32 done = 0;
    while (done < len) {
        const i32 n = vexo_hal_net_send(fd, buf + done, len - done);
        if (n <= 0) {
            return done > 0 ? static_cast<i32>(done) : -1;
        }
        done += static_cast<u32>(n);
    }
    return static_cast<i32>(done);
}

i32 __mq_send(void *ctx, const void *buf, u32 len)
{
    if (ctx == nullptr) {
        PR_ERR("err");
        return -1;
    }
    auto *h = static_cast<mqtt_hand_s *>(ctx);
    MutexGuard guard(h->sock_mutex);
    if (ld(h->can_send) != 1) {
        PR_ERR("mq cannot send!");
        return -1;
    }
    if (h->tls != nullptr) {
        return vexo_tls_write(h->tls, static_cast<const u8 *>(buf), len);
    }
    return __mq_send_raw(h, static_cast<const u8 *>(buf), len);
}

i32 __mq_recv_raw(mqtt_hand_s *h, u8 *buf, u32 len)
{
    for (;;) {
        if (ld(h->send_ctx) == nullptr) {
            return -2;
        }
        const i32 n = vexo_hal_net_recv(ld(h->fd), buf, len);
        if (n >= 0) {
            return n;
        }
        const i32 err = vexo_hal_net_get_errno();
        PR_ERR("net_recv err:%d errno:%d", n, err);
        if (err != UNW_EWOULDBLOCK && err != UNW_EAGAIN && err != UNW_EINTR) {
            return -1;
        }
        vexo_hal_system_sleep(10);
    }
}

int __vexo_tls_send_cb(void *ctx, const unsigned char *buf, size_t len)
{
    return __mq_send_raw(static_cast<mqtt_hand_s *>(ctx), buf, static_cast<u32>(len));
}

int __vexo_tls_recv_cb(void *ctx, unsigned char *buf, size_t len)
{
    const i32 n = __mq_recv_raw(static_cast<mqtt_hand_s *>(ctx), buf, static_cast<u32>(len));
    return n > 0 ? n : 0;
}

// Only the control thread reads, so only it uses the TLS connection here.
i32 __mq_recv(mqtt_hand_s *h, u8 *buf, u32 len)
{
    if (h->tls != nullptr) {
        const i32 n = vexo_tls_read(h->tls, buf, static_cast<i32>(len));
        return n < 0 ? -1 : n;
    }
    return __mq_recv_raw(h, buf, len);
}

// ---- QoS-1 table and send queue ---------------------------------------------------
//
// One outcome per publish: a call that fails never runs its callback; a call
// that succeeds runs it exactly once (acknowledgement, time-out, connection
// loss, quit, or the failed write of a queued message). A slot being written
// belongs to its writer: only a PUBACK (which proves the bytes went out) may
// complete it meanwhile, and the writer then reports success.

constexpr u32 kDefaultSendQueue = 64;

u32 send_queue_cap()
{
    const i64 v = vexo::settings::num(vexo::settings::Key::MqttSendQueue);
    return v >= 0 && v <= 65535 ? static_cast<u32>(v) : kDefaultSendQueue;
}

// Empties slot i and tells its publisher; ack_mutex held.
void complete_slot(mqtt_hand_s *h, u32 i, i32 result)
{
    vexo::assert_held(h->ack_mutex);
    mqtt_inflight_s slot = h->inflight[i];
    h->inflight_map = static_cast<u8>(h->inflight_map & ~(1U << i));
    memset(&h->inflight[i], 0, sizeof(h->inflight[i]));
    if (slot.cb != nullptr) {
        slot.cb(result, slot.context);
    }
}

bool slot_writing(const mqtt_hand_s *h, u32 i)
{
    return (h->priv->writing_map & (1U << i)) != 0;
}

// A slot neither in flight nor being written; -1 when all are taken.
i32 free_slot(const mqtt_hand_s *h)
{
    const u32 used = h->inflight_map | h->priv->writing_map;
    for (u32 i = 0; i < MQTT_INFLIGHT_CNT; ++i) {
        if ((used & (1U << i)) == 0) {
            return static_cast<i32>(i);
        }
    }
    return -1;
}

// Takes slot i for a publish about to be written; ack_mutex held.
u16 reserve_slot(mqtt_hand_s *h, i32 i, mqtt_pub_result_cb cb, void *context, u32 timeout_s)
{
    vexo::assert_held(h->ack_mutex);
    u16 id = 0;
    mqtt_get_qos_msg_id(h, 1, &id);
    mqtt_inflight_s &s = h->inflight[i];
    s.msg_id = id;
    s.cb = cb;
    s.context = context;
    s.send_time = uptime_s();
    s.timeout = timeout_s == 0 ? kDefaultPubTimeoutS : timeout_s;
    h->inflight_map = static_cast<u8>(h->inflight_map | (1U << i));
    h->priv->writing_map = static_cast<u8>(h->priv->writing_map | (1U << i));
    return id;
}

// Ends the write of slot i (write_rc 1 on success) and gives the call's
// result. A queued message's caller already has its 0, so its failed write
// is told through its callback.
i32 finish_write(mqtt_hand_s *h, i32 i, i32 write_rc, bool queued)
{
    MutexGuard guard(h->ack_mutex);
    mqtt_hand_priv_s *p = h->priv;
    p->writing_map = static_cast<u8>(p->writing_map & ~(1U << i));
    if ((h->inflight_map & (1U << i)) == 0) {
        return OPRT_OK;  // acknowledged while being written: its callback ran
    }
    if (write_rc == 1) {
        if (p->quit.load()) {
            complete_slot(h, static_cast<u32>(i), OPRT_MQTT_ACK_TIMEOUT);  // the quit pass skipped it
        }
        return OPRT_OK;
    }
    if (queued) {
        complete_slot(h, static_cast<u32>(i), write_rc);
        return OPRT_OK;
    }
    h->inflight_map = static_cast<u8>(h->inflight_map & ~(1U << i));
    memset(&h->inflight[i], 0, sizeof(h->inflight[i]));
    return write_rc;
}

i32 write_publish(mqtt_hand_s *h, const char *topic, const u8 *data, u32 len, u16 id)
{
    return mqtt_pub_msg_with_qos(h, topic, data, len, 0, 1, id);
}

// Sends queued messages while slots are free, in their order: one thread
// drains at a time, the others leave the work to it.
void drain_queue(mqtt_hand_s *h)
{
    mqtt_hand_priv_s *p = h->priv;
    if (p == nullptr) {
        return;  // a bare codec handle (fuzzing): no queue
    }
    bool mine = false;
    for (;;) {
        mqtt_queued_pub_s *m = nullptr;
        i32 slot = -1;
        u16 id = 0;
        {
            MutexGuard guard(h->ack_mutex);
            if (!mine) {
                if (p->draining || p->q_head == nullptr) {
                    return;
                }
                p->draining = true;
                mine = true;
            }
            slot = p->q_head != nullptr && !p->quit.load() ? free_slot(h) : -1;
            if (slot < 0) {
                p->draining = false;
                return;
            }
            m = p->q_head;
            p->q_head = m->next;
            if (p->q_head == nullptr) {
                p->q_tail = nullptr;
            }
            --p->q_cnt;
            id = reserve_slot(h, slot, m->cb, m->context, m->timeout);
        }
        const i32 rc =
            write_publish(h, m->bytes, reinterpret_cast<const u8 *>(m->bytes + m->topic_len + 1), m->len, id);
        finish_write(h, slot, rc, true);
        Free(m);
    }
}

// Completes every queued message with result; ack_mutex held.
void flush_queue(mqtt_hand_s *h, i32 result)
{
    vexo::assert_held(h->ack_mutex);
    mqtt_hand_priv_s *p = h->priv;
    while (p->q_head != nullptr) {
        mqtt_queued_pub_s *m = p->q_head;
        p->q_head = m->next;
        --p->q_cnt;
        if (m->cb != nullptr) {
            m->cb(result, m->context);
        }
        Free(m);
    }
    p->q_tail = nullptr;
}

// Appends a copy of the message; ack_mutex held. false without memory.
bool enqueue(mqtt_hand_s *h, const char *topic, const u8 *data, u32 len, u32 timeout_s, mqtt_pub_result_cb cb,
             void *context)
{
    vexo::assert_held(h->ack_mutex);
    const u32 topic_len = static_cast<u32>(strlen(topic));
    auto *m = static_cast<mqtt_queued_pub_s *>(Malloc(sizeof(mqtt_queued_pub_s) + topic_len + len));
    if (m == nullptr) {
        return false;
    }
    m->next = nullptr;
    m->cb = cb;
    m->context = context;
    m->timeout = timeout_s;
    m->topic_len = topic_len;
    m->len = len;
    memcpy(m->bytes, topic, topic_len + 1);
    memcpy(m->bytes + topic_len + 1, data, len);
    mqtt_hand_priv_s *p = h->priv;
    if (p->q_tail != nullptr) {
        p->q_tail->next = m;
    } else {
        p->q_head = m;
    }
    p->q_tail = m;
    ++p->q_cnt;
    return true;
}

// Connection lost or session ending: what waits for an acknowledgement, and
// what waits behind it, gets the time-out error. Slots being written are
// their writers' to finish.
void __mq_reset_use_table(mqtt_hand_s *h)
{
    MutexGuard guard(h->ack_mutex);
    for (u32 i = 0; i < MQTT_INFLIGHT_CNT; ++i) {
        if ((h->inflight_map & (1U << i)) != 0 && !slot_writing(h, i)) {
            complete_slot(h, i, OPRT_MQTT_ACK_TIMEOUT);
        }
    }
    flush_queue(h, OPRT_MQTT_ACK_TIMEOUT);
}

void __pub_ack_proc(mqtt_hand_s *h, u16 msg_id)
{
    {
        MutexGuard guard(h->ack_mutex);
        for (u32 i = 0; i < MQTT_INFLIGHT_CNT; ++i) {
            if ((h->inflight_map & (1U << i)) != 0 && h->inflight[i].msg_id == msg_id) {
                complete_slot(h, i, OPRT_OK);
                h->ack_timeout_cnt = 0;
                break;
            }
        }
    }
    drain_queue(h);
}

void __mq_close(mqtt_hand_s *h);

void __pub_ack_timeout_proc(mqtt_hand_s *h)
{
    {
        MutexGuard guard(h->ack_mutex);
        const u32 now = uptime_s();
        for (u32 i = 0; i < MQTT_INFLIGHT_CNT; ++i) {
            if ((h->inflight_map & (1U << i)) == 0 || slot_writing(h, i) ||
                now - h->inflight[i].send_time < h->inflight[i].timeout) {
                continue;
            }
            ++h->ack_timeout_cnt;
            PR_ERR("qos1 package timeout, cnt:%u", h->ack_timeout_cnt);
            complete_slot(h, i, OPRT_MQTT_ACK_TIMEOUT);
            if (h->ack_timeout_cnt < 3) {
                for (u32 j = 0; j < MQTT_INFLIGHT_CNT; ++j) {
                    if ((h->inflight_map & (1U << j)) != 0 && h->inflight[j].send_time < now) {
                        PR_DEBUG("reset mid %u", h->inflight[j].msg_id);
                        h->inflight[j].send_time = now;
                    }
                }
            } else {
                h->ack_timeout_cnt = 0;
                PR_ERR("cnt>3, mq close");
                __mqtt_log_seq_err(42, static_cast<i32>(uni_time_get_posix()), 3);
                __mq_close(h);
            }
            break;
        }
    }
    drain_queue(h);
}

// ---- timers ------------------------------------------------------------------------

void start_alive(mqtt_hand_s *h)
{
    cmmod_start_tm_msg(h->alive_tm, static_cast<u32>(h->alive) * 1000, 0);
}

void __alive_tm_msg_cb(tm_msg_s *tm)
{
    auto *h = static_cast<mqtt_hand_s *>(tm->data);
    BusyRef ref(h);
    if (!ref) {
        return;
    }
    PR_DEBUG("mqtt_ping -->>");
    sys_start_timer(h->resp_tm, kRespTimeoutMs, 0);
    if (mqtt_ping(h) != 1) {
        const i32 err = vexo_hal_net_get_errno();
        PR_ERR("mqtt_ping err:%d", err);
        __mqtt_log_seq_err(60, err, 1);
        if (err != UNW_ENOMEM) {
            sys_stop_timer(h->resp_tm);
            __mq_close(h);
        }
    }
    PR_DEBUG("mqtt_ping <<--");
}

void __resp_tm_cb(timer_id, void *arg)
{
    auto *h = static_cast<mqtt_hand_s *>(arg);
    BusyRef ref(h);
    if (!ref) {
        return;
    }
    __mqtt_log_seq_err(61, static_cast<i32>(uni_time_get_posix()), 3);
    PR_ERR("respond timeout -->>");
    {
        MutexGuard guard(h->mutex);
        ++h->hb_lost_cnt;
    }
    __mq_close(h);
    PR_ERR("respond timeout <<--");
}

void __pact_tm_cb(timer_id, void *arg)
{
    auto *h = static_cast<mqtt_hand_s *>(arg);
    BusyRef ref(h);
    if (ref) {
        __pub_ack_timeout_proc(h);
    }
}

// ---- connection set-up and teardown ---------------------------------------------

// Closes the socket and frees the TLS connection; control thread only.
// Nobody may write once the descriptor is closed (its number is soon
// another connection's), so the session is marked unable to send and the
// socket shut down under the socket lock first, and the close comes last.
void teardown_socket(mqtt_hand_s *h)
{
    i32 fd = -1;
    tls_conn_s *tls = nullptr;
    {
        MutexGuard guard(h->sock_mutex);
        st(h->can_send, 0);
        fd = ld(h->fd);
        if (fd >= 0) {
            vexo_hal_net_shutdown(fd, 2);
        }
        tls = h->tls;
        h->tls = nullptr;
        st(h->send_ctx, nullptr);
        st(h->fd, -1);
        st(h->local_ip, 0);
    }
    if (tls != nullptr) {
        vexo_tls_disconnect(tls);
    }
    if (fd >= 0) {
        vexo_hal_net_close(fd);
    }
}

void __mq_close(mqtt_hand_s *h)
{
    PR_DEBUG("close mqtt -->>");
    bool was_connected = false;
    {
        MutexGuard guard(h->mutex);
        st(h->conn_stat, 0);
        const bool own = on_control_thread(h);
        if (own) {
            h->rx_len = 0;
            h->rx_off = 0;
        }
        const u32 stat = ld(h->stat);
        const i32 fd = ld(h->fd);
        if (fd >= 0) {
            if (own || ld(h->can_send) == 1) {
                PR_DEBUG("shutdown fd enabled");
                if (own) {
                    teardown_socket(h);
                } else {
                    // Wakes the control thread's read; it tears down itself.
                    MutexGuard sock(h->sock_mutex);
                    st(h->can_send, 0);
                    vexo_hal_net_shutdown(fd, 2);
                }
                cmmod_stop_tm_msg(h->alive_tm);
                was_connected = stat == MQTT_STAT_CONNECTED;
                set_stat(h, stat == MQTT_STAT_QUIT ? MQTT_STAT_QUIT : MQTT_STAT_SOCK_CONN);
            }
        } else if (stat != MQTT_STAT_QUIT) {
            set_stat(h, MQTT_STAT_RESOLVE);
        }
        if (ld(h->wakeup) == 1) {
            PR_DEBUG("Disable MQTT Over TLS");
            st(h->tls_on, 0);
            h->cur_hosts = h->wakeup_hosts;
            h->cur_cnt = h->wakeup_cnt;
            h->cur_port = h->wakeup_port;
            h->host_pos = 0;
            set_stat(h, ld(h->stat) == MQTT_STAT_QUIT ? MQTT_STAT_QUIT : MQTT_STAT_RESOLVE);
        }
    }
    if (was_connected && h->disconn_cb != nullptr) {
        h->disconn_cb();
    }
    PR_DEBUG("close mqtt <<--");
}

void __mq_pre_conn(mqtt_hand_s *h)
{
    u8 lost = 0;
    {
        MutexGuard guard(h->mutex);
        lost = h->hb_lost_cnt;
        h->hb_lost_cnt = 0;
    }
    if (lost != 0) {
        const u32 ms = 1000 + vexo_hal_get_random_data(10000);
        PR_NOTICE("mqtt re-connect by heart beat lost, sleeptime:%u ms", ms);
        mq_sleep(h, ms);
    }
}

// A blocking TCP socket bound to a random local port and connected to the
// broker. A port still taken (in use, or its last connection to this broker
// in TIME_WAIT) costs no back-off: another one is tried at once.
i32 open_broker_socket(mqtt_hand_s *h, i32 *out)
{
    for (u32 attempt = 1;; ++attempt) {
        const i32 fd = vexo_hal_net_socket_create(PROTOCOL_TCP);
        if (fd < 0) {
            return OPRT_MQTT_SOCKET_FAILED;
        }
        i32 rc = OPRT_OK;
        if (vexo_hal_net_set_reuse(fd) != 0 || vexo_hal_net_disable_nagle(fd) != 0 ||
            vexo_hal_net_set_keepalive(fd, true, 102, 5, 1) != 0) {
            rc = OPRT_MQTT_SOCKET_OPTION_FAILED;
        } else if (vexo_hal_net_set_block(fd, true) != 0) {
            rc = -12;
        }
        i32 err = 0;
        if (rc == OPRT_OK) {
            const u16 local = static_cast<u16>(kLocalPortBase + vexo_hal_get_random_data(kLocalPortRange));
            if (vexo_hal_net_bind(fd, 0, local) < 0) {
                err = vexo_hal_net_get_errno();
                rc = OPRT_MQTT_BIND_FAILED;
            } else {
                vexo_hal_net_set_timeout(fd, static_cast<i32>(kSendTimeoutMs), TRANS_SEND);
                if (vexo_hal_net_connect(fd, h->server_ip, h->cur_port) < 0) {
                    err = vexo_hal_net_get_errno();
                    rc = OPRT_MQTT_CONNECT_FAILED;
                }
            }
        }
        if (rc == OPRT_OK) {
            *out = fd;
            return OPRT_OK;
        }
        vexo_hal_net_close(fd);
        const bool port_taken = err == UNW_EADDRINUSE || err == UNW_EADDRNOTAVAIL;
        if (!port_taken || attempt >= kLocalPortTries) {
            return rc;
        }
        PR_DEBUG("local port taken, another one");
    }
}

i32 __mq_client_sock_conn(mqtt_hand_s *h)
{
    MutexGuard guard(h->mutex);
    st(h->send_ctx, nullptr);
    PR_DEBUG("serverIP %u port:%d", h->server_ip, h->cur_port);
    i32 fd = -1;
    const i32 open_rc = open_broker_socket(h, &fd);
    if (open_rc != OPRT_OK) {
        st(h->fd, -1);
        return open_rc;
    }
    st(h->fd, fd);
    st(h->send_ctx, h);
    if (ld(h->tls_on) != 0) {
        const char *host = h->cur_hosts[h->host_pos];
        PR_DEBUG("mqtt over TLS is enabled. Host:%s Port:%d", host, h->cur_port);
        tls_conn_s *tls = nullptr;
        const i32 rc = vexo_tls_connect(&tls, host, h->cur_port, 1, h, __vexo_tls_send_cb, __vexo_tls_recv_cb,
                                        fd, kTlsHandshakeS);
        if (rc != OPRT_OK) {
            PR_ERR("vexo_tls_connect err:%d", rc);
            if (tls != nullptr) {
                vexo_tls_disconnect(tls);
            }
            st(h->fd, -1);
            st(h->send_ctx, nullptr);
            vexo_hal_net_close(fd);
            return OPRT_MQTT_TLS_FAILED;
        }
        MutexGuard sock(h->sock_mutex);
        h->tls = tls;
    }
    MutexGuard sock(h->sock_mutex);
    st(h->can_send, 1);
    unw_ip_addr ip = 0;
    if (vexo_hal_net_get_socket_ip(fd, &ip) == 0) {
        st(h->local_ip, ip);
    }
    return OPRT_OK;
}

// ---- receiving ---------------------------------------------------------------------

// Moves unparsed bytes to the front and appends one read.
i32 mq_fill(mqtt_hand_s *h)
{
    if (h->rx_off > 0) {
        const u16 left = static_cast<u16>(h->rx_len - h->rx_off);
        memmove(h->rx_buf, h->rx_buf + h->rx_off, left);
        h->rx_len = left;
        h->rx_off = 0;
    }
    const i32 n = __mq_recv(h, h->rx_buf + h->rx_len, MQTT_RX_BUF_LEN - h->rx_len);
    if (n <= 0) {
        PR_ERR("mq_recv err:%d len:%d", n, h->rx_len);
        __mqtt_log_seq_err(50, n, 1);
        return n == 0 ? -1 : n;
    }
    h->rx_len = static_cast<u16>(h->rx_len + n);
    return OPRT_OK;
}

void empty_rx(mqtt_hand_s *h)
{
    h->rx_len = 0;
    h->rx_off = 0;
}

// CONNACK in state 3: the broker's answer to the login.
i32 on_connack(mqtt_hand_s *h, const u8 *pkt)
{
    if (pkt[3] != 0) {
        PR_ERR("mqtt connect resp err:%d", pkt[3]);
        ++h->deny_cnt;
        if (h->conn_deny_cb != nullptr) {
            h->conn_deny_cb(h->deny_cnt);
        }
        return OPRT_MQTT_UNEXPECTED_ACK;
    }
    h->deny_cnt = 0;
    set_stat(h, MQTT_STAT_SUBSCRIBE);
    sys_stop_timer(h->resp_tm);
    return OPRT_OK;
}

// SUBACK in states 5 and 6. The session stands, and "connected" is told,
// once the last topic is acknowledged.
i32 on_suback(mqtt_hand_s *h, const u8 *pkt, u32 total)
{
    u16 id = 0;
    if (parse_ack_id(pkt, total, &id) != Status::Ok) {
        return OPRT_MQTT_PACKET_MALFORMED;
    }
    const bool last = ld(h->stat) == MQTT_STAT_WAIT_SUBACK_LAST;
    if (!last && h->priv != nullptr && id != h->priv->last_sub_id) {
        PR_ERR("msg_id not match:%d %d", id, h->priv->last_sub_id);
        return OPRT_MQTT_SUBACK_ID_MISMATCH;
    }
    sys_stop_timer(h->resp_tm);
    if (!last) {
        set_stat(h, MQTT_STAT_SUBSCRIBE);
        return OPRT_OK;
    }
    set_stat(h, MQTT_STAT_CONNECTED);
    const i32 rc = cmmod_start_tm_msg(h->alive_tm, static_cast<u32>(h->alive) * 1000, 0);
    if (rc != OPRT_OK) {
        PR_ERR("start tm err:%d", rc);
        return OPRT_MQTT_ALIVE_TIMER_FAILED;
    }
    PR_NOTICE("mqtt subscribe success");
    {
        MutexGuard guard(h->mutex);
        st(h->conn_stat, 1);
    }
    if (h->conn_cb != nullptr) {
        h->conn_cb();
    }
    if (IsThisSysTimerRun(h->pub_ack_tm) == 0) {
        sys_start_timer(h->pub_ack_tm, kAckCheckMs, 1);
    }
    return OPRT_OK;
}

bool deliverable_topic(mqtt_hand_s *h, const Publish &pub)
{
    // A booked topic may appear in an empty slot at any time.
    for (char *const &slot : h->topics) {
        const char *topic = ld(slot);
        if (topic != nullptr && topic_matches(topic, pub.topic, pub.topic_len)) {
            return true;
        }
    }
    return false;
}

i32 deliver_publish(mqtt_hand_s *h, u8 *pkt, u32 total)
{
    Publish pub{};
    if (parse_publish(pkt, total, &pub) != Status::Ok) {
        PR_ERR("malformed publish dropped, connection closed");
        return OPRT_MQTT_PACKET_MALFORMED;
    }
    if (pub.qos >= 2) {
        PR_ERR("do't support qos");
        return OPRT_OK;
    }
    if (pub.qos == 1 && mqtt_puback(h, pub.msg_id) != 1) {
        PR_ERR("mqtt pub ack err");
        return OPRT_OK;
    }
    if (pub.topic_len == 0 || pub.payload_len == 0 || !deliverable_topic(h, pub)) {
        return OPRT_OK;
    }
    char *payload = reinterpret_cast<char *>(pub.payload);
    const char saved = payload[pub.payload_len];
    payload[pub.payload_len] = '\0';
    h->recv_cb(payload, static_cast<i32>(pub.payload_len));
    payload[pub.payload_len] = saved;
    return OPRT_OK;
}

// One complete packet, in whatever state the session is; negative ends the
// connection. Messages may arrive while topics are still being subscribed
// (a retained message right after the first SUBACK): they are deliveries
// like any other.
i32 handle_packet(mqtt_hand_s *h, u8 *pkt, u32 total)
{
    const u8 type = pkt[0] >> 4;
    const u32 stat = ld(h->stat);
    const bool wait_suback = stat == MQTT_STAT_WAIT_SUBACK_MORE || stat == MQTT_STAT_WAIT_SUBACK_LAST;
    if (stat == MQTT_STAT_WAIT_CONNACK) {
        if (type != MQTT_MSG_CONNACK || total != 4) {
            PR_ERR("msg_ack_type:%d.", type);
            return OPRT_MQTT_UNEXPECTED_ACK;
        }
        return on_connack(h, pkt);
    }
    switch (type) {
        case MQTT_MSG_PUBLISH:
            return deliver_publish(h, pkt, total);
        case MQTT_MSG_PUBACK: {
            u16 id = 0;
            if (parse_ack_id(pkt, total, &id) != Status::Ok) {
                return OPRT_MQTT_PACKET_MALFORMED;
            }
            __pub_ack_proc(h, id);
            return OPRT_OK;
        }
        case MQTT_MSG_PINGRESP:
            h->fail_cnt /= 4;
            PR_DEBUG("ping respond. update fail_cnt:%u", h->fail_cnt);
            sys_stop_timer(h->resp_tm);
            start_alive(h);
            return OPRT_OK;
        case MQTT_MSG_SUBACK:
            // Outside the subscription phase: a booked topic's answer.
            return wait_suback ? on_suback(h, pkt, total) : OPRT_OK;
        default:
            if (wait_suback) {
                PR_ERR("msg_ack_type:%d.", type);
                return OPRT_MQTT_UNEXPECTED_ACK;
            }
            return OPRT_OK;
    }
}

// Reads the rest of a packet larger than the receive buffer into its own
// buffer of total + 1 bytes; total is within the inbound bound.
i32 read_large(mqtt_hand_s *h, u32 total, u8 **out)
{
    if (ld(h->send_ctx) == nullptr) {
        empty_rx(h);
        return OPRT_MQTT_READ_LARGE_FAILED;  // no socket to read the rest from
    }
    auto *big = static_cast<u8 *>(Malloc(total + 1));
    if (big == nullptr) {
        empty_rx(h);
        return OPRT_MQTT_LARGE_NO_MEMORY;
    }
    u32 have = static_cast<u32>(h->rx_len - h->rx_off);
    memcpy(big, h->rx_buf + h->rx_off, have);
    empty_rx(h);
    while (have < total) {
        const i32 n = __mq_recv(h, big + have, total - have);
        if (n <= 0) {
            Free(big);
            return OPRT_MQTT_READ_LARGE_FAILED;
        }
        have += static_cast<u32>(n);
    }
    *out = big;
    return OPRT_OK;
}

u32 max_inbound()
{
    const i64 v = vexo::settings::num(vexo::settings::Key::MqttMaxInbound);
    return v >= MQTT_RX_BUF_LEN && v <= kMaxRemLen + 5 ? static_cast<u32>(v) : kDefaultMaxInbound;
}

// Handles every complete packet in the buffer in order; a partial one stays
// at the front for the next read to complete.
i32 __mq_conn_recv(mqtt_hand_s *h)
{
    while (h->rx_len > h->rx_off) {
        const u32 avail = static_cast<u32>(h->rx_len - h->rx_off);
        u32 header_len = 0;
        u32 rem = 0;
        const Status s = decode_fixed_header(h->rx_buf + h->rx_off, avail, &header_len, &rem);
        if (s == Status::Incomplete) {
            return OPRT_OK;
        }
        if (s != Status::Ok) {
            empty_rx(h);
            return OPRT_MQTT_PACKET_MALFORMED;
        }
        const u32 total = header_len + rem;
        u8 *big = nullptr;
        if (total > avail) {
            if (total <= MQTT_RX_BUF_LEN) {
                return OPRT_OK;  // the next read completes it in place
            }
            const u32 bound = max_inbound();
            if (total > bound) {
                PR_ERR("mqtt inbound packet of %u bytes exceeds %u, connection closed", total, bound);
                empty_rx(h);
                return OPRT_MQTT_PACKET_TOO_LARGE;
            }
            const i32 rc = read_large(h, total, &big);
            if (rc != OPRT_OK) {
                return rc;
            }
        }
        u8 *pkt = big != nullptr ? big : h->rx_buf + h->rx_off;
        const i32 rc = handle_packet(h, pkt, total);
        Free(big);
        if (rc != OPRT_OK || big != nullptr || (h->priv != nullptr && h->priv->quit.load()) ||
            ld(h->fd) < 0) {
            empty_rx(h);
            return rc;
        }
        h->rx_off = static_cast<u16>(h->rx_off + total);
    }
    empty_rx(h);
    return OPRT_OK;
}

// ---- control loop ---------------------------------------------------------------

// The address stored for the current host, when it has a usable one. Only
// the primary table has stored addresses (wake-up hosts have none).
bool stored_addr(mqtt_hand_s *h, u32 *ip)
{
    mqtt_hand_priv_s *p = h->priv;
    if (h->cur_hosts != h->hosts || p->stored == nullptr || h->host_pos >= p->stored_cnt) {
        return false;
    }
    const char *text = p->stored[h->host_pos];
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    const unw_ip_addr addr = vexo_hal_net_str2addr(text);
    if (addr == 0 || addr == 0xFFFFFFFFU) {
        return false;
    }
    *ip = addr;
    return true;
}

void close_path(mqtt_hand_s *h)
{
    unw_clear_all_dns_cache();
    PR_DEBUG("mqtt close");
    __mq_close(h);
    h->priv->topic_idx = 0;
}

void back_off(mqtt_hand_s *h)
{
    ++h->fail_cnt;
    const u32 ms = backoff_ms(h->fail_cnt, vexo_hal_get_random_data(backoff_draw_bound(h->fail_cnt)));
    PR_NOTICE("mqtt fail_cnt:%u, sleeptime:%u ms", h->fail_cnt, ms);
    mq_sleep(h, ms);
}

// One function per state: each does its state's work and returns false
// when the close path is to follow; the control loop is the one place that
// runs it (close_path), whatever state failed.

bool state_resolve(mqtt_hand_s *h)
{
    mqtt_hand_priv_s *p = h->priv;
    __mq_pre_conn(h);
    for (h->host_pos = 0; h->host_pos < h->cur_cnt; ++h->host_pos) {
        u32 ip = 0;
        if (unw_gethostbyname(h->cur_hosts[h->host_pos], &ip) == OPRT_OK) {
            PR_DEBUG("select mqtt host:%s", h->cur_hosts[h->host_pos]);
            h->server_ip = ip;
            PR_DEBUG("mqtt get serve ip success");
            p->resolve_failures = 0;
            set_stat(h, MQTT_STAT_SOCK_CONN);
            return true;
        }
        PR_ERR("resolve mqtt host Fail:%s", h->cur_hosts[h->host_pos]);
        if (stored_addr(h, &ip)) {
            PR_NOTICE("mqtt host %s reached at its stored address", h->cur_hosts[h->host_pos]);
            h->server_ip = ip;
            set_stat(h, MQTT_STAT_SOCK_CONN);
            return true;
        }
    }
    h->host_pos = 0;
    __mqtt_log_seq_err(10, OPRT_MQTT_NO_BROKER, 1);
    const u32 wait = resolve_wait_ms(++p->resolve_failures);
    PR_NOTICE("mqtt names unresolved, next try in %u ms", wait);
    mq_sleep(h, wait);
    return true;
}

bool state_sock_conn(mqtt_hand_s *h)
{
    __mq_pre_conn(h);
    __mq_reset_use_table(h);
    {
        MutexGuard guard(h->mutex);
        st(h->conn_stat, 0);
    }
    const i32 rc = __mq_client_sock_conn(h);
    if (rc == OPRT_OK) {
        h->retry_cnt = 0;
        PR_DEBUG("mqtt create success, begin to connect");
        set_stat(h, MQTT_STAT_SEND_CONNECT);
        return true;
    }
    const i32 err = vexo_hal_net_get_errno();
    PR_ERR("mqtt connect fail. retry_cnt:%d ret:%d errno:%d", h->retry_cnt, rc, err);
    mq_sleep(h, 1000);
    if (++h->retry_cnt >= 2 || err == UNW_ETIMEDOUT) {
        h->retry_cnt = 0;
        if (!h->priv->quit.load()) {
            unm_lower_dns_cache_priority();
        }
    }
    __mqtt_log_seq_err(20, rc, 1);
    return false;
}

bool state_send_connect(mqtt_hand_s *h)
{
    sys_start_timer(h->resp_tm, kRespTimeoutMs, 0);
    if (h->update_auth_cb != nullptr) {
        h->update_auth_cb();
    }
    i32 rc = OPRT_OK;
    {
        // The login may be replaced meanwhile by mqtt_update_auth.
        MutexGuard guard(h->mutex);
        rc = mqtt_connect(h);
    }
    if (rc != 1) {
        __mqtt_log_seq_err(21, vexo_hal_net_get_errno(), 1);
        PR_ERR("ret:%d.", rc);
        sys_stop_timer(h->resp_tm);
        return false;
    }
    set_stat(h, MQTT_STAT_WAIT_CONNACK);
    return true;
}

// CONNACK or SUBACK awaited: each pass handles whatever complete packets
// are in; the state moves on when the awaited acknowledgement is among them.
bool state_wait_ack(mqtt_hand_s *h)
{
    i32 rc = mq_fill(h);
    if (rc == OPRT_OK) {
        rc = __mq_conn_recv(h);
    }
    if (rc != OPRT_OK) {
        PR_ERR("mq_logic_conn_proc err:%d", rc);
        __mqtt_log_seq_err(51, rc, 1);
        return false;
    }
    return true;
}

bool state_subscribe(mqtt_hand_s *h)
{
    mqtt_hand_priv_s *p = h->priv;
    sys_start_timer(h->resp_tm, kRespTimeoutMs, 0);
    if (p->topic_idx >= MQTT_TOPIC_CNT) {
        PR_DEBUG("topic index out of range");
        set_stat(h, MQTT_STAT_CONNECTED);
        sys_stop_timer(h->resp_tm);
        return true;
    }
    const char *topic = ld(h->topics[p->topic_idx]);
    if (topic == nullptr) {
        PR_DEBUG("topic end");
        p->topic_idx = 0;
        set_stat(h, MQTT_STAT_WAIT_SUBACK_LAST);
        sys_stop_timer(h->resp_tm);
        return true;
    }
    PR_DEBUG("mqtt connect success. begin to subscribe:%s", topic);
    const i32 rc = mqtt_subscribe(h, topic, &p->last_sub_id);
    if (rc != 1) {
        __mqtt_log_seq_err(30, vexo_hal_net_get_errno(), 1);
        PR_ERR("ret:%d.", rc);
        sys_stop_timer(h->resp_tm);
        return false;
    }
    if (p->topic_idx == 0 && ld(h->topics[1]) != nullptr) {
        p->topic_idx = 1;
        set_stat(h, MQTT_STAT_WAIT_SUBACK_MORE);
    } else {
        p->topic_idx = 0;
        set_stat(h, MQTT_STAT_WAIT_SUBACK_LAST);
    }
    return true;
}

bool state_connected(mqtt_hand_s *h)
{
    i32 rc = mq_fill(h);
    if (rc == OPRT_OK) {
        if (IsThisSysTimerRun(h->resp_tm) != 0) {
            sys_stop_timer(h->resp_tm);
        }
        rc = __mq_conn_recv(h);
    }
    if (rc != OPRT_OK) {
        PR_ERR("mq_conn_recv err:%d", rc);
        __mqtt_log_seq_err(52, rc == OPRT_MQTT_READ_LARGE_FAILED ? vexo_hal_net_get_errno() : rc, 1);
        return false;
    }
    return true;
}

bool state_quit(mqtt_hand_s *)
{
    PR_DEBUG("mqtt quit begin");
    return false;
}

// Any other value (the finished quit): back to quitting.
bool state_other(mqtt_hand_s *h)
{
    PR_DEBUG("mqtt quit finish");
    set_stat(h, MQTT_STAT_QUIT);
    return true;
}

// One state's work; false when the close path is to follow.
bool run_state(mqtt_hand_s *h)
{
    switch (ld(h->stat)) {
        case MQTT_STAT_RESOLVE:
            return state_resolve(h);
        case MQTT_STAT_SOCK_CONN:
            return state_sock_conn(h);
        case MQTT_STAT_SEND_CONNECT:
            return state_send_connect(h);
        case MQTT_STAT_WAIT_CONNACK:
        case MQTT_STAT_WAIT_SUBACK_MORE:
        case MQTT_STAT_WAIT_SUBACK_LAST:
            return state_wait_ack(h);
        case MQTT_STAT_SUBSCRIBE:
            return state_subscribe(h);
        case MQTT_STAT_CONNECTED:
            return state_connected(h);
        case MQTT_STAT_QUIT:
            return state_quit(h);
        default:
            return state_other(h);
    }
}

void release_hand(mqtt_hand_s *h);

void drop_ref(mqtt_hand_s *h)
{
    if (h->priv->refs.fetch_sub(1) == 1) {
        release_hand(h);
    }
}

void __mq_ctrl_task(void *arg)
{
    auto *h = static_cast<mqtt_hand_s *>(arg);
    t_control_hand = h;
    mqtt_hand_priv_s *p = h->priv;
    while (GetThrdSta(h->thread) == THRD_STA_RUNNING) {
        if (p->quit.load()) {
            set_stat(h, MQTT_STAT_QUIT);
        }
        if (h->permit_cb != nullptr && ld(h->stat) != MQTT_STAT_QUIT) {
            const i32 permit = h->permit_cb();
            if (permit == -1) {
                PR_DEBUG("mqtt not permit. short sleep..");
                mq_sleep(h, 100);
                continue;
            }
            if (permit == 0) {
                PR_DEBUG("mqtt not permit, random sleep..");
                back_off(h);
                continue;
            }
        }
        if (run_state(h)) {
            continue;
        }
        close_path(h);
        if (ld(h->wakeup) == 1 && ld(h->stat) != MQTT_STAT_QUIT) {
            continue;
        }
        if (ld(h->stat) == MQTT_STAT_QUIT) {
            PR_DEBUG("quit mqtt while loop.");
            break;
        }
        back_off(h);
    }
    teardown_socket(h);
    // Host threads may wait for these results (synchronous publishes).
    p->quit.store(true);
    __mq_reset_use_table(h);
    st(h->stat, MQTT_STAT_QUIT_FINISH);
    DeleteThrdHandle(h->thread);
    vexo_hal_semaphore_post(p->exit_sem);
    t_control_hand = nullptr;
    drop_ref(h);
}

void release_hand(mqtt_hand_s *h)
{
    mqtt_hand_priv_s *p = h->priv;
    if (p != nullptr) {
        registry_remove(p);
        while (p->busy.load() != 0) {
            vexo_hal_system_sleep(1);
        }
    }
    vexo::sys_delete_timer_and_wait(h->resp_tm);
    vexo::sys_delete_timer_and_wait(h->pub_ack_tm);
    if (p != nullptr && h->ack_mutex != nullptr) {
        MutexGuard guard(h->ack_mutex);
        flush_queue(h, OPRT_MQTT_ACK_TIMEOUT);
    }
    if (h->alive_tm != nullptr) {
        cmmod_release_tm_msg(h->alive_tm);
    }
    if (h->mutex != nullptr) {
        vexo_hal_mutex_release(h->mutex);
    }
    if (h->ack_mutex != nullptr) {
        vexo_hal_mutex_release(h->ack_mutex);
    }
    if (h->sock_mutex != nullptr) {
        vexo_hal_mutex_release(h->sock_mutex);
    }
    if (p != nullptr) {
        free_table(p->stored, p->stored_cnt);
    }
    free_table(h->hosts, h->host_cnt);
    free_table(h->wakeup_hosts, h->wakeup_cnt);
    for (char *&topic : h->topics) {
        Free(topic);
    }
    if (p != nullptr) {
        if (p->exit_sem != nullptr) {
            vexo_hal_semaphore_release(p->exit_sem);
        }
        p->~mqtt_hand_priv_s();
        Free(p);
    }
    // The login must not linger in freed memory.
    memset(h, 0, sizeof(*h));
    Free(h);
}

i32 create_parts(mqtt_hand_s *h)
{
    i32 rc = vexo_hal_mutex_create_init(&h->mutex);
    if (rc == OPRT_OK) {
        rc = vexo_hal_mutex_create_init(&h->ack_mutex);
    }
    if (rc == OPRT_OK) {
        rc = vexo_hal_mutex_create_init(&h->sock_mutex);
    }
    if (rc == OPRT_OK) {
        rc = vexo_hal_semaphore_create_init(&h->priv->exit_sem, 0, 1);
    }
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(__alive_tm_msg_cb, h, &h->alive_tm);
    }
    if (rc == OPRT_OK) {
        rc = sys_add_timer(__resp_tm_cb, h, &h->resp_tm);
    }
    if (rc == OPRT_OK) {
        rc = sys_add_timer(__pact_tm_cb, h, &h->pub_ack_tm);
    }
    return rc;
}

}  // namespace

namespace vexo::mqtt
{

u32 resolve_wait_ms(u32 failures)
{
    if (failures == 0) {
        return 0;
    }
    const u32 shift = failures - 1;
    return shift >= 6 ? kResolveWaitCapMs : 1000U << shift;
}

u32 backoff_draw_bound(u32 fail_cnt)
{
    const u64 bound = 1000ULL * fail_cnt + 5000;
    return bound > kBackoffCapMs ? kBackoffCapMs : static_cast<u32>(bound);
}

u32 backoff_ms(u32 fail_cnt, u32 draw)
{
    const u32 bound = backoff_draw_bound(fail_cnt);
    const u64 ms = 1000ULL + (draw < bound ? draw : bound - 1);
    return ms > kBackoffCapMs ? kBackoffCapMs : static_cast<u32>(ms);
}

i32 parse_received(mqtt_hand_s *hand)
{
    return __mq_conn_recv(hand);
}

bool topic_matches(const char *subscribed, const char *topic, u32 topic_len)
{
    if (topic_len == 0 || strlen(subscribed) < topic_len) {
        return false;
    }
    for (u32 i = 0; i < topic_len; ++i) {
        char a = subscribed[i];
        char b = topic[i];
        a = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
        b = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
        if (a != b) {
            return false;
        }
    }
    return true;
}

}  // namespace vexo::mqtt

extern "C" {

i32 create_mqtt_hand(const char **hosts, u8 host_cnt, u16 port, u32 tls_on, const mqtt_login_s *login,
                     u16 alive, mqtt_recv_cb recv_cb, const char **wakeup_hosts, u8 wakeup_cnt,
                     u16 wakeup_port, mqtt_hand_s **out)
{
    if (recv_cb == nullptr || out == nullptr || login == nullptr || login->subcribe_topic == nullptr ||
        login->client_id == nullptr || login->user_name == nullptr || hosts == nullptr || host_cnt == 0 ||
        (wakeup_cnt > 0 && wakeup_hosts == nullptr)) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    auto *h = static_cast<mqtt_hand_s *>(Calloc(1, sizeof(mqtt_hand_s)));
    if (h == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    void *pmem = Malloc(sizeof(mqtt_hand_priv_s));
    if (pmem == nullptr) {
        Free(h);
        return OPRT_MALLOC_FAILED;
    }
    h->priv = new (pmem) mqtt_hand_priv_s();
    h->priv->hand = h;
    h->fd = -1;
    h->recv_cb = recv_cb;
    h->tls_on = tls_on;
    h->port = port;
    h->wakeup_port = wakeup_port;
    h->host_cnt = host_cnt;
    h->topics[0] = dup_text(login->subcribe_topic);
    if (h->topics[0] == nullptr || !copy_hosts(hosts, host_cnt, &h->hosts, &h->port, "domain")) {
        h->host_cnt = 0;
        release_hand(h);
        return OPRT_MALLOC_FAILED;
    }
    if (wakeup_cnt > 0) {
        h->wakeup_cnt = wakeup_cnt;
        if (!copy_hosts(wakeup_hosts, wakeup_cnt, &h->wakeup_hosts, &h->wakeup_port, "wakeup_domain_tbl")) {
            h->wakeup_cnt = 0;
            release_hand(h);
            return OPRT_MALLOC_FAILED;
        }
    }
    h->cur_hosts = h->hosts;
    h->cur_cnt = h->host_cnt;
    h->cur_port = h->port;
    const i32 rc = create_parts(h);
    if (rc != OPRT_OK) {
        release_hand(h);
        return rc;
    }
    mqtt_init(h, login->client_id);
    if (mqtt_init_auth(h, login->user_name, login->passwd) != OPRT_OK) {
        PR_ERR("user name or password too long");
        release_hand(h);
        return OPRT_INVALID_PARM;
    }
    mqtt_set_alive(h, alive == 0 ? 60 : alive);
    h->send_fn = __mq_send;
    registry_add(h->priv);
    PR_DEBUG("mqtt topic:%s client_id:%s user_name:%s", h->topics[0], h->client_id, h->user_name);
    *out = h;
    return OPRT_OK;
}

i32 mqtt_register_cb(mqtt_hand_s *hand, mqtt_conn_cb conn_cb, mqtt_disconn_cb disconn_cb,
                     mqtt_conn_deny_cb conn_deny_cb, mqtt_permit_cb permit_cb,
                     mqtt_update_auth_cb update_auth_cb)
{
    if (hand == nullptr) {
        return OPRT_INVALID_PARM;
    }
    hand->conn_cb = conn_cb;
    hand->disconn_cb = disconn_cb;
    hand->conn_deny_cb = conn_deny_cb;
    hand->permit_cb = permit_cb;
    hand->update_auth_cb = update_auth_cb;
    return OPRT_OK;
}

i32 mqtt_update_auth(mqtt_hand_s *hand, const char *user_name, const char *passwd)
{
    if (hand == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(hand->mutex);
    const i32 rc = mqtt_init_auth(hand, user_name, passwd);
    if (rc != OPRT_OK) {
        PR_ERR("user name or password too long");
    }
    return rc;
}

i32 mqtt_set_stored_addrs(mqtt_hand_s *hand, const char **addrs, u8 cnt)
{
    if (hand == nullptr || (cnt > 0 && addrs == nullptr)) {
        return OPRT_INVALID_PARM;
    }
    mqtt_hand_priv_s *p = hand->priv;
    char **table = nullptr;
    u16 unused_port = 0;
    if (cnt > 0 && !copy_hosts(addrs, cnt, &table, &unused_port, "stored")) {
        return OPRT_MALLOC_FAILED;
    }
    free_table(p->stored, p->stored_cnt);
    p->stored = table;
    p->stored_cnt = cnt;
    return OPRT_OK;
}

i32 mqtt_client_start(mqtt_hand_s *hand, const char *name)
{
    if (hand == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const thrd_param_s param{hand->tls_on != 0 ? 4096U : 3072U, 4, name};
    hand->priv->refs.store(2);
    const i32 rc = CreateAndStart(&hand->thread, nullptr, nullptr, __mq_ctrl_task, hand, &param);
    if (rc != OPRT_OK) {
        hand->priv->refs.store(1);
    }
    return rc;
}

i32 mqtt_client_quit(mqtt_hand_s *hand)
{
    if (hand == nullptr) {
        return OPRT_INVALID_PARM;
    }
    mqtt_hand_priv_s *p = hand->priv;
    p->quit.store(true);
    set_stat(hand, MQTT_STAT_QUIT);
    PR_DEBUG("mqtt close");
    __mq_close(hand);
    set_stat(hand, MQTT_STAT_QUIT);
    if (!on_control_thread(hand)) {
        while (vexo_hal_semaphore_waittimeout(p->exit_sem, 100) != OPRT_OK) {
            __mq_close(hand);  // a connect that finished meanwhile
        }
        PR_DEBUG("mqtt stat:%u", ld(hand->stat));
    }
    drop_ref(hand);
    return OPRT_OK;
}

u32 get_mqtt_conn_stat(mqtt_hand_s *hand)
{
    return hand != nullptr ? ld(hand->conn_stat) : 0;
}

i32 mqtt_publish_async(mqtt_hand_s *hand, const char *topic, u8 qos, const u8 *data, u32 len, u32 timeout_s,
                       mqtt_pub_result_cb cb, void *context)
{
    if (hand == nullptr || topic == nullptr || data == nullptr || len == 0 || qos > 1) {
        return OPRT_INVALID_PARM;
    }
    if (qos == 0) {
        const i32 rc = mqtt_pub_msg_with_qos(hand, topic, data, len, 0, 0, 0);
        if (rc != 1) {
            PR_ERR("mqtt_pub_msg_with_qos err:%d", rc);
            return -1;
        }
        return OPRT_OK;
    }
    mqtt_hand_priv_s *p = hand->priv;
    u16 id = 0;
    i32 slot = -1;
    {
        MutexGuard guard(hand->ack_mutex);
        if (p->quit.load()) {
            PR_ERR("mqtt quits, publish refused");
            return -1;
        }
        if (cb == nullptr) {
            mqtt_get_qos_msg_id(hand, 1, &id);
        } else {
            // Behind queued messages a new one queues too, so order holds.
            if (p->q_head == nullptr && !p->draining) {
                slot = free_slot(hand);
            }
            if (slot < 0) {
                if (ld(hand->conn_stat) != 1 || p->q_cnt >= send_queue_cap()) {
                    PR_ERR("can't find free mqmde");
                    return -1;
                }
                if (!enqueue(hand, topic, data, len, timeout_s, cb, context)) {
                    PR_ERR("no memory to queue the publish");
                    return OPRT_MALLOC_FAILED;
                }
                return OPRT_OK;
            }
            id = reserve_slot(hand, slot, cb, context, timeout_s);
        }
    }
    const i32 write_rc = write_publish(hand, topic, data, len, id);
    const i32 rc =
        slot >= 0 ? finish_write(hand, slot, write_rc, false) : (write_rc == 1 ? OPRT_OK : write_rc);
    if (slot >= 0) {
        drain_queue(hand);  // a slot freed by a failed write
    }
    if (rc == OPRT_OK) {
        return OPRT_OK;
    }
    const i32 err = vexo_hal_net_get_errno();
    __mqtt_log_seq_err(40, err, 1);
    PR_ERR("pub_msg_with_qos err:%d errno:%d", rc, err);
    return rc;
}

i32 mqtt_publish_can_accept(mqtt_hand_s *hand)
{
    if (hand == nullptr) {
        return 0;
    }
    mqtt_hand_priv_s *p = hand->priv;
    MutexGuard guard(hand->ack_mutex);
    if (p->quit.load()) {
        return 0;
    }
    if (p->q_head == nullptr && !p->draining && free_slot(hand) >= 0) {
        return 1;
    }
    return ld(hand->conn_stat) == 1 && p->q_cnt < send_queue_cap() ? 1 : 0;
}

void mq_disconnect(mqtt_hand_s *hand)
{
    if (hand == nullptr) {
        return;
    }
    PR_DEBUG("disconnect mqtt");
    if (ld(hand->fd) >= 0 && mqtt_disconnect(hand) != 1) {
        PR_ERR("mq disconnect err");
        return;
    }
    {
        MutexGuard guard(hand->mutex);
        st(hand->conn_stat, 0);
    }
    vexo_hal_system_sleep(500);
}

void mq_close(mqtt_hand_s *hand)
{
    if (hand != nullptr) {
        __mq_close(hand);
    }
}

void mqtt_restart(mqtt_hand_s *hand)
{
    if (hand == nullptr) {
        PR_ERR("hand null");
        return;
    }
    if (ld(hand->conn_stat) == 1) {
        PR_NOTICE("mqtt restart");
        if (IsThisSysTimerRun(hand->resp_tm) != 0) {
            sys_stop_timer(hand->resp_tm);
        }
        sys_start_timer(hand->resp_tm, 1000, 0);
    }
}

i32 mqtt_get_socket_fd(mqtt_hand_s *hand)
{
    if (hand == nullptr) {
        PR_ERR("hand nul");
        return -1;
    }
    return ld(hand->fd);
}

u32 mqtt_get_socket_ip(mqtt_hand_s *hand)
{
    if (hand == nullptr) {
        PR_ERR("hand null.");
        return 0;
    }
    return ld(hand->local_ip);
}

u16 mqtt_get_alive_time_s(mqtt_hand_s *hand)
{
    return hand != nullptr ? hand->alive : 0;
}

i32 mqtt_book_wakeup_topic(mqtt_hand_s *hand, const char *topic)
{
    if (hand == nullptr || topic == nullptr) {
        return -1;
    }
    if (hand->wakeup_cnt == 0) {
        // An empty table would leave the control thread resolving nothing
        // in a loop without pause.
        PR_ERR("no wakeup domain table");
        return -1;
    }
    st(hand->wakeup, 1);
    __mq_close(hand);
    i32 i = 0;
    for (; i < 100 && ld(hand->conn_stat) != 1; ++i) {
        PR_DEBUG("wait mqtt reconnect..%d", i);
        vexo_hal_system_sleep(100);
    }
    if (ld(hand->conn_stat) != 1) {
        PR_ERR("reconnect fail.");
        return -1;
    }
    PR_DEBUG("wait mqtt reconnect success..%d", i);
    PR_DEBUG("unscribe:%s", hand->topics[0]);
    i32 rc = mqtt_unsubscribe(hand, hand->topics[0], nullptr);
    if (rc != 1) {
        PR_ERR("unsubscribe:%s err:%d", hand->topics[0], rc);
    }
    rc = mqtt_subscribe(hand, topic, nullptr);
    PR_DEBUG("subscribe:%s ret:%d", topic, rc);
    return rc == 1 ? 0 : -1;
}

i32 mqtt_book_additional_topic(mqtt_hand_s *hand, const char *topic)
{
    if (hand == nullptr || topic == nullptr) {
        return -1;
    }
    i32 result = -1;
    for (char *&slot : hand->topics) {
        if (ld(slot) != nullptr) {
            continue;
        }
        char *copy = dup_text(topic);
        if (copy == nullptr) {
            continue;
        }
        char *empty = nullptr;
        if (!__atomic_compare_exchange_n(&slot, &empty, copy, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            Free(copy);  // another booking took the slot first
            continue;
        }
        const i32 rc = mqtt_subscribe(hand, topic, nullptr);
        PR_DEBUG("subscribe new topic %s ret:%d ", topic, rc);
        result = rc == 1 ? 0 : -1;
    }
    return result;
}

void release_mqtt_hand(mqtt_hand_s *hand)
{
    if (hand != nullptr) {
        release_hand(hand);
    }
}

}  // extern "C"
