// Interrupts only wake the scanner: debouncing is done by sampling every
// button each scan period, which costs nothing while no button was touched
// for 10 s (the thread then sleeps on the semaphore and the CPU may enter
// low power again).
#include "vexo_key.h"

#include <stdint.h>
#include <string.h>

#include <atomic>

#include "key_priv.h"
#include "lazy_mutex.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_thread.h"
#include "uni_time_queue.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vexo_pin.h"
#include "wf_basic_intf.h"

namespace
{

// Samples buttons and turns their levels into press, long-press, repeat and sequence callbacks.
// key_init builds the one KeyMag, arms the pin interrupts and starts the thread; reg_proc_key adds
// or replaces keys later in a mutex-guarded list. An interrupt posts the semaphore, key_thread
// then runs key_ent_proc over both sets of keys once per period, and lp_timer_cb ends the scan by
// clearing g_scanning, the flag that also pairs the low-power disable and enable calls.
constexpr u32 kDefaultPeriod = 20;
constexpr u32 kMaxPeriod = 100;
constexpr u32 kRepeatMs = 300;
constexpr u32 kIdleMs = 10000;
constexpr u32 kIrqLow = 588;
constexpr u32 kIrqHigh = 556;

struct KeyNode {
    KeyNode *next;
    key_entry_s ent;
};

// tbl, count and period stay fixed once key_init has published the object, so the scanner reads
// them without a lock; list can grow at run time and is guarded by mu.
struct KeyMag {
    key_entry_s *tbl;
    timer_id lp_timer;
    i32 count;
    u32 period;
    KeyNode *list;
    mutex_handle mu;
    sem_handle wake;
};

std::atomic<mutex_handle> g_start_mu{nullptr};
std::atomic<KeyMag *> g_mag{nullptr};
THRD_HANDLE g_thread = nullptr;
std::atomic<u32> g_has_irq{0};
std::atomic<u32> g_scanning{0};  // tickless_endisable

void report(const key_entry_s &e, int kind, int count)
{
    if (e.cfg.call_back != nullptr) {
        e.cfg.call_back(e.cfg.pin, kind, count);
    }
}

void irq_cb(void *)
{
    // Null here means an interrupt came while key_init was still arming pins. During a scan no
    // post is needed: the thread is already sampling and picks up g_has_irq to extend the idle
    // time.
    KeyMag *m = g_mag.load();
    if (g_scanning.load() == 0 && m != nullptr) {
        (void)vexo_hal_semaphore_post(m->wake);
    }
    g_has_irq.store(1);
}

i32 arm_irq(const key_cfg_s &cfg)
{
    return vexo_pin_irq_init(static_cast<u32>(cfg.pin), cfg.low_level_active != 0 ? kIrqLow : kIrqHigh, irq_cb,
                             reinterpret_cast<void *>(static_cast<intptr_t>(cfg.pin)));
}

void lp_timer_cb(timer_id, void *)
{
    u32 expected = 1;
    // The exchange lets one caller take the flag from 1 to 0, so each low-power disable in
    // key_thread is matched by a single enable.
    if (g_scanning.compare_exchange_strong(expected, 0)) {
        (void)vexo_cpu_lp_enable();
    }
}

void restart_lp_timer(KeyMag *m)
{
    if (sys_stop_timer(m->lp_timer) != OPRT_OK) {
        PR_ERR("stop timer err");
    }
    if (sys_start_timer(m->lp_timer, kIdleMs, TIMER_ONCE) != OPRT_OK) {
        PR_ERR("start timer err");
    }
}

void scan_all(KeyMag *m)
{
    for (i32 i = 0; i < m->count; ++i) {
        vexo::devos::key_ent_proc(&m->tbl[i], m->period);
    }
    // Held across the callbacks of the listed keys as well, since reg_proc_key may rewrite an
    // entry's cfg.
    vexo::MutexGuard lock(m->mu);
    for (KeyNode *n = m->list; n != nullptr; n = n->next) {
        vexo::devos::key_ent_proc(&n->ent, m->period);
    }
}

void key_thread(void *)
{
    KeyMag *m = g_mag.load();
    for (;;) {
        (void)vexo_hal_semaphore_wait(m->wake);
        PR_NOTICE("get key interrupt");
        if (g_scanning.load() == 0) {
            (void)vexo_cpu_lp_disable();
            // Raised after low power is disabled, so the timer callback cannot enable it before
            // the matching disable.
            g_scanning.store(1);
        }
        g_has_irq.store(0);
        restart_lp_timer(m);
        while (g_scanning.load() == 1) {
            scan_all(m);
            // The same period is credited to held_ms and released_ms, so time spent inside
            // callbacks is not counted.
            vexo_hal_system_sleep(m->period);
            if (g_has_irq.exchange(0) != 0) {
                restart_lp_timer(m);
            }
        }
    }
}

void release_mag(KeyMag *m)
{
    if (m->tbl != nullptr) {
        Free(m->tbl);
    }
    Free(m);
}

}  // namespace

