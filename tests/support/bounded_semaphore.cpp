/*
 * Keeps semaphores of its own and puts a table of functions for them into the platform's semaphore
 * slot. create enters each one in g_sems; the other functions look the handle up there and pass an
 * unknown one to the Linux adapter. g_mu guards the set and the refusal counter, and each
 * semaphore's mutex its count and waiters. Where both are held, g_mu is taken first.
 */
#include "bounded_semaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform_tables.h"
#include "vexo_os_adapt_linux.h"

namespace vexo_test
{
namespace
{

constexpr i32 kPostRefused = -272;  // the Linux port's "post failed"
constexpr i32 kTimedOut = -24;

struct Sem {
    std::mutex mu;
    std::condition_variable cv;
    u32 count;
    u32 max;
    u32 waiters = 0;
};

// Guards the set of bounded handles and the counters.
std::mutex g_mu;
std::set<Sem *> g_sems;
u32 g_refused = 0;

// The pointer is only compared, not followed, until it is found in the set. The lock is gone when
// the caller uses the result, so a handle must not be released while another call on it runs.
Sem *bounded(sem_handle s)
{
    std::lock_guard<std::mutex> lock(g_mu);
    auto *sem = static_cast<Sem *>(s);
    return g_sems.count(sem) != 0 ? sem : nullptr;
}

i32 create(sem_handle *out, u32 init_count, u32 max_count)
{
    if (out == nullptr || max_count == 0 || init_count > max_count) {
        return kPostRefused;
    }
    auto *sem = new Sem;
    sem->count = init_count;
    sem->max = max_count;
    std::lock_guard<std::mutex> lock(g_mu);
    g_sems.insert(sem);
    *out = sem;
    return OPRT_OK;
}

// Waits for a count; false when the deadline (if any) passed first.
bool take(Sem *sem, const std::chrono::steady_clock::time_point *deadline)
{
    std::unique_lock<std::mutex> lock(sem->mu);
    // Counted under the lock, which the wait gives up while it sleeps, so parked() sees this
    // thread only when it really waits.
    ++sem->waiters;
    bool got = true;
    if (deadline == nullptr) {
        sem->cv.wait(lock, [sem] { return sem->count > 0; });
    } else {
        // The condition is tested once more at the deadline, so a count posted just in time is
        // still taken.
        got = sem->cv.wait_until(lock, *deadline, [sem] { return sem->count > 0; });
    }
    --sem->waiters;
    if (got) {
        --sem->count;
    }
    return got;
}

i32 wait(sem_handle s)
{
    Sem *sem = bounded(s);
    if (sem == nullptr) {
        return vexo_os_adapt_semaphore_wait(s);
    }
    take(sem, nullptr);
    return OPRT_OK;
}

i32 waittimeout(sem_handle s, u32 ms)
{
    Sem *sem = bounded(s);
    if (sem == nullptr) {
        return vexo_os_adapt_semaphore_waittimeout(s, ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return take(sem, &deadline) ? OPRT_OK : kTimedOut;
}

i32 post(sem_handle s)
{
    Sem *sem = bounded(s);
    if (sem == nullptr) {
        return vexo_os_adapt_semaphore_post(s);
    }
    {
        // This lock ends with the block, before g_mu is taken: parked() locks in the opposite
        // order, and holding both here could deadlock.
        std::lock_guard<std::mutex> lock(sem->mu);
        if (sem->count < sem->max) {
            ++sem->count;
            sem->cv.notify_one();
            return OPRT_OK;
        }
    }
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_refused;
    return kPostRefused;
}

i32 release(sem_handle s)
{
    Sem *sem = bounded(s);
    if (sem == nullptr) {
        return vexo_os_adapt_semaphore_release(s);
    }
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_sems.erase(sem);
    }
    delete sem;
    return OPRT_OK;
}

const os_semaphore_intf_s kTable = {create, wait, waittimeout, post, release};

}  // namespace

BoundedSemaphores::BoundedSemaphores()
{
    ensure_platform();
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_refused = 0;
    }
    install_table(INTF_SEMAPHORE, &kTable);
}

BoundedSemaphores::~BoundedSemaphores() { restore_table(INTF_SEMAPHORE); }

u32 BoundedSemaphores::refused_posts() const
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_refused;
}

bool BoundedSemaphores::parked(u32 waiters) const
{
    std::lock_guard<std::mutex> lock(g_mu);
    u32 parked = 0;
    for (Sem *sem : g_sems) {
        std::lock_guard<std::mutex> sem_lock(sem->mu);
        // A count left over means some thread could still get through, so nothing is settled yet.
        if (sem->count != 0) {
            return false;
        }
        parked += sem->waiters;
    }
    return parked == waiters;
}

}  // namespace vexo_test
