// Every LED is driven from one cyclic 100 ms system timer that walks the
// list under the LED mutex; the host's calls change a handle under it too.
#include "vexo_led.h"

#include <atomic>

#include "lazy_mutex.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_time_queue.h"
#include "vexo_guard.h"
#include "vexo_pin.h"

namespace
{

// Drives LEDs at a steady level or flashing, from a single shared timer. Creating a handle first
// runs ensure_started, then sets up the pin and links the handle into g_list.
// vexo_set_led_light_type stores the wanted pattern, and on_tick carries out the flashing in 100
// ms steps. g_mu guards the list and its handles; g_start_mu guards only the start-up.
constexpr u32 kTickMs = 100;
constexpr timer_id kNoTimer = 0xFFFF;

std::atomic<mutex_handle> g_mu{nullptr};
std::atomic<mutex_handle> g_start_mu{nullptr};
led_handle_s *g_list = nullptr;
timer_id g_timer = kNoTimer;

// The caller holds g_mu. Steady types write the pin at once, while flash types only store their
// timing, so the pin first changes on a later tick.
void set_type_locked(led_handle_s *h, u32 type, u16 interval, u16 time)
{
    PR_DEBUG("pinname:%d", h->pin);
    h->lt = type;
    if (type == OL_LOW) {
        if (vexo_gpio_write(static_cast<u32>(h->pin), 0) != OPRT_OK) {
            PR_ERR("gpio_write err");
        }
    } else if (type == OL_HIGH) {
        if (vexo_gpio_write(static_cast<u32>(h->pin), 1) != OPRT_OK) {
            PR_ERR("gpio_write err");
        }
    } else {
        h->flh_ms = interval;
        h->flh_sum_time = time;
        h->flh_ms_sum = 0;
    }
}

void on_tick(timer_id, void *)
{
    vexo::MutexGuard lock(vexo::lazy_mutex(g_mu));
    for (led_handle_s *h = g_list; h != nullptr; h = h->next) {
        // Relies on the steady types having smaller values than the flash types.
        if (h->lt < OL_FLASH_LOW) {
            continue;
        }
        h->flh_ms_sum = static_cast<u16>(h->flh_ms_sum + kTickMs);
        // Intervals round up to whole ticks: 250 toggles every 300 ms, and anything up to 100,
        // including 0, toggles on every tick.
        if (h->flh_ms_sum >= h->flh_ms) {
            h->flh_ms_sum = 0;
            // lt names the level to write next, so it is swapped after each write.
            if (h->lt == OL_FLASH_LOW) {
                (void)vexo_gpio_write(static_cast<u32>(h->pin), 0);
                h->lt = OL_FLASH_HIGH;
            } else {
                (void)vexo_gpio_write(static_cast<u32>(h->pin), 1);
                h->lt = OL_FLASH_LOW;
            }
        }
        if (h->flh_sum_time == LED_FLASH_FOREVER) {
            continue;
        }
        // Clamped at 0 because the field is unsigned: 250 goes to 150, 50, then 0, ending on the
        // third tick. A time of 0 ends on the first.
        h->flh_sum_time = h->flh_sum_time < kTickMs ? 0 : static_cast<u16>(h->flh_sum_time - kTickMs);
        if (h->flh_sum_time == 0) {
            // The LED comes to rest on the level the next toggle would have written.
            set_type_locked(h, h->lt == OL_FLASH_LOW ? OL_LOW : OL_HIGH, 0, 0);
        }
    }
}

// The mutex and the timer, made by the first handle.
i32 ensure_started()
{
    vexo::MutexGuard start(vexo::lazy_mutex(g_start_mu));
    if (vexo::lazy_mutex(g_mu) == nullptr) {
        PR_ERR("init mutex err:%d", OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    // g_timer is set only after a successful start, so a failed attempt is tried again by the next
    // create call.
    if (g_timer != kNoTimer) {
        return OPRT_OK;
    }
    timer_id id = 0;
    i32 rc = sys_add_timer(on_tick, nullptr, &id);
    if (rc == OPRT_OK) {
        rc = sys_start_timer(id, kTickMs, TIMER_CYCLE);
        if (rc != OPRT_OK) {
            (void)sys_delete_timer(id);
        }
    }
    if (rc != OPRT_OK) {
        PR_ERR("Start timer err:%d", rc);
        return rc;
    }
    g_timer = id;
    return OPRT_OK;
}

i32 add_handle(i32 pin, led_handle_s **out)
{
    auto *h = static_cast<led_handle_s *>(Malloc(sizeof(led_handle_s)));
    if (h == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *h = led_handle_s{};
    h->pin = pin;
    // Only records the type; the pin is not written here.
    h->lt = OL_LOW;
    vexo::MutexGuard lock(vexo::lazy_mutex(g_mu));
    // Linked once the fields are filled, as on_tick may walk the list as soon as the lock is
    // released.
    h->next = g_list;
    g_list = h;
    *out = h;
    return OPRT_OK;
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_create_led_handle(i32 pin, bool flag, led_handle_s **handle)
{
    if (handle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = ensure_started();
    if (rc != OPRT_OK) {
        return rc;
    }
    (void)vexo_pin_init(static_cast<u32>(pin), flag ? 18 : 17);
    return add_handle(pin, handle);
}

VEXO_API i32 vexo_create_led_handle_select(i32 pin, bool select, led_handle_s **handle)
{
    if (handle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    i32 rc = ensure_started();
    if (rc != OPRT_OK) {
        return rc;
    }
    rc = vexo_gpio_inout_set_select(static_cast<u32>(pin), false, select);
    if (rc != OPRT_OK) {
        return rc;
    }
    return add_handle(pin, handle);
}

VEXO_API i32 vexo_set_led_light_type(led_handle_s *handle, led_lt_e type, u16 flh_mstime, u16 flh_time)
{
    if (handle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Keeps on_tick from seeing a half-changed pattern; a new flash type also restarts the
    // interval count.
    vexo::MutexGuard lock(vexo::lazy_mutex(g_mu));
    set_type_locked(handle, static_cast<u32>(type), flh_mstime, flh_time);
    return OPRT_OK;
}

}  // extern "C"
