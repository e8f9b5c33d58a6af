// Linux port of the memory, mutex, semaphore and thread tables.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <new>

#include "linux_clock.h"
#include "os_intf_register.h"
#include "uni_log.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace {

// Implements the memory, mutex, semaphore and thread tables on malloc, pthreads and POSIX
// semaphores, and registers them with the port's other tables in vexo_os_init. A handle is a
// pointer to a heap object that belongs to the caller from a successful create until the matching
// release. A null handle is answered with OPRT_INVALID_PARM, while a system failure becomes one of
// the codes below or, for thread creation, the raw pthread error. Both semaphore waits resume
// after a signal, so callers see a post, a time-out or a real failure.
constexpr i32 kMutexInitFailed = -260;
constexpr i32 kMutexLockFailed = -261;
constexpr i32 kMutexUnlockFailed = -264;
constexpr i32 kDestroyFailed = -265;
constexpr i32 kSemInitFailed = -270;
constexpr i32 kSemWaitFailed = -271;
constexpr i32 kSemPostFailed = -272;
constexpr i32 kSemTimedOut = -24;  // the unified "timed out" code

// What an os_thread_handle points to. The new thread reads entry and arg from it and
// vexo_os_adapt_thread_is_self reads id later, so it must stay allocated until both are done with
// it.
struct linux_thread_s {
    pthread_t id;
    os_thread_entry entry;
    void *arg;
};

sem_t *CreateSemaphore() { return static_cast<sem_t *>(vexo_os_adapt_system_malloc(sizeof(sem_t))); }

i32 InitSemaphore(sem_t *sem, u32 init_count, u32 /*max_count: not enforced*/)
{
    if (sem == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The 0 before init_count makes the semaphore private to the threads of this process.
    return sem_init(sem, 0, init_count) == 0 ? OPRT_OK : kSemInitFailed;
}

// Adapts the entry's signature to the one pthread_create wants. Nobody reads the returned null,
// since the threads are created detached.
void *vexo_os_adapt_thread_wrap_func(void *arg)
{
    auto *rec = static_cast<linux_thread_s *>(arg);
    if (rec != nullptr && rec->entry != nullptr) {
        rec->entry(rec->arg);
    }
    return nullptr;
}

constexpr os_memory_intf_s m_vexo_os_memory_intfs = {
    vexo_os_adapt_system_malloc,
    vexo_os_adapt_system_free,
};

// Filled by position: lock, unlock and release share one signature, so a swapped pair would still
// compile.
constexpr os_mutex_intf_s m_vexo_os_mutex_intfs = {
    vexo_os_adapt_mutex_create_init,
    vexo_os_adapt_mutex_lock,
    vexo_os_adapt_mutex_unlock,
    vexo_os_adapt_mutex_release,
};

constexpr os_semaphore_intf_s m_vexo_os_semaphore_intfs = {
    vexo_os_adapt_semaphore_create_init, vexo_os_adapt_semaphore_wait,
    vexo_os_adapt_semaphore_waittimeout, vexo_os_adapt_semaphore_post,
    vexo_os_adapt_semaphore_release,
};

constexpr os_thread_intf_s m_vexo_os_thread_intfs = {
    vexo_os_adapt_thread_create,
    vexo_os_adapt_thread_release,
    vexo_os_adapt_thread_is_self,
    vexo_os_adapt_thread_set_self_name,
};


}  // namespace

using vexo::hal::register_table;

