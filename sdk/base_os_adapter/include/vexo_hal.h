/* The interface registry and the vexo_hal_* dispatch functions. The library
 * reaches the operating system, the radio and the flash only through these.
 * Each dispatch function reads a cached table pointer of its kind (refreshed
 * only by vexo_os_intf_init) and returns its documented default when the
 * table or the slot is missing: -256 unless noted. */
#ifndef VEXO_HAL_H
#define VEXO_HAL_H

#include "vexo_os_intf.h"

/* Library calls and platform code meet here through tables of function pointers, one table per
   kind. A table is first put in the registry, then the caching functions copy the entries into the
   dispatch layer, and the vexo_hal_* calls go through those copies. A host therefore registers its
   own tables, such as the radio, storage and wired ones, before vexo_os_intf_init runs. Most calls
   return a status and deliver data through out pointers, so the status has to be checked before
   the data is used. */
VEXO_EXTERN_C_BEGIN

/* The registry: 15 table pointers indexed by os_intf_kind_e. */
VEXO_API extern void *m_intfs[INTF_MAX];

/* -200 for a kind above 14; NULL empties an entry. Takes effect at the next
 * vexo_os_intf_init. */
VEXO_API i32 vexo_os_adapt_reg_intf(u32 kind, void *intf);
/* Reads the registry, not the cached copy, so between a registration and the next init it can
   return a table the dispatch calls do not use yet. The result is untyped: cast it to the struct
   of the same kind and test it for NULL first, as tick_is_monotonic() does for INTF_SYSTEM. */
VEXO_API void *vexo_os_adapter_get_intf(u32 kind);
VEXO_API i32 vexo_os_adapter_intf_impl_init(void);

/* Caching functions: copy one registry entry into the dispatch layer. */
VEXO_API void vexo_os_memory_intf_init(void);
/* Kinds 8, 9 and 11 have registry slots but no caching function in this group, so a new dispatch
   group for one of them needs its own here. */
VEXO_API void vexo_os_mutex_intf_init(void);
VEXO_API void vexo_os_semaphore_intf_init(void);
VEXO_API void vexo_os_thread_intf_init(void);
VEXO_API void vexo_os_fs_intf_init(void);
VEXO_API void vexo_os_network_intf_init(void);
VEXO_API void vexo_os_output_intf_init(void);
VEXO_API void vexo_os_system_intf_init(void);
VEXO_API void vexo_os_wifi_intf_init(void);
VEXO_API void vexo_os_storage_intf_init(void);
VEXO_API void vexo_os_ota_intf_init(void);
VEXO_API void vexo_os_wired_intf_init(void);

/* Installs the Linux tables of kinds 0-7 and refreshes every cached pointer.
 * Safe to call again; kinds 0-7 always come out as the Linux tables. */
VEXO_API i32 vexo_os_intf_init(void);

/* kind 0: memory (defaults NULL / nothing) */
VEXO_API void *vexo_hal_system_malloc(u32 size);
/* Without a memory table the allocation gives NULL and this does nothing, so a failed pair leaves
   nothing to undo. */
VEXO_API void vexo_hal_system_free(void *ptr);

/* kind 1: mutex */
VEXO_API i32 vexo_hal_mutex_create_init(mutex_handle *out);
/* A missing table gives -256 and no lock is held, so check the result before touching the shared
   state. */
VEXO_API i32 vexo_hal_mutex_lock(mutex_handle m);
VEXO_API i32 vexo_hal_mutex_unlock(mutex_handle m);
VEXO_API i32 vexo_hal_mutex_release(mutex_handle m);

/* kind 2: semaphore */
VEXO_API i32 vexo_hal_semaphore_create_init(sem_handle *out, u32 init_count, u32 max_count);
VEXO_API i32 vexo_hal_semaphore_wait(sem_handle s);
/* With no table the -256 comes back at once instead of after ms, so a loop that retries on every
   non-zero result would spin. */
VEXO_API i32 vexo_hal_semaphore_waittimeout(sem_handle s, u32 ms);
VEXO_API i32 vexo_hal_semaphore_post(sem_handle s);
VEXO_API i32 vexo_hal_semaphore_release(sem_handle s);

/* kind 3: thread */
VEXO_API i32 vexo_hal_thread_create(os_thread_handle *out, const char *name, u32 stack_size,
                                    u32 priority, os_thread_entry entry, void *arg);
VEXO_API i32 vexo_hal_thread_release(os_thread_handle t);
/* The answer arrives in *is_self and the return value is only the status; a failed call is not a
   "no". */