namespace vexo::devos
{

// Advances one key by one sample. State 0 is idle, 1 a first pressed sample, 2 a confirmed press,
// 3 a first released sample, 4 the wait for another press, 5 the end. Two presses within
// seq_gap_ms go 0-1-2-3-4-1-2-3-4-5 and report KEY_SEQ with 2.
void key_ent_proc(key_entry_s *e, u32 period)
{
    const i32 level = vexo_pin_read(static_cast<u32>(e->cfg.pin));
    // Any reading other than the exact active level, such as a negative error code, counts as
    // released.
    const bool pressed = e->cfg.low_level_active != 0 ? level == 0 : level == 1;
    const u32 type = e->cfg.type;
    const i32 p = static_cast<i32>(period);
    switch (e->state) {
        case 0:
            e->held_ms = 0;
            e->released_ms = 0;
            e->count = 0;
            if (pressed) {
                e->state = 1;
            }
            break;
        case 1:
            if (pressed) {
                e->state = 2;
                if (type == KEY_TP_PUSH || type == KEY_TP_PUSH_LONG) {
                    report(*e, KEY_NORMAL, 0);
                }
            } else {
                // A single pressed sample is taken as bounce; state 0 then also clears count,
                // dropping a sequence in progress.
                e->state = 0;
                e->held_ms = 0;
            }
            break;
        case 2:
            if (pressed) {
                e->held_ms += p;
                // long_reported limits KEY_LONG to one report per hold; it is cleared when the
                // sequence ends, not at the release.
                if ((type == KEY_TP_LONG || type == KEY_TP_PUSH_LONG) && e->held_ms >= e->cfg.long_time_ms &&
                    e->long_reported == 0) {
                    report(*e, KEY_LONG, 0);
                    e->long_reported = 1;
                }
                // With a 20 ms period this fires on every 15th pressed sample, as held_ms starts
                // again from 0.
                if (type == KEY_TP_REPEAT && e->held_ms >= static_cast<i32>(kRepeatMs)) {
                    report(*e, KEY_NORMAL, 0);
                    e->held_ms = 0;
                }
            } else {
                e->state = 3;
                e->released_ms = 0;
            }
            break;
        case 3:
            if (pressed) {
                e->held_ms += p;
                // One released sample between pressed ones is bounce, so the hold goes on and its
                // time is kept.
                e->state = 2;
            } else {
                e->state = 4;
            }
            break;
        case 4: {
            bool done = false;
            if (pressed) {
                if (e->released_ms < e->cfg.seq_gap_ms) {
                    ++e->count;
                    e->released_ms = 0;
                    e->state = 1;
                } else {
                    done = true;
                }
            } else {
                // Two released samples were already seen in states 2 and 3, so the first one here
                // lies two periods after the release: 40 ms at a period of 20, then 60, 80 and so
                // on.
                e->released_ms = e->released_ms == 0 ? 2 * p : e->released_ms + p;
                done = e->released_ms >= e->cfg.seq_gap_ms;
            }
            if (done) {
                e->state = 5;
                // count holds the presses that followed the first one, so a sequence needs one
                // more: 1 becomes 2. A lone press stays 0 and goes on to the single-press reports.
                if (e->count != 0) {
                    ++e->count;
                }
                if (e->count >= 2) {
                    report(*e, KEY_SEQ, e->count);
                } else if (type == KEY_TP_NORMAL || type == KEY_TP_REPEAT ||
                           (type == KEY_TP_LONG && e->long_reported == 0)) {
                    // KEY_TP_LONG reports its short press only now, once it is known that neither
                    // a long press nor a sequence came of it. The push types already reported
                    // theirs in state 2.
                    report(*e, KEY_NORMAL, 0);
                }
                if (type == KEY_TP_LONG || type == KEY_TP_PUSH_LONG) {
                    e->long_reported = 0;
                }
            }
            break;
        }
        default:
            // State 5 lands here and spends one scan returning to idle.
            e->state = 0;
            break;
    }
}

bool key_scanning()
{
    return g_scanning.load() != 0;
}

}  // namespace vexo::devos

