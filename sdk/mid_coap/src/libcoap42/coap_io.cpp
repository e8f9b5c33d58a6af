// The CoAP library runs on the platform: its memory comes from the pools,
// its log lines go to the log manager, and the endpoint's loop waits on the
// library's event descriptor through the platform's select. The library's
// own clock (monotonic) is kept: a clock the cloud may set would make
// retransmission times jump.
#include "coap_port.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

// The pools' Free does not tell a block's size, which a reallocation needs:
// each block carries it in front, the header kept at the platform's largest
// alignment.
constexpr size_t kHeader = alignof(max_align_t);

void *pool_alloc(size_t size)
{
    if (size > 0xFFFFFFFFu - kHeader) {
        return nullptr;
    }
    auto *raw = static_cast<unsigned char *>(Malloc(static_cast<u32>(size + kHeader)));
    if (raw == nullptr) {
        return nullptr;
    }
    memcpy(raw, &size, sizeof(size));
    return raw + kHeader;
}

size_t block_size(void *p)
{
    size_t size = 0;
    memcpy(&size, static_cast<unsigned char *>(p) - kHeader, sizeof(size));
    return size;
}

void pool_free(void *p)
{
    if (p != nullptr) {
        Free(static_cast<unsigned char *>(p) - kHeader);
    }
}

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

// The library calls its allocator through its own exported names, so these
// definitions take its place. PDU buffers are the exception: the library
// grows them with the C library's realloc, so they stay the C library's.
extern "C" {

VEXO_API void *coap_malloc_type(coap_memory_tag_t type, size_t size)
{
    if (type == COAP_PDU_BUF) {
        return malloc(size);
    }
    return pool_alloc(size);
}

VEXO_API void *coap_realloc_type(coap_memory_tag_t type, void *p, size_t size)
{
    if (type == COAP_PDU_BUF) {
        return realloc(p, size);
    }
    if (p == nullptr) {
        return pool_alloc(size);
    }
    if (size == 0) {
        pool_free(p);
        return nullptr;
    }
    void *grown = pool_alloc(size);
    if (grown == nullptr) {
        return nullptr;
    }
    const size_t old = block_size(p);
    memcpy(grown, p, old < size ? old : size);
    pool_free(p);
    return grown;
}

VEXO_API void coap_free_type(coap_memory_tag_t type, void *p)
{
    if (type == COAP_PDU_BUF) {
        free(p);
        return;
    }
    pool_free(p);
}

}  // extern "C"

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
        return -1;
    }
    const u32 wait = (timeout == 0 || timeout > max_wait_ms) ? max_wait_ms : timeout;
    s_last_wait.store(wait, std::memory_order_relaxed);
    unw_fd_set_s readable;
    vexo_hal_net_fd_zero(&readable);
    vexo_hal_net_fd_set(fd, &readable);
    const i32 rc = vexo_hal_net_select(fd + 1, &readable, nullptr, nullptr, wait);
    if (rc < 0 && errno != EINTR) {
        PR_DEBUG("coap select err:%d", rc);
        return -1;
    }
    {
        vexo::MutexGuard guard(lock);
        if (coap_io_process(ctx, COAP_IO_NO_WAIT) < 0) {
            return -1;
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
