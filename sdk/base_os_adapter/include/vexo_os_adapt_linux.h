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