VEXO_API i32 vexo_hal_thread_is_self(os_thread_handle t, u32 *is_self);
VEXO_API i32 vexo_hal_thread_set_self_name(const char *name);

/* kind 4: file system (fopen and fgets default NULL, feof 0) */
VEXO_API i32 vexo_hal_fs_mkdir(const char *path);
VEXO_API i32 vexo_hal_fs_remove(const char *path);
VEXO_API i32 vexo_hal_fs_mode(const char *path, u32 *mode);
VEXO_API i32 vexo_hal_fs_is_exist(const char *path, bool *is_exist);
VEXO_API i32 vexo_hal_fs_rename(const char *path_old, const char *path_new);
VEXO_API i32 vexo_hal_dir_open(const char *path, dir_handle *dir);
VEXO_API i32 vexo_hal_dir_close(dir_handle dir);
VEXO_API i32 vexo_hal_dir_read(dir_handle dir, dir_entry *entry);
VEXO_API i32 vexo_hal_dir_name(dir_entry entry, const char **name);
VEXO_API i32 vexo_hal_dir_is_directory(dir_entry entry, bool *is_dir);
VEXO_API i32 vexo_hal_dir_is_regular(dir_entry entry, bool *is_regular);
VEXO_API file_handle vexo_hal_fopen(const char *path, const char *mode);
VEXO_API i32 vexo_hal_fclose(file_handle fp);
/* The result is signed: test it for a negative value before adding it to an offset or converting
   it to an unsigned length. */
VEXO_API i32 vexo_hal_fread(void *buf, i32 len, file_handle fp);
VEXO_API i32 vexo_hal_fwrite(const void *buf, i32 len, file_handle fp);
VEXO_API i32 vexo_hal_fsync(file_handle fp);
VEXO_API char *vexo_hal_fgets(char *buf, i32 len, file_handle fp);
/* The default of 0 reads as "not at the end", so a read loop must also stop when vexo_hal_fgets
   gives NULL, or it would never finish without a table. */
VEXO_API i32 vexo_hal_feof(file_handle fp);
VEXO_API i32 vexo_hal_fseek(file_handle fp, i64 offs, i32 whence);
/* Check for a negative result before using the position as a file size. */
VEXO_API i64 vexo_hal_ftell(file_handle fp);

/* kind 5: network (fd_isset 0, str2addr and addr all ones, addr2str NULL) */
VEXO_API unw_errno_e vexo_hal_net_get_errno(void);
VEXO_API i32 vexo_hal_net_fd_set(i32 fd, unw_fd_set_s *fds);
VEXO_API i32 vexo_hal_net_fd_clear(i32 fd, unw_fd_set_s *fds);
VEXO_API i32 vexo_hal_net_fd_isset(i32 fd, unw_fd_set_s *fds);
VEXO_API i32 vexo_hal_net_fd_zero(unw_fd_set_s *fds);
VEXO_API i32 vexo_hal_net_select(i32 maxfd, unw_fd_set_s *readfds, unw_fd_set_s *writefds,
                                 unw_fd_set_s *errorfds, u32 ms_timeout);
