/* The library's own Linux implementation of platform kinds 0-7. Every
 * function is exported so a host can call it directly as well as through
 * the vexo_hal_* dispatch functions. */
#ifndef VEXO_OS_ADAPT_LINUX_H
#define VEXO_OS_ADAPT_LINUX_H

#include "vexo_os_intf.h"

VEXO_EXTERN_C_BEGIN

/* Registers the eight Linux tables under kinds 0-7. */
VEXO_API i32 vexo_os_init(void);
VEXO_API i32 vexo_os_adapt_reg_memory_intf(void);
VEXO_API i32 vexo_os_adapt_reg_mutex_intf(void);
VEXO_API i32 vexo_os_adapt_reg_semaphore_intf(void);
VEXO_API i32 vexo_os_adapt_reg_thread_intf(void);
VEXO_API i32 vexo_os_adapt_reg_fs_intf(void);
VEXO_API i32 vexo_os_adapt_reg_network_intf(void);
VEXO_API i32 vexo_os_adapt_reg_output_intf(void);
VEXO_API i32 vexo_os_adapt_reg_system_intf(void);

/* kind 0 */
VEXO_API void *vexo_os_adapt_system_malloc(u32 size);
VEXO_API void vexo_os_adapt_system_free(void *ptr);

/* kind 1: -2 NULL, -3 no memory, -260 init, -261 lock, -264 unlock, -265 destroy */
VEXO_API i32 vexo_os_adapt_mutex_create_init(mutex_handle *out);
VEXO_API i32 vexo_os_adapt_mutex_lock(mutex_handle m);
VEXO_API i32 vexo_os_adapt_mutex_unlock(mutex_handle m);
VEXO_API i32 vexo_os_adapt_mutex_release(mutex_handle m);

/* kind 2: -270 init, -271 wait, -272 post, -265 destroy, -24 time-out */
VEXO_API i32 vexo_os_adapt_semaphore_create_init(sem_handle *out, u32 init_count, u32 max_count);
VEXO_API i32 vexo_os_adapt_semaphore_wait(sem_handle s);
VEXO_API i32 vexo_os_adapt_semaphore_waittimeout(sem_handle s, u32 ms);
VEXO_API i32 vexo_os_adapt_semaphore_post(sem_handle s);
VEXO_API i32 vexo_os_adapt_semaphore_release(sem_handle s);

/* kind 3 */
VEXO_API i32 vexo_os_adapt_thread_create(os_thread_handle *out, const char *name, u32 stack_size,
                                         u32 priority, os_thread_entry entry, void *arg);
VEXO_API i32 vexo_os_adapt_thread_release(os_thread_handle t);
VEXO_API i32 vexo_os_adapt_thread_is_self(os_thread_handle t, u32 *is_self);
VEXO_API i32 vexo_os_adapt_thread_set_self_name(const char *name);

/* kind 4: thin forwards to the POSIX file calls and C streams; results are
 * the system's own (0 or -1) unless noted. file_handle is a FILE *,
 * dir_handle a DIR * and dir_entry the struct dirent the last read gave. */
VEXO_API i32 vexo_os_adapt_fs_mkdir(const char *path);
VEXO_API i32 vexo_os_adapt_fs_remove(const char *path);
VEXO_API i32 vexo_os_adapt_fs_mode(const char *path, u32 *mode);
VEXO_API i32 vexo_os_adapt_fs_is_exist(const char *path, bool *is_exist);
VEXO_API i32 vexo_os_adapt_fs_rename(const char *path_old, const char *path_new);
VEXO_API i32 vexo_os_adapt_dir_open(const char *path, dir_handle *dir);
VEXO_API i32 vexo_os_adapt_dir_close(dir_handle dir);
VEXO_API i32 vexo_os_adapt_dir_read(dir_handle dir, dir_entry *entry);
VEXO_API i32 vexo_os_adapt_dir_name(dir_entry entry, const char **name);
VEXO_API i32 vexo_os_adapt_dir_is_directory(dir_entry entry, bool *is_dir);
VEXO_API i32 vexo_os_adapt_dir_is_regular(dir_entry entry, bool *is_regular);
VEXO_API file_handle vexo_os_adapt_fopen(const char *path, const char *mode);
VEXO_API i32 vexo_os_adapt_fclose(file_handle fp);
VEXO_API i32 vexo_os_adapt_fread(void *buf, i32 len, file_handle fp);
VEXO_API i32 vexo_os_adapt_fwrite(const void *buf, i32 len, file_handle fp);
/* Flush, fsync the descriptor, then sync every file system: 0, or the
 * negated error number of the step that failed. */
VEXO_API i32 vexo_os_adapt_fsync(file_handle fp);
VEXO_API char *vexo_os_adapt_fgets(char *buf, i32 len, file_handle fp);
VEXO_API i32 vexo_os_adapt_feof(file_handle fp);
VEXO_API i32 vexo_os_adapt_fseek(file_handle fp, i64 offs, i32 whence);
VEXO_API i64 vexo_os_adapt_ftell(file_handle fp);

/* kind 5: IPv4 sockets. Functions that refuse a negative descriptor return
 * the descriptor minus 3000 without a system call; a failed system call
 * returns -1 and leaves the reason for vexo_os_adapt_net_get_errno. */
typedef struct {
    i32 sys_err;   /* the platform's errno value */
    i32 unw_err;   /* its unified code */
} unw_errno_trans_s;

#define UNW_ERRNO_TRANS_ROWS 28
/* Searched from the first row; errors without a row become -(e + 100). */
VEXO_API extern const unw_errno_trans_s unw_errno_trans[UNW_ERRNO_TRANS_ROWS];