extern "C" {

VEXO_API i32 key_init(const key_cfg_s *cfg, i32 count, i32 period_ms)
{
    vexo::MutexGuard start(vexo::lazy_mutex(g_start_mu));
    // A repeated call succeeds without looking at its arguments; the first configuration stays.
    if (g_mag.load() != nullptr) {
        return OPRT_OK;
    }
    if (period_ms > static_cast<i32>(kMaxPeriod) || period_ms < 0 || count < 0 || (count > 0 && cfg == nullptr)) {
        PR_ERR("para err");
        return OPRT_INVALID_PARM;
    }
    auto *m = static_cast<KeyMag *>(Malloc(sizeof(KeyMag)));
    if (m == nullptr) {
        PR_ERR("malloc err");
        return OPRT_MALLOC_FAILED;
    }
    memset(m, 0, sizeof(*m));
    if (count > 0) {
        m->tbl = static_cast<key_entry_s *>(Malloc(static_cast<u32>(sizeof(key_entry_s) * count)));
        if (m->tbl == nullptr) {
            PR_ERR("malloc err");
            Free(m);
            return OPRT_MALLOC_FAILED;
        }
        memset(m->tbl, 0, sizeof(key_entry_s) * count);
    }
    m->count = count;
    m->period = period_ms == 0 ? kDefaultPeriod : static_cast<u32>(period_ms);
    for (i32 i = 0; i < count; ++i) {
        m->tbl[i].cfg = cfg[i];
        const i32 rc = arm_irq(cfg[i]);
        if (rc != OPRT_OK) {
            PR_ERR("gpio set err:%d", rc);
            release_mag(m);
            return rc;
        }
    }
    i32 rc = vexo_hal_mutex_create_init(&m->mu);
    if (rc == OPRT_OK) {
        rc = sys_add_timer(lp_timer_cb, nullptr, &m->lp_timer);
    }
    if (rc != OPRT_OK) {
        release_mag(m);
        return rc;
    }
    rc = vexo_hal_semaphore_create_init(&m->wake, 0, 10);
    if (rc != OPRT_OK) {
        PR_ERR("create sem err:%d", rc);
        release_mag(m);
        return rc;
    }
    // Published before the thread starts because key_thread loads g_mag once, at its entry. The
    // semaphore must exist by now, since irq_cb may post it from here on.
    g_mag.store(m);
    const thrd_param_s param{2048, 5, "key_handle"};
    rc = CreateAndStart(&g_thread, nullptr, nullptr, key_thread, nullptr, &param);
    if (rc != OPRT_OK) {
        PR_ERR("create thrd err:%d", rc);
        g_mag.store(nullptr);
        release_mag(m);
        return rc;
    }
    return OPRT_OK;
}

VEXO_API i32 reg_proc_key(const key_cfg_s *cfg)
{
    KeyMag *m = g_mag.load();
    if (cfg == nullptr || cfg->call_back == nullptr || m == nullptr) {
        return OPRT_INVALID_PARM;
    }
    {
        vexo::MutexGuard lock(m->mu);
        for (KeyNode *n = m->list; n != nullptr; n = n->next) {
            if (n->ent.cfg.pin == cfg->pin) {
                // Armed before the copy, so a failure leaves the old configuration in place. Only
                // cfg is replaced: the key's state and timings carry on.
                const i32 rc = arm_irq(*cfg);
                if (rc != OPRT_OK) {
                    return rc;
                }
                n->ent.cfg = *cfg;
                return OPRT_OK;
            }
        }
    }
    auto *node = static_cast<KeyNode *>(Malloc(sizeof(KeyNode)));
    if (node == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(node, 0, sizeof(*node));
    node->ent.cfg = *cfg;
    // Armed before the node is linked, so on failure it can be freed without the scanner having
    // seen it.
    const i32 rc = arm_irq(*cfg);
    if (rc != OPRT_OK) {
        Free(node);
        return rc;
    }
    vexo::MutexGuard lock(m->mu);
    node->next = m->list;
    m->list = node;
    return OPRT_OK;
}

}  // extern "C"