VEXO_API i32 vexo_hal_net_get_nonblock(i32 fd);
VEXO_API i32 vexo_hal_net_set_block(i32 fd, bool block);
VEXO_API i32 vexo_hal_net_close(i32 fd);
VEXO_API i32 vexo_hal_net_shutdown(i32 fd, i32 how);
VEXO_API i32 vexo_hal_net_socket_create(unw_protocol_type_e type);
VEXO_API i32 vexo_hal_net_connect(i32 fd, unw_ip_addr addr, u16 port);
VEXO_API i32 vexo_hal_net_connect_raw(i32 fd, const void *sockaddr, i32 len);
VEXO_API i32 vexo_hal_net_bind(i32 fd, unw_ip_addr addr, u16 port);
VEXO_API i32 vexo_hal_net_listen(i32 fd, i32 backlog);
VEXO_API i32 vexo_hal_net_send(i32 fd, const void *buf, u32 nbytes);
VEXO_API i32 vexo_hal_net_send_to(i32 fd, const void *buf, u32 nbytes, unw_ip_addr addr, u16 port);
/* Test for any negative value, not just -1, since the missing-table result is -256. */
VEXO_API i32 vexo_hal_net_recv(i32 fd, void *buf, u32 nbytes);
/* OPRT_NOT_SUPPORTED when the platform's table has no such receive. */
VEXO_API i32 vexo_hal_net_recv_nowait(i32 fd, void *buf, u32 nbytes);
VEXO_API i32 vexo_hal_net_recvfrom(i32 fd, void *buf, u32 nbytes, unw_ip_addr *addr, u16 *port);
VEXO_API i32 vexo_hal_net_set_timeout(i32 fd, i32 ms_timeout, unw_trans_type_e type);
VEXO_API i32 vexo_hal_net_set_bufsize(i32 fd, i32 buf_size, unw_trans_type_e type);
VEXO_API i32 vexo_hal_net_set_reuse(i32 fd);
VEXO_API i32 vexo_hal_net_disable_nagle(i32 fd);
VEXO_API i32 vexo_hal_net_set_boardcast(i32 fd);
VEXO_API i32 vexo_hal_net_gethostbyname(const char *domain, unw_ip_addr *addr);
VEXO_API i32 vexo_hal_net_accept(i32 fd, unw_ip_addr *addr, u16 *port);
VEXO_API i32 vexo_hal_net_recv_nd_size(i32 fd, void *buf, u32 buf_size, u32 nd_size);
VEXO_API unw_ip_addr vexo_hal_net_str2addr(const char *ip_str);
/* Test for NULL before handing the result to a %s format. */
VEXO_API const char *vexo_hal_net_addr2str(unw_ip_addr addr);
VEXO_API i32 vexo_hal_net_set_keepalive(i32 fd, bool alive, u32 idle, u32 intr, u32 cnt);
VEXO_API i32 vexo_hal_net_socket_bind(i32 fd, const char *ip);
VEXO_API i32 vexo_hal_net_set_cloexec(i32 fd);
VEXO_API i32 vexo_hal_net_get_socket_ip(i32 fd, unw_ip_addr *addr);
VEXO_API u32 vexo_hal_net_addr(const char *ip_str);

/* kind 6: output */
VEXO_API void vexo_hal_output_log(const char *str);
VEXO_API i32 vexo_hal_log_close(void);
/* The Linux open and close do no work and return OPRT_OK; output_log flushes stdout after each
   string, so nothing waits for a close. */
VEXO_API i32 vexo_hal_log_open(void);

/* kind 7: system (tick count -256 as 64 bits, reset reasons 255) */
VEXO_API u64 vexo_hal_get_systemtickcount(void);
/* Linux gives 1, matching a tick count that is monotonic microseconds divided by 1000. A -256
   default in an unsigned 32-bit result reads as 4294967040, so a missing table looks like a huge
   rate. */
VEXO_API u32 vexo_hal_get_tickratems(void);
/* Linux turns ms into an absolute monotonic deadline, so resuming after a signal does not lengthen
   the sleep. For 1500 ms from a clock at 700000000 ns, the sum is 1 s and 1200000000 ns, carried
   to 2 s and 200000000 ns. Zero returns immediately. */
VEXO_API void vexo_hal_system_sleep(u32 ms);
/* The Linux function is empty and returns, so code after this call still runs. */
VEXO_API void vexo_hal_system_reset(void);
/* Linux starts no timer and returns the period capped at 60: 90 gives 60, 30 gives 30. */
VEXO_API u32 vexo_hal_watchdog_init_start(u32 timeval);
VEXO_API void vexo_hal_watchdog_refresh(void);
VEXO_API void vexo_hal_watchdog_stop(void);
/* Linux returns -1, not a size, so treat any negative value as unknown. */
VEXO_API i32 vexo_hal_system_getheapsize(void);
/* Linux also returns 255, so this value does not reveal whether a table is present. */
VEXO_API i32 vexo_hal_system_get_rst_info(void);
/* The Linux table leaves this slot null, so the call takes the 255 default; set *ext_info to NULL
   beforehand rather than rely on it being written. */
VEXO_API i32 vexo_hal_system_get_rst_ext_info(char **ext_info);
/* On Linux the result is below range, without bias. For range 10 the highest accepted word is
   4294967289; the six words above it are redrawn, as they would favour 0 to 5. A missing table
   gives 4294967040, which must not be used as an index. */
VEXO_API u32 vexo_hal_get_random_data(u32 range);
/* Linux checks mode first: anything but 0 gives -4 whatever en is. With mode 0, en true sets
   cpu_lp_flag to 1, while en false returns OPRT_OK and leaves the flag as it was. */
VEXO_API i32 vexo_hal_set_cpu_lp_mode(bool en, u32 mode);

