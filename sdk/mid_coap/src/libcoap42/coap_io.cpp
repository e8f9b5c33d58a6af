// The CoAP library runs on the platform: its log lines go to the log
// manager, and the endpoint's loop waits on the library's event descriptor
// through the platform's select. The library's own clock (monotonic) is
// kept: a clock the cloud may set would make retransmission times jump. Its
// memory stays the C library's: defining its allocator here would replace it
// for every other user of the library in the host process.
#include "coap_port.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

void log_bridge(coap_log_t level, const char *message)
{
    if (message == nullptr) {
        return;
    }
    size_t n = strlen(message);
    while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r')) {
        --n;
    }
    (void)level;
    PrintLog(nullptr, LOG_LEVEL_DEBUG, __FILE__, __LINE__, __func__, "coap: %.*s", static_cast<int>(n), message);
}

std::atomic<u32> s_last_wait{0};

}  // namespace

namespace vexo::coap {

void library_start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        coap_startup();
        coap_set_log_handler(log_bridge);
        // Debug output of the library shows whole PDUs, and the carrier
        // requests carry the application key: informational lines at most.
        coap_set_log_level(LOG_INFO);
    });
}

i32 run_once(coap_context_t *ctx, mutex_handle lock, u32 max_wait_ms)
{
    coap_tick_t start = 0;
    coap_ticks(&start);
    unsigned int timeout = 0;
    int fd = -1;
    {
        vexo::MutexGuard guard(lock);
        timeout = coap_io_prepare_epoll(ctx, start);
        fd = coap_context_get_coap_fd(ctx);
    }
    if (fd < 0) {
        return OPRT_COM_ERROR;
    }
    const u32 wait = (timeout == 0 || timeout > max_wait_ms) ? max_wait_ms : timeout;
    s_last_wait.store(wait, std::memory_order_relaxed);
    unw_fd_set_s readable;
    vexo_hal_net_fd_zero(&readable);
    vexo_hal_net_fd_set(fd, &readable);
    const i32 rc = vexo_hal_net_select(fd + 1, &readable, nullptr, nullptr, wait);
    if (rc < 0 && errno != EINTR) {
        PR_DEBUG("coap select err:%d", rc);
        return OPRT_COM_ERROR;
    }
    {
        vexo::MutexGuard guard(lock);
        if (coap_io_process(ctx, COAP_IO_NO_WAIT) < 0) {
            return OPRT_COM_ERROR;
        }
    }
    coap_tick_t end = 0;
    coap_ticks(&end);
    return static_cast<i32>((end - start) * 1000 / COAP_TICKS_PER_SECOND);
}

u32 last_wait_ms()
{
    return s_last_wait.load(std::memory_order_relaxed);
}

}  // namespace vexo::coap