extern "C" {

VEXO_API i32 vexo_os_adapt_reg_memory_intf(void) { return register_table(INTF_MEMORY, m_vexo_os_memory_intfs); }
VEXO_API i32 vexo_os_adapt_reg_mutex_intf(void) { return register_table(INTF_MUTEX, m_vexo_os_mutex_intfs); }
VEXO_API i32 vexo_os_adapt_reg_semaphore_intf(void)
{
    return register_table(INTF_SEMAPHORE, m_vexo_os_semaphore_intfs);
}
VEXO_API i32 vexo_os_adapt_reg_thread_intf(void) { return register_table(INTF_THREAD, m_vexo_os_thread_intfs); }

// The registrations run in turn whatever the earlier ones return; the caller gets the result of
// the last, the system table.
VEXO_API i32 vexo_os_init(void)
{
    vexo_os_adapt_reg_memory_intf();
    vexo_os_adapt_reg_mutex_intf();
    vexo_os_adapt_reg_semaphore_intf();
    vexo_os_adapt_reg_thread_intf();
    vexo_os_adapt_reg_fs_intf();
    vexo_os_adapt_reg_network_intf();
    vexo_os_adapt_reg_output_intf();
    return vexo_os_adapt_reg_system_intf();
}

// ---- memory --------------------------------------------------------------

VEXO_API void *vexo_os_adapt_system_malloc(u32 size) { return malloc(size); }
VEXO_API void vexo_os_adapt_system_free(void *ptr) { free(ptr); }

// ---- mutex ---------------------------------------------------------------

VEXO_API i32 vexo_os_adapt_mutex_create_init(mutex_handle *out)
{
    if (out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *m = static_cast<pthread_mutex_t *>(vexo_os_adapt_system_malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // Null attributes give the default mutex, which on Linux is not recursive: a thread that locks
    // it twice waits for itself.
    if (pthread_mutex_init(m, nullptr) != 0) {
        vexo_os_adapt_system_free(m);
        return kMutexInitFailed;
    }
    *out = m;
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_mutex_lock(mutex_handle m)
{
    if (m == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(m)) == 0 ? OPRT_OK : kMutexLockFailed;
}

VEXO_API i32 vexo_os_adapt_mutex_unlock(mutex_handle m)
{
    if (m == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m)) == 0 ? OPRT_OK : kMutexUnlockFailed;
}

VEXO_API i32 vexo_os_adapt_mutex_release(mutex_handle m)
{
    if (m == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A mutex that cannot be destroyed, such as one still locked, keeps its memory, and the handle
    // remains valid for another attempt.
    if (pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m)) != 0) {
        return kDestroyFailed;
    }
    vexo_os_adapt_system_free(m);
    return OPRT_OK;
}

// ---- semaphore -----------------------------------------------------------

VEXO_API i32 vexo_os_adapt_semaphore_create_init(sem_handle *out, u32 init_count, u32 max_count)
{
    if (out == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    sem_t *sem = CreateSemaphore();
    *out = sem;
    if (sem == nullptr) {
        PR_ERR("malloc fails");
        return OPRT_MALLOC_FAILED;
    }
    if (InitSemaphore(sem, init_count, max_count) != OPRT_OK) {
        // *out was already set above, unlike in mutex creation, so it has to be cleared too or the
        // caller would hold a pointer to freed memory.
        vexo_os_adapt_system_free(sem);
        *out = nullptr;
        PR_ERR("semaphore init fails %d %d", static_cast<int>(init_count), static_cast<int>(max_count));
        return kSemInitFailed;
    }
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_semaphore_wait(sem_handle s)
{
    if (s == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A host's signal handler installed without SA_RESTART interrupts the
    // wait; callers free what the poster still uses once the wait returns,
    // so only a post (or a real failure) may end it.
    for (;;) {
        if (sem_wait(static_cast<sem_t *>(s)) == 0) {
            return OPRT_OK;
        }
        if (errno != EINTR) {
            return kSemWaitFailed;
        }
    }
}

// A monotonic deadline so that setting the wall clock neither shortens nor
// stretches the wait; an interrupted wait resumes towards the same deadline.
VEXO_API i32 vexo_os_adapt_semaphore_waittimeout(sem_handle s, u32 ms)
{
    if (s == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // With ms 0 the deadline is reached at once and the call becomes a poll: it takes a post that
    // is already there or returns kSemTimedOut.
    const timespec deadline = vexo::port::monotonic_deadline(ms);
    for (;;) {
        if (sem_clockwait(static_cast<sem_t *>(s), CLOCK_MONOTONIC, &deadline) == 0) {
            return OPRT_OK;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == ETIMEDOUT ? kSemTimedOut : kSemWaitFailed;
    }
}

VEXO_API i32 vexo_os_adapt_semaphore_post(sem_handle s)
{
    if (s == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return sem_post(static_cast<sem_t *>(s)) == 0 ? OPRT_OK : kSemPostFailed;
}

VEXO_API i32 vexo_os_adapt_semaphore_release(sem_handle s)
{
    if (s == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The memory goes back even when sem_destroy fails, unlike the mutex's, so the handle is dead
    // after this call and no thread may still be waiting on it.
    const int rc = sem_destroy(static_cast<sem_t *>(s));
    vexo_os_adapt_system_free(s);
    return rc == 0 ? OPRT_OK : kDestroyFailed;
}

// ---- thread --------------------------------------------------------------

// The name, stack size and priority are accepted and left to the C library:
// stack sizes sized for a small MIPS target are below what glibc threads
// need here, and priorities need privileges a host rarely grants.
VEXO_API i32 vexo_os_adapt_thread_create(os_thread_handle *out, const char * /*name*/,
                                         u32 /*stack_size*/, u32 /*priority*/,
                                         os_thread_entry entry, void *arg)
{
    auto *rec = static_cast<linux_thread_s *>(vexo_os_adapt_system_malloc(sizeof(linux_thread_s)));
    if (rec == nullptr) {
        return OPRT_COM_ERROR;
    }
    memset(rec, 0, sizeof(*rec));
    rec->entry = entry;
    rec->arg = arg;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached, because no function here joins a thread: the system reclaims its resources once
    // the entry returns.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&rec->id, &attr, vexo_os_adapt_thread_wrap_func, rec);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error as a positive number instead of setting errno. No thread
    // has started, so the record is still ours to free.
    if (rc != 0) {
        vexo_os_adapt_system_free(rec);
        return rc;
    }
    if (out != nullptr) {
        *out = rec;
    }
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_thread_release(os_thread_handle t)
{
    if (t == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Frees the record alone; the thread is neither stopped nor waited for.
    vexo_os_adapt_system_free(t);
    return OPRT_OK;
}

// The return value tells only whether the question could be answered; the answer, 1 or 0, goes to
// *is_self.
VEXO_API i32 vexo_os_adapt_thread_is_self(os_thread_handle t, u32 *is_self)
{
    if (t == nullptr || is_self == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *is_self = pthread_equal(static_cast<linux_thread_s *>(t)->id, pthread_self()) ? 1 : 0;
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_thread_set_self_name(const char *name)
{
    if (name != nullptr) {
        // The kernel keeps 15 characters and a terminator.
        char shortname[16];
        strncpy(shortname, name, sizeof(shortname) - 1);
        // strncpy writes no terminator when the name fills the space, so it is set here:
        // "message-dispatcher" becomes "message-dispatc".
        shortname[sizeof(shortname) - 1] = '\0';
        prctl(PR_SET_NAME, shortname, 0, 0, 0);
    }
    return OPRT_OK;
}

}  // extern "C"