/* kind 10: Wi-Fi (rf_calibrated defaults to true) */
VEXO_API i32 vexo_hal_wifi_all_ap_scan(wifi_ap_info_s **ap_ary, u32 *num);
VEXO_API i32 vexo_hal_wifi_assign_ap_scan(const char *ssid, wifi_ap_info_s **ap);
VEXO_API i32 vexo_hal_wifi_release_ap(wifi_ap_info_s *ap);
VEXO_API i32 vexo_hal_wifi_set_cur_channel(u8 chan);
VEXO_API i32 vexo_hal_wifi_get_cur_channel(u8 *chan);
VEXO_API i32 vexo_hal_wifi_sniffer_set(bool en, sniffer_cb cb);
VEXO_API i32 vexo_hal_wifi_get_ip(wifi_if_e wf, nw_ip_s *ip);
VEXO_API i32 vexo_hal_wifi_set_mac(wifi_if_e wf, const nw_mac_s *mac);
VEXO_API i32 vexo_hal_wifi_get_mac(wifi_if_e wf, nw_mac_s *mac);
VEXO_API i32 vexo_hal_wifi_set_work_mode(wifi_work_mode_e mode);
VEXO_API i32 vexo_hal_wifi_get_work_mode(wifi_work_mode_e *mode);
VEXO_API i32 vexo_hal_wifi_ap_start(const wifi_ap_cfg_s *cfg);
VEXO_API i32 vexo_hal_wifi_ap_stop(void);
VEXO_API i32 vexo_hal_wifi_get_connected_ap_info_v2(void **fast_ap_info);
/* The block is untyped, so the compiler cannot catch a wrong one; its layout must be the one the
   registered Wi-Fi table expects. */
VEXO_API i32 vexo_hal_fast_station_connect_v2(const void *fast_ap_info);
VEXO_API i32 vexo_hal_wifi_station_connect(const char *ssid, const char *passwd);
VEXO_API i32 vexo_hal_wifi_station_disconnect(void);
VEXO_API i32 vexo_hal_wifi_station_get_conn_ap_rssi(s8 *rssi);
VEXO_API i32 vexo_hal_wifi_get_bssid(u8 *mac);
VEXO_API i32 vexo_hal_wifi_station_get_status(wifi_station_stat_e *stat);
VEXO_API i32 vexo_hal_wifi_set_country_code(u32 code);
VEXO_API i32 vexo_hal_wifi_send_mgnt(const u8 *buf, u32 len);
VEXO_API i32 vexo_hal_wifi_register_recv_mgnt_callback(bool enable, mgnt_recv_cb recv_cb);
VEXO_API i32 vexo_hal_set_wifi_lp_mode(bool en, u8 dtim);
/* A bool cannot carry -256, which would convert to true, so functions returning bool need a
   default of their own. */
VEXO_API bool vexo_hal_wifi_rf_calibrated(void);

/* kind 12: storage (descriptions default NULL) */
VEXO_API i32 vexo_hal_flash_read(u32 addr, u8 *dst, u32 size);
VEXO_API i32 vexo_hal_flash_write(u32 addr, const u8 *src, u32 size);
VEXO_API i32 vexo_hal_flash_erase(u32 addr, u32 size);
VEXO_API flash_storage_desc_s *vexo_hal_storage_get_desc(void);
/* Test for NULL before reading the description, as no storage table means there is none. */
VEXO_API uf_area_desc_s *vexo_hal_uf_get_desc(void);

/* kind 13: OTA */
VEXO_API i32 vexo_hal_ota_start_inform(u32 file_size);
VEXO_API i32 vexo_hal_ota_data_process(u32 total_len, u32 offset, const u8 *data, u32 len,
                                       u32 *remain_len, void *pri_data);
VEXO_API i32 vexo_hal_ota_end_inform(bool reset);

/* kind 14: wired (wifi_need_cfg and station_conn default to false) */
VEXO_API i32 vexo_hal_wired_get_ip(nw_ip_s *ip);
VEXO_API i32 vexo_hal_wired_get_mac(nw_mac_s *mac);
VEXO_API i32 vexo_hal_wired_set_mac(const nw_mac_s *mac);
VEXO_API i32 vexo_hal_wired_wifi_set_station_connect(const char *ssid, const char *passwd);
VEXO_API i32 vexo_hal_wired_wifi_station_get_conn_ap_rssi(s8 *rssi);
VEXO_API i32 vexo_hal_wired_get_nw_stat(u32 *stat);
VEXO_API i32 vexo_hal_wired_if_connect_internet(bool *status);
/* False can mean "no configuration needed" or "no wired table"; a caller that must tell them apart
   has to look at the registry. */
VEXO_API bool vexo_hal_wired_wifi_need_cfg(void);
VEXO_API bool vexo_hal_wired_station_conn(void);

VEXO_EXTERN_C_END

#endif