VEXO_API unw_errno_e vexo_os_adapt_net_get_errno(void);
/* A descriptor outside 0-1023 (or a NULL set) touches nothing: -2, or 0
 * from fd_isset. */
VEXO_API i32 vexo_os_adapt_net_fd_set(i32 fd, unw_fd_set_s *fds);
VEXO_API i32 vexo_os_adapt_net_fd_clear(i32 fd, unw_fd_set_s *fds);
VEXO_API i32 vexo_os_adapt_net_fd_isset(i32 fd, unw_fd_set_s *fds);
VEXO_API i32 vexo_os_adapt_net_fd_zero(unw_fd_set_s *fds);
/* maxfd of 0 or less gives maxfd - 3000; ms 0 waits without limit. */
VEXO_API i32 vexo_os_adapt_net_select(i32 maxfd, unw_fd_set_s *readfds, unw_fd_set_s *writefds,
                                      unw_fd_set_s *errorfds, u32 ms_timeout);
VEXO_API i32 vexo_os_adapt_net_get_nonblock(i32 fd);
VEXO_API i32 vexo_os_adapt_net_set_block(i32 fd, bool block);
VEXO_API i32 vexo_os_adapt_net_close(i32 fd);
VEXO_API i32 vexo_os_adapt_net_shutdown(i32 fd, i32 how);
VEXO_API i32 vexo_os_adapt_net_socket_create(unw_protocol_type_e type);
VEXO_API i32 vexo_os_adapt_net_connect(i32 fd, unw_ip_addr addr, u16 port);
VEXO_API i32 vexo_os_adapt_net_connect_raw(i32 fd, const void *sockaddr, i32 len);
VEXO_API i32 vexo_os_adapt_net_bind(i32 fd, unw_ip_addr addr, u16 port);
VEXO_API i32 vexo_os_adapt_net_listen(i32 fd, i32 backlog);
VEXO_API i32 vexo_os_adapt_net_send(i32 fd, const void *buf, u32 nbytes);
VEXO_API i32 vexo_os_adapt_net_send_to(i32 fd, const void *buf, u32 nbytes, unw_ip_addr addr, u16 port);
VEXO_API i32 vexo_os_adapt_net_recv(i32 fd, void *buf, u32 nbytes);
VEXO_API i32 vexo_os_adapt_net_recvfrom(i32 fd, void *buf, u32 nbytes, unw_ip_addr *addr, u16 *port);
VEXO_API i32 vexo_os_adapt_net_set_timeout(i32 fd, i32 ms_timeout, unw_trans_type_e type);
VEXO_API i32 vexo_os_adapt_net_set_bufsize(i32 fd, i32 buf_size, unw_trans_type_e type);
VEXO_API i32 vexo_os_adapt_net_set_reuse(i32 fd);
VEXO_API i32 vexo_os_adapt_net_disable_nagle(i32 fd);
VEXO_API i32 vexo_os_adapt_net_set_boardcast(i32 fd);
/* Thread-safe: the first IPv4 address of the name, in host byte order. */
VEXO_API i32 vexo_os_adapt_net_gethostbyname(const char *domain, unw_ip_addr *addr);
VEXO_API i32 vexo_os_adapt_net_accept(i32 fd, unw_ip_addr *addr, u16 *port);
/* Exactly nd_size bytes: the count; -1 for a NULL or too small buffer; -2
 * when the peer closed, failed, or made no progress for the setting
 * "net.recv_stall_ms" (or a blocking socket's receive time-out expired). */
VEXO_API i32 vexo_os_adapt_net_recv_nowait(i32 fd, void *buf, u32 nbytes);
VEXO_API i32 vexo_os_adapt_net_recv_nd_size(i32 fd, void *buf, u32 buf_size, u32 nd_size);
VEXO_API unw_ip_addr vexo_os_adapt_net_str2addr(const char *ip_str);
/* The text lives in a buffer of the calling thread, valid until that
 * thread's next call. */
VEXO_API const char *vexo_os_adapt_net_addr2str(unw_ip_addr addr);
VEXO_API i32 vexo_os_adapt_net_set_keepalive(i32 fd, bool alive, u32 idle, u32 intr, u32 cnt);
VEXO_API i32 vexo_os_adapt_net_socket_bind(i32 fd, const char *ip);
VEXO_API i32 vexo_os_adapt_net_set_cloexec(i32 fd);
VEXO_API i32 vexo_os_adapt_net_get_socket_ip(i32 fd, unw_ip_addr *addr);
/* Network byte order; all ones when invalid. */
VEXO_API u32 vexo_os_adapt_net_addr(const char *ip_str);

/* kind 6 */
VEXO_API void vexo_os_adapt_output_log(const char *str);
VEXO_API i32 vexo_os_adapt_log_close(void);
VEXO_API i32 vexo_os_adapt_log_open(void);

/* kind 7 */
VEXO_API extern u8 cpu_lp_flag;
VEXO_API u64 vexo_os_adapt_get_systemtickcount(void);
VEXO_API u32 vexo_os_adapt_get_tickratems(void);
VEXO_API void vexo_os_adapt_system_sleep(u32 ms);
VEXO_API void vexo_os_adapt_system_reset(void);
VEXO_API u32 vexo_os_adapt_watchdog_init_start(u32 timeval);
VEXO_API void vexo_os_adapt_watchdog_refresh(void);
VEXO_API void vexo_os_adapt_watchdog_stop(void);
VEXO_API i32 vexo_os_adapt_system_getheapsize(void);
VEXO_API i32 vexo_os_adapt_system_get_rst_info(void);
VEXO_API u32 vexo_os_adapt_get_random_data(u32 range);
VEXO_API i32 vexo_os_adapt_set_cpu_lp_mode(bool en, u32 mode);

VEXO_EXTERN_C_END

#endif
