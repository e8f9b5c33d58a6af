// The vexo_hal_* dispatch functions. Each one is the same pattern (see
// os_intf_cache.h) instantiated with its slot and its default result; the
// defaults are the only thing that differs between them.
#include <stdio.h>
#include <stdlib.h>

#include "os_intf_cache.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

using vexo::hal::dispatch;
using vexo::hal::dispatch_void;

namespace {
// Forwards the library's platform calls to the functions that registered tables hold for them, and
// supplies a result when a table or slot is missing. Each call names its slot by a member pointer,
// whose class selects the cached table, so no kind number appears here. Results pass through
// unchanged except in fd_isset, which folds negative answers to 0. In debug builds the mutex calls
// also keep a per-thread list of held handles, which mutex_held searches for assert_held. Tables
// must be registered before the calls that need them; an earlier call just gets the default.
constexpr i32 kNotSupported = OPRT_NOT_SUPPORTED;
constexpr u32 kAllOnes = 0xFFFFFFFFu;

#ifndef NDEBUG
// Debug builds remember, per thread, the mutexes that thread holds, so that
// code relying on a lock can check it holds it. The list belongs to its
// thread alone and needs no lock of its own. A thread holding more than the
// list's room is no longer checked (held() answers yes).
struct HeldMutexes {
    static constexpr u32 kRoom = 32;
    // Entries 0 to cnt - 1 are in use; their order is not the locking order once an entry has been
    // removed.
    mutex_handle m[kRoom];
    u32 cnt;
    // Counts the locks taken while the list was full. Their handles are not stored: a 33rd lock
    // with 32 listed just makes this 1.
    u32 overflow;
};
// Zero-initialised for each new thread, so a thread starts with nothing held.
thread_local HeldMutexes t_held{};

// Does not look for duplicates: a handle locked twice by one thread gets two entries and needs two
// unlocks to disappear from the list.
void note_locked(mutex_handle m)
{
    if (t_held.cnt < HeldMutexes::kRoom) {
        t_held.m[t_held.cnt++] = m;
    } else {
        ++t_held.overflow;
    }
}

// Searches from the newest entry, since locks are usually released in the reverse of the order
// they were taken.
void note_unlocked(mutex_handle m)
{
    for (u32 i = t_held.cnt; i > 0; --i) {
        if (t_held.m[i - 1] == m) {
            // The last entry fills the hole, which avoids shifting the rest: with A, B, C listed,
            // releasing A leaves C, B. When the match is the last entry, it is copied onto itself
            // and just the count drops.
            t_held.m[i - 1] = t_held.m[--t_held.cnt];
            return;
        }
    }
    // A handle that is not listed is taken to be one of the uncounted-by-name locks. With no
    // overflow either, as when the lock call had failed, nothing changes and the counter cannot
    // wrap below zero.
    if (t_held.overflow > 0) {
        --t_held.overflow;
    }
}
#endif
}  // namespace

#ifndef NDEBUG
namespace vexo {
bool mutex_held(mutex_handle m)
{
    // Releasing a listed lock does not end this state. With 33 locks held, releasing a listed one
    // leaves 31 entries and an overflow of 1, and the answer stays yes until the unlisted one is
    // released too.
    if (t_held.overflow > 0) {
        return true;
    }
    for (u32 i = 0; i < t_held.cnt; ++i) {
        if (t_held.m[i] == m) {
            return true;
        }
    }
    return false;
}

// The place printed is that of the assert_held call, whose file and line defaults are filled in at
// the caller.
void mutex_not_held(mutex_handle m, const char *file, int line)
{
    fprintf(stderr, "%s:%d: mutex %p is not held by this thread\n", file, line, m);
    // The declaration promises that this function does not return, so it has to end the process
    // here.
    abort();
}
}  // namespace vexo
#endif

extern "C" {

// ---- os_memory_intf_s ----

VEXO_API void *vexo_hal_system_malloc(u32 size)
{
    // The cast is needed because dispatch deduces its result type from both the slot and the
    // fallback; a bare nullptr has a type of its own and would not match. Without a table the
    // result looks like an allocation failure.
    return dispatch(&os_memory_intf_s::malloc, static_cast<void *>(nullptr), size);
}

VEXO_API void vexo_hal_system_free(void *ptr)
{
    // Without a table the block is not released, and the caller gets no sign of it.
    dispatch_void(&os_memory_intf_s::free, ptr);
}

// ---- os_mutex_intf_s ----

VEXO_API i32 vexo_hal_mutex_create_init(mutex_handle *out)
{
    // When the slot is missing, *out is not written, so check the result before using the handle.
    return dispatch(&os_mutex_intf_s::create_init, i32{kNotSupported}, out);
}

VEXO_API i32 vexo_hal_mutex_lock(mutex_handle m)
{
    const i32 rc = dispatch(&os_mutex_intf_s::lock, i32{kNotSupported}, m);
#ifndef NDEBUG
    // Just a lock that was really obtained is noted. If the platform call fails or the slot is
    // missing, mutex_held keeps answering from the earlier entries.
    if (rc == OPRT_OK) {
        note_locked(m);
    }
#endif
    return rc;
}

VEXO_API i32 vexo_hal_mutex_unlock(mutex_handle m)
{
#ifndef NDEBUG
    // Forgotten before the unlock: once unlocked, another thread may take it.
    note_unlocked(m);
#endif
    return dispatch(&os_mutex_intf_s::unlock, i32{kNotSupported}, m);
}

VEXO_API i32 vexo_hal_mutex_release(mutex_handle m)
{
    // Leaves the debug list alone, so a mutex has to be unlocked before it is released; otherwise
    // its entry would stay behind for this thread.
    return dispatch(&os_mutex_intf_s::release, i32{kNotSupported}, m);
}

// ---- os_semaphore_intf_s ----

VEXO_API i32 vexo_hal_semaphore_create_init(sem_handle *out, u32 init_count, u32 max_count)
{
    return dispatch(&os_semaphore_intf_s::create_init, i32{kNotSupported}, out, init_count, max_count);
}

VEXO_API i32 vexo_hal_semaphore_wait(sem_handle s)
{
    // A missing slot returns -256 at once without waiting, so a caller that ignores the result
    // would run on as if it had been signalled.
    return dispatch(&os_semaphore_intf_s::wait, i32{kNotSupported}, s);
}

VEXO_API i32 vexo_hal_semaphore_waittimeout(sem_handle s, u32 ms)
{
    // The -256 default also comes back without any delay. A loop that treats every non-zero result
    // as a time-out would then spin instead of pausing for ms.
    return dispatch(&os_semaphore_intf_s::waittimeout, i32{kNotSupported}, s, ms);
}

VEXO_API i32 vexo_hal_semaphore_post(sem_handle s)
{
    return dispatch(&os_semaphore_intf_s::post, i32{kNotSupported}, s);
}

VEXO_API i32 vexo_hal_semaphore_release(sem_handle s)
{
    return dispatch(&os_semaphore_intf_s::release, i32{kNotSupported}, s);
}

// ---- os_thread_intf_s ----

VEXO_API i32 vexo_hal_thread_create(os_thread_handle *out, const char *name, u32 stack_size, u32 priority, os_thread_entry entry, void *arg)
{
    // On the default path no thread exists and arg has not been handed to anyone, so the caller
    // still has to clean it up.
    return dispatch(&os_thread_intf_s::create, i32{kNotSupported}, out, name, stack_size, priority, entry, arg);
}

VEXO_API i32 vexo_hal_thread_release(os_thread_handle t)
{
    return dispatch(&os_thread_intf_s::release, i32{kNotSupported}, t);
}

VEXO_API i32 vexo_hal_thread_is_self(os_thread_handle t, u32 *is_self)
{
    // The default leaves *is_self as it was; set it beforehand or test the result first.
    return dispatch(&os_thread_intf_s::is_self, i32{kNotSupported}, t, is_self);
}

VEXO_API i32 vexo_hal_thread_set_self_name(const char *name)
{
    return dispatch(&os_thread_intf_s::set_self_name, i32{kNotSupported}, name);
}

// ---- os_fs_intf_s ----

VEXO_API i32 vexo_hal_fs_mkdir(const char *path)
{
    return dispatch(&os_fs_intf_s::fs_mkdir, i32{kNotSupported}, path);
}

VEXO_API i32 vexo_hal_fs_remove(const char *path)
{
    return dispatch(&os_fs_intf_s::fs_remove, i32{kNotSupported}, path);
}

VEXO_API i32 vexo_hal_fs_mode(const char *path, u32 *mode)
{
    return dispatch(&os_fs_intf_s::fs_mode, i32{kNotSupported}, path, mode);
}

VEXO_API i32 vexo_hal_fs_is_exist(const char *path, bool *is_exist)
{
    // A missing slot does not mean "does not exist": *is_exist is left unwritten and just the
    // return value tells the difference.
    return dispatch(&os_fs_intf_s::fs_is_exist, i32{kNotSupported}, path, is_exist);
}

VEXO_API i32 vexo_hal_fs_rename(const char *path_old, const char *path_new)
{
    return dispatch(&os_fs_intf_s::fs_rename, i32{kNotSupported}, path_old, path_new);
}

VEXO_API i32 vexo_hal_dir_open(const char *path, dir_handle *dir)
{
    return dispatch(&os_fs_intf_s::dir_open, i32{kNotSupported}, path, dir);
}

VEXO_API i32 vexo_hal_dir_close(dir_handle dir)
{
    return dispatch(&os_fs_intf_s::dir_close, i32{kNotSupported}, dir);
}

VEXO_API i32 vexo_hal_dir_read(dir_handle dir, dir_entry *entry)
{
    // On the default path *entry is not written, so it must not be passed on to the name and type
    // queries.
    return dispatch(&os_fs_intf_s::dir_read, i32{kNotSupported}, dir, entry);
}

VEXO_API i32 vexo_hal_dir_name(dir_entry entry, const char **name)
{
    return dispatch(&os_fs_intf_s::dir_name, i32{kNotSupported}, entry, name);
}

VEXO_API i32 vexo_hal_dir_is_directory(dir_entry entry, bool *is_dir)
{
    return dispatch(&os_fs_intf_s::dir_is_directory, i32{kNotSupported}, entry, is_dir);
}

VEXO_API i32 vexo_hal_dir_is_regular(dir_entry entry, bool *is_regular)
{
    return dispatch(&os_fs_intf_s::dir_is_regular, i32{kNotSupported}, entry, is_regular);
}

VEXO_API file_handle vexo_hal_fopen(const char *path, const char *mode)
{
    // The same NULL as for a file that could not be opened, so callers need one check for both
    // cases.
    return dispatch(&os_fs_intf_s::fopen, file_handle{nullptr}, path, mode);
}

VEXO_API i32 vexo_hal_fclose(file_handle fp)
{
    return dispatch(&os_fs_intf_s::fclose, i32{kNotSupported}, fp);
}

VEXO_API i32 vexo_hal_fread(void *buf, i32 len, file_handle fp)
{
    // Test the count for a negative value before using it as a length: -256 converted to u32 is
    // 4294967040.
    return dispatch(&os_fs_intf_s::fread, i32{kNotSupported}, buf, len, fp);
}

VEXO_API i32 vexo_hal_fwrite(const void *buf, i32 len, file_handle fp)
{
    return dispatch(&os_fs_intf_s::fwrite, i32{kNotSupported}, buf, len, fp);
}

VEXO_API i32 vexo_hal_fsync(file_handle fp)
{
    return dispatch(&os_fs_intf_s::fsync, i32{kNotSupported}, fp);
}

VEXO_API char *vexo_hal_fgets(char *buf, i32 len, file_handle fp)
{
    // NULL is also what a C stream gives at end of file or on an error, so a reading loop ends
    // normally without a table.
    return dispatch(&os_fs_intf_s::fgets, static_cast<char *>(nullptr), buf, len, fp);
}

VEXO_API i32 vexo_hal_feof(file_handle fp)
{
    // The default 0 means "not at the end". A loop that runs until this is true must also stop
    // when the read itself fails, or it would not end without a table.
    return dispatch(&os_fs_intf_s::feof, i32{0}, fp);
}

VEXO_API i32 vexo_hal_fseek(file_handle fp, i64 offs, i32 whence)
{
    return dispatch(&os_fs_intf_s::fseek, i32{kNotSupported}, fp, offs, whence);
}

VEXO_API i64 vexo_hal_ftell(file_handle fp)
{
    // The default is widened to i64 so that it matches the slot's result type; it stays -256 and
    // can be told from an offset by its sign.
    return dispatch(&os_fs_intf_s::ftell, i64{i64{kNotSupported}}, fp);
}

// ---- os_network_intf_s ----

VEXO_API unw_errno_e vexo_hal_net_get_errno(void)
{
    // -256 lies outside the UNW_* list, which ends at -29.
    return dispatch(&os_network_intf_s::get_errno, unw_errno_e{kNotSupported});
}

VEXO_API i32 vexo_hal_net_fd_set(i32 fd, unw_fd_set_s *fds)
{
    // Without a table the set keeps its former contents, as it does for the clear and zero calls
    // below.
    return dispatch(&os_network_intf_s::fd_set, i32{kNotSupported}, fd, fds);
}

VEXO_API i32 vexo_hal_net_fd_clear(i32 fd, unw_fd_set_s *fds)
{
    return dispatch(&os_network_intf_s::fd_clear, i32{kNotSupported}, fd, fds);
}

VEXO_API i32 vexo_hal_net_fd_isset(i32 fd, unw_fd_set_s *fds)
{
    const i32 r = dispatch(&os_network_intf_s::fd_isset, i32{0}, fd, fds);
    // A negative error code would count as true in a plain condition, so it becomes 0, "not set".
    // Positive answers pass as they are and need not be 1; test for non-zero.
    return r < 0 ? 0 : r;
}

VEXO_API i32 vexo_hal_net_fd_zero(unw_fd_set_s *fds)
{
    return dispatch(&os_network_intf_s::fd_zero, i32{kNotSupported}, fds);
}

VEXO_API i32 vexo_hal_net_select(i32 maxfd, unw_fd_set_s *readfds, unw_fd_set_s *writefds, unw_fd_set_s *errorfds, u32 ms_timeout)
{
    // Without a table this returns at once and leaves the sets as the caller filled them, so they
    // must not be read as ready descriptors unless the result is positive.
    return dispatch(&os_network_intf_s::select, i32{kNotSupported}, maxfd, readfds, writefds, errorfds, ms_timeout);
}

VEXO_API i32 vexo_hal_net_get_nonblock(i32 fd)
{
    // Check the sign before using the result as a yes or no, since -256 is non-zero.
    return dispatch(&os_network_intf_s::get_nonblock, i32{kNotSupported}, fd);
}

VEXO_API i32 vexo_hal_net_set_block(i32 fd, bool block)
{
    return dispatch(&os_network_intf_s::set_block, i32{kNotSupported}, fd, block);
}

VEXO_API i32 vexo_hal_net_close(i32 fd)
{
    return dispatch(&os_network_intf_s::close, i32{kNotSupported}, fd);
}

VEXO_API i32 vexo_hal_net_shutdown(i32 fd, i32 how)
{
    return dispatch(&os_network_intf_s::shutdown, i32{kNotSupported}, fd, how);
}

VEXO_API i32 vexo_hal_net_socket_create(unw_protocol_type_e type)
{
    // The default is negative and therefore cannot be mistaken for a descriptor.
    return dispatch(&os_network_intf_s::socket_create, i32{kNotSupported}, type);
}

VEXO_API i32 vexo_hal_net_connect(i32 fd, unw_ip_addr addr, u16 port)
{
    return dispatch(&os_network_intf_s::connect, i32{kNotSupported}, fd, addr, port);
}

VEXO_API i32 vexo_hal_net_connect_raw(i32 fd, const void *sockaddr, i32 len)
{
    return dispatch(&os_network_intf_s::connect_raw, i32{kNotSupported}, fd, sockaddr, len);
}

VEXO_API i32 vexo_hal_net_bind(i32 fd, unw_ip_addr addr, u16 port)
{
    return dispatch(&os_network_intf_s::bind, i32{kNotSupported}, fd, addr, port);
}

VEXO_API i32 vexo_hal_net_listen(i32 fd, i32 backlog)
{
    return dispatch(&os_network_intf_s::listen, i32{kNotSupported}, fd, backlog);
}

VEXO_API i32 vexo_hal_net_send(i32 fd, const void *buf, u32 nbytes)
{
    return dispatch(&os_network_intf_s::send, i32{kNotSupported}, fd, buf, nbytes);
}

VEXO_API i32 vexo_hal_net_send_to(i32 fd, const void *buf, u32 nbytes, unw_ip_addr addr, u16 port)
{
    return dispatch(&os_network_intf_s::send_to, i32{kNotSupported}, fd, buf, nbytes, addr, port);
}

VEXO_API i32 vexo_hal_net_recv(i32 fd, void *buf, u32 nbytes)
{
    return dispatch(&os_network_intf_s::recv, i32{kNotSupported}, fd, buf, nbytes);
}

VEXO_API i32 vexo_hal_net_recv_nowait(i32 fd, void *buf, u32 nbytes)
{
    // This slot is optional, so -256 has a use of its own: it tells the caller to fall back to
    // switching the socket's mode, while -1 means the receive itself gave nothing.
    return dispatch(&os_network_intf_s::recv_nowait, i32{kNotSupported}, fd, buf, nbytes);
}

VEXO_API i32 vexo_hal_net_recvfrom(i32 fd, void *buf, u32 nbytes, unw_ip_addr *addr, u16 *port)
{
    // On the default path neither *addr nor *port is written.
    return dispatch(&os_network_intf_s::recvfrom, i32{kNotSupported}, fd, buf, nbytes, addr, port);
}

VEXO_API i32 vexo_hal_net_set_timeout(i32 fd, i32 ms_timeout, unw_trans_type_e type)
{
    return dispatch(&os_network_intf_s::set_timeout, i32{kNotSupported}, fd, ms_timeout, type);
}

VEXO_API i32 vexo_hal_net_set_bufsize(i32 fd, i32 buf_size, unw_trans_type_e type)
{
    return dispatch(&os_network_intf_s::set_bufsize, i32{kNotSupported}, fd, buf_size, type);
}

VEXO_API i32 vexo_hal_net_set_reuse(i32 fd)
{
    return dispatch(&os_network_intf_s::set_reuse, i32{kNotSupported}, fd);
}

VEXO_API i32 vexo_hal_net_disable_nagle(i32 fd)
{
    return dispatch(&os_network_intf_s::disable_nagle, i32{kNotSupported}, fd);
}

VEXO_API i32 vexo_hal_net_set_boardcast(i32 fd)
{
    return dispatch(&os_network_intf_s::set_boardcast, i32{kNotSupported}, fd);
}

VEXO_API i32 vexo_hal_net_gethostbyname(const char *domain, unw_ip_addr *addr)
{
    return dispatch(&os_network_intf_s::gethostbyname, i32{kNotSupported}, domain, addr);
}

VEXO_API i32 vexo_hal_net_accept(i32 fd, unw_ip_addr *addr, u16 *port)
{
    return dispatch(&os_network_intf_s::accept, i32{kNotSupported}, fd, addr, port);
}

VEXO_API i32 vexo_hal_net_recv_nd_size(i32 fd, void *buf, u32 buf_size, u32 nd_size)
{
    // nd_size is the exact count wanted and buf_size the room in buf, two u32 values side by side
    // that the compiler will not notice being swapped.
    return dispatch(&os_network_intf_s::recv_nd_size, i32{kNotSupported}, fd, buf, buf_size, nd_size);
}

VEXO_API unw_ip_addr vexo_hal_net_str2addr(const char *ip_str)
{
    return dispatch(&os_network_intf_s::str2addr, unw_ip_addr{kAllOnes}, ip_str);
}

VEXO_API const char *vexo_hal_net_addr2str(unw_ip_addr addr)
{
    // Callers must allow for NULL before passing the result to a text format.
    return dispatch(&os_network_intf_s::addr2str, static_cast<const char *>(nullptr), addr);
}

VEXO_API i32 vexo_hal_net_set_keepalive(i32 fd, bool alive, u32 idle, u32 intr, u32 cnt)
{
    return dispatch(&os_network_intf_s::set_keepalive, i32{kNotSupported}, fd, alive, idle, intr, cnt);
}

VEXO_API i32 vexo_hal_net_socket_bind(i32 fd, const char *ip)
{
    return dispatch(&os_network_intf_s::socket_bind, i32{kNotSupported}, fd, ip);
}

VEXO_API i32 vexo_hal_net_set_cloexec(i32 fd)
{
    return dispatch(&os_network_intf_s::set_cloexec, i32{kNotSupported}, fd);
}

VEXO_API i32 vexo_hal_net_get_socket_ip(i32 fd, unw_ip_addr *addr)
{
    return dispatch(&os_network_intf_s::get_socket_ip, i32{kNotSupported}, fd, addr);
}

VEXO_API u32 vexo_hal_net_addr(const char *ip_str)
{
    return dispatch(&os_network_intf_s::addr, u32{kAllOnes}, ip_str);
}

// ---- os_output_intf_s ----

VEXO_API void vexo_hal_output_log(const char *str)
{
    // Text logged before an output table is registered is dropped, not kept for later.
    dispatch_void(&os_output_intf_s::output_log, str);
}

VEXO_API i32 vexo_hal_log_close(void)
{
    return dispatch(&os_output_intf_s::log_close, i32{kNotSupported});
}

VEXO_API i32 vexo_hal_log_open(void)
{
    return dispatch(&os_output_intf_s::log_open, i32{kNotSupported});
}

// ---- os_system_intf_s ----

VEXO_API u64 vexo_hal_get_systemtickcount(void)
{
    // The conversion from a negative constant has to be a cast, since braces reject it as
    // narrowing. The caller sees 18446744073709551360, which is 2^64 - 256, and the same value
    // each time, so a difference between two readings is 0.
    return dispatch(&os_system_intf_s::get_systemtickcount, u64{static_cast<u64>(i64{kNotSupported})});
}

VEXO_API u32 vexo_hal_get_tickratems(void)
{
    // As an unsigned value the default is 4294967040, not a negative number; compare with the
    // converted constant to recognise it.
    return dispatch(&os_system_intf_s::get_tickratems, u32{static_cast<u32>(kNotSupported)});
}

VEXO_API void vexo_hal_system_sleep(u32 ms)
{
    // Without a table this returns immediately, so a polling loop that relies on it for its pace
    // runs at full speed.
    dispatch_void(&os_system_intf_s::system_sleep, ms);
}

VEXO_API void vexo_hal_system_reset(void)
{
    // Returns to the caller when no table is present, so the code after the call has to cope with
    // still running.
    dispatch_void(&os_system_intf_s::system_reset);
}

VEXO_API u32 vexo_hal_watchdog_init_start(u32 timeval)
{
    // The result is unsigned, so a missing slot shows as 4294967040 and a test for less than zero
    // would not catch it.
    return dispatch(&os_system_intf_s::watchdog_init_start, u32{static_cast<u32>(kNotSupported)}, timeval);
}

VEXO_API void vexo_hal_watchdog_refresh(void)
{
    dispatch_void(&os_system_intf_s::watchdog_refresh);
}

VEXO_API void vexo_hal_watchdog_stop(void)
{
    dispatch_void(&os_system_intf_s::watchdog_stop);
}

VEXO_API i32 vexo_hal_system_getheapsize(void)
{
    return dispatch(&os_system_intf_s::system_getheapsize, i32{kNotSupported});
}

VEXO_API i32 vexo_hal_system_get_rst_info(void)
{
    // The default is 255 and not -256, so a sign test does not reveal a missing slot here.
    return dispatch(&os_system_intf_s::system_get_rst_info, i32{255});
}

VEXO_API i32 vexo_hal_system_get_rst_ext_info(char **ext_info)
{
    // Also 255 when missing, and *ext_info is left unwritten; do not read the text in that case.
    return dispatch(&os_system_intf_s::system_get_rst_ext_info, i32{255}, ext_info);
}

VEXO_API u32 vexo_hal_get_random_data(u32 range)
{
    // The default ignores range: without a table the result is 4294967040 even when range is 10,
    // and it is the same on each call. A caller using it as an index must bound it.
    return dispatch(&os_system_intf_s::get_random_data, u32{static_cast<u32>(kNotSupported)}, range);
}

VEXO_API i32 vexo_hal_set_cpu_lp_mode(bool en, u32 mode)
{
    return dispatch(&os_system_intf_s::set_cpu_lp_mode, i32{kNotSupported}, en, mode);
}

// ---- os_wifi_intf_s ----

VEXO_API i32 vexo_hal_wifi_all_ap_scan(wifi_ap_info_s **ap_ary, u32 *num)
{
    // On the default path neither the array pointer nor the count is written, so there is nothing
    // to walk or to hand to vexo_hal_wifi_release_ap.
    return dispatch(&os_wifi_intf_s::all_ap_scan, i32{kNotSupported}, ap_ary, num);
}

VEXO_API i32 vexo_hal_wifi_assign_ap_scan(const char *ssid, wifi_ap_info_s **ap)
{
    return dispatch(&os_wifi_intf_s::assign_ap_scan, i32{kNotSupported}, ssid, ap);
}

VEXO_API i32 vexo_hal_wifi_release_ap(wifi_ap_info_s *ap)
{
    return dispatch(&os_wifi_intf_s::release_ap, i32{kNotSupported}, ap);
}

VEXO_API i32 vexo_hal_wifi_set_cur_channel(u8 chan)
{
    return dispatch(&os_wifi_intf_s::set_cur_channel, i32{kNotSupported}, chan);
}

VEXO_API i32 vexo_hal_wifi_get_cur_channel(u8 *chan)
{
    return dispatch(&os_wifi_intf_s::get_cur_channel, i32{kNotSupported}, chan);
}

VEXO_API i32 vexo_hal_wifi_sniffer_set(bool en, sniffer_cb cb)
{
    // The callback goes to the host as it is, so it is called directly from host code and not
    // through this layer.
    return dispatch(&os_wifi_intf_s::sniffer_set, i32{kNotSupported}, en, cb);
}

VEXO_API i32 vexo_hal_wifi_get_ip(wifi_if_e wf, nw_ip_s *ip)
{
    return dispatch(&os_wifi_intf_s::get_ip, i32{kNotSupported}, wf, ip);
}

VEXO_API i32 vexo_hal_wifi_set_mac(wifi_if_e wf, const nw_mac_s *mac)
{
    return dispatch(&os_wifi_intf_s::set_mac, i32{kNotSupported}, wf, mac);
}

VEXO_API i32 vexo_hal_wifi_get_mac(wifi_if_e wf, nw_mac_s *mac)
{
    return dispatch(&os_wifi_intf_s::get_mac, i32{kNotSupported}, wf, mac);
}

VEXO_API i32 vexo_hal_wifi_set_work_mode(wifi_work_mode_e mode)
{
    return dispatch(&os_wifi_intf_s::set_work_mode, i32{kNotSupported}, mode);
}

VEXO_API i32 vexo_hal_wifi_get_work_mode(wifi_work_mode_e *mode)
{
    return dispatch(&os_wifi_intf_s::get_work_mode, i32{kNotSupported}, mode);
}

VEXO_API i32 vexo_hal_wifi_ap_start(const wifi_ap_cfg_s *cfg)
{
    return dispatch(&os_wifi_intf_s::ap_start, i32{kNotSupported}, cfg);
}

VEXO_API i32 vexo_hal_wifi_ap_stop(void)
{
    return dispatch(&os_wifi_intf_s::ap_stop, i32{kNotSupported});
}

VEXO_API i32 vexo_hal_wifi_get_connected_ap_info_v2(void **fast_ap_info)
{
    // The record is opaque here; it is the host's own format, to be passed back through
    // vexo_hal_fast_station_connect_v2.
    return dispatch(&os_wifi_intf_s::get_connected_ap_info_v2, i32{kNotSupported}, fast_ap_info);
}

VEXO_API i32 vexo_hal_fast_station_connect_v2(const void *fast_ap_info)
{
    return dispatch(&os_wifi_intf_s::fast_station_connect_v2, i32{kNotSupported}, fast_ap_info);
}

VEXO_API i32 vexo_hal_wifi_station_connect(const char *ssid, const char *passwd)
{
    return dispatch(&os_wifi_intf_s::station_connect, i32{kNotSupported}, ssid, passwd);
}

VEXO_API i32 vexo_hal_wifi_station_disconnect(void)
{
    return dispatch(&os_wifi_intf_s::station_disconnect, i32{kNotSupported});
}

VEXO_API i32 vexo_hal_wifi_station_get_conn_ap_rssi(s8 *rssi)
{
    return dispatch(&os_wifi_intf_s::station_get_conn_ap_rssi, i32{kNotSupported}, rssi);
}

VEXO_API i32 vexo_hal_wifi_get_bssid(u8 *mac)
{
    return dispatch(&os_wifi_intf_s::get_bssid, i32{kNotSupported}, mac);
}

VEXO_API i32 vexo_hal_wifi_station_get_status(wifi_station_stat_e *stat)
{
    // Without a table *stat keeps its old value, so a loop waiting for WSS_GOT_IP should look at
    // the result as well.
    return dispatch(&os_wifi_intf_s::station_get_status, i32{kNotSupported}, stat);
}

VEXO_API i32 vexo_hal_wifi_set_country_code(u32 code)
{
    return dispatch(&os_wifi_intf_s::set_country_code, i32{kNotSupported}, code);
}

VEXO_API i32 vexo_hal_wifi_send_mgnt(const u8 *buf, u32 len)
{
    return dispatch(&os_wifi_intf_s::send_mgnt, i32{kNotSupported}, buf, len);
}

VEXO_API i32 vexo_hal_wifi_register_recv_mgnt_callback(bool enable, mgnt_recv_cb recv_cb)
{
    return dispatch(&os_wifi_intf_s::register_recv_mgnt_callback, i32{kNotSupported}, enable, recv_cb);
}

VEXO_API i32 vexo_hal_set_wifi_lp_mode(bool en, u8 dtim)
{
    return dispatch(&os_wifi_intf_s::set_lp_mode, i32{kNotSupported}, en, dtim);
}

VEXO_API bool vexo_hal_wifi_rf_calibrated(void)
{
    // The one bool default that is true: a host that does not fill this slot counts as calibrated,
    // so just an explicit false from the host reports otherwise.
    return dispatch(&os_wifi_intf_s::rf_calibrated, bool{true});
}

// ---- os_storage_intf_s ----

VEXO_API i32 vexo_hal_flash_read(u32 addr, u8 *dst, u32 size)
{
    // When this fails with the default, dst still holds whatever was there before and must not be
    // taken for flash contents.
    return dispatch(&os_storage_intf_s::storage_read, i32{kNotSupported}, addr, dst, size);
}

VEXO_API i32 vexo_hal_flash_write(u32 addr, const u8 *src, u32 size)
{
    return dispatch(&os_storage_intf_s::storage_write, i32{kNotSupported}, addr, src, size);
}

VEXO_API i32 vexo_hal_flash_erase(u32 addr, u32 size)
{
    return dispatch(&os_storage_intf_s::storage_erase, i32{kNotSupported}, addr, size);
}

VEXO_API flash_storage_desc_s *vexo_hal_storage_get_desc(void)
{
    // NULL stands for a missing table or slot, so it has to be checked before the descriptor is
    // used; the same holds for vexo_hal_uf_get_desc.
    return dispatch(&os_storage_intf_s::get_storage_desc, static_cast<flash_storage_desc_s *>(nullptr));
}

VEXO_API uf_area_desc_s *vexo_hal_uf_get_desc(void)
{
    return dispatch(&os_storage_intf_s::get_uf_desc, static_cast<uf_area_desc_s *>(nullptr));
}

// ---- os_ota_intf_s ----

VEXO_API i32 vexo_hal_ota_start_inform(u32 file_size)
{
    return dispatch(&os_ota_intf_s::ota_start_inform, i32{kNotSupported}, file_size);
}

VEXO_API i32 vexo_hal_ota_data_process(u32 total_len, u32 offset, const u8 *data, u32 len, u32 *remain_len, void *pri_data)
{
    // *remain_len is not written on the default path; give it a value first or test the result
    // before reading it.
    return dispatch(&os_ota_intf_s::ota_data_process, i32{kNotSupported}, total_len, offset, data, len, remain_len, pri_data);
}

VEXO_API i32 vexo_hal_ota_end_inform(bool reset)
{
    return dispatch(&os_ota_intf_s::ota_end_inform, i32{kNotSupported}, reset);
}

// ---- os_wired_intf_s ----

VEXO_API i32 vexo_hal_wired_get_ip(nw_ip_s *ip)
{
    // A NULL ip is passed on as it is here; bnw_get_ip is the entry that refuses it with -2 first.
    return dispatch(&os_wired_intf_s::get_ip, i32{kNotSupported}, ip);
}

VEXO_API i32 vexo_hal_wired_get_mac(nw_mac_s *mac)
{
    return dispatch(&os_wired_intf_s::get_mac, i32{kNotSupported}, mac);
}

VEXO_API i32 vexo_hal_wired_set_mac(const nw_mac_s *mac)
{
    return dispatch(&os_wired_intf_s::set_mac, i32{kNotSupported}, mac);
}

VEXO_API i32 vexo_hal_wired_wifi_set_station_connect(const char *ssid, const char *passwd)
{
    return dispatch(&os_wired_intf_s::wifi_set_station_connect, i32{kNotSupported}, ssid, passwd);
}

VEXO_API i32 vexo_hal_wired_wifi_station_get_conn_ap_rssi(s8 *rssi)
{
    return dispatch(&os_wired_intf_s::wifi_station_get_conn_ap_rssi, i32{kNotSupported}, rssi);
}

VEXO_API i32 vexo_hal_wired_get_nw_stat(u32 *stat)
{
    return dispatch(&os_wired_intf_s::get_nw_stat, i32{kNotSupported}, stat);
}

VEXO_API i32 vexo_hal_wired_if_connect_internet(bool *status)
{
    // Two answers come back: the return value says whether the query worked, and *status, written
    // by the host alone, holds the connection state.
    return dispatch(&os_wired_intf_s::if_connect_internet, i32{kNotSupported}, status);
}

VEXO_API bool vexo_hal_wired_wifi_need_cfg(void)
{
    // bnw_need_wifi_cfg does not come through here but reads the same slot as a byte, with the
    // same false for a missing one; keep the two defaults alike.
    return dispatch(&os_wired_intf_s::wifi_need_cfg, bool{false});
}

VEXO_API bool vexo_hal_wired_station_conn(void)
{
    // Missing means "not connected", which matches the default that bnw_station_conn gives for
    // this slot.
    return dispatch(&os_wired_intf_s::station_conn, bool{false});
}

}  // extern "C"
