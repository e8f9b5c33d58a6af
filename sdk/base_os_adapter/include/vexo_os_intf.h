/* The platform tables held by the interface registry: one record of function
 * pointers per interface kind, in a fixed slot order, plus the handle types
 * and records that cross them. Kinds 0-7 are the library's own Linux port;
 * kinds 10, 12, 13 and 14 are supplied by the host. A slot left NULL makes
 * its vexo_hal_* dispatch function return its default. */
#ifndef VEXO_OS_INTF_H
#define VEXO_OS_INTF_H

#include "vexo_types.h"

/* Fixes one binary layout for both sides of the platform boundary: the code that fills a table and
   the dispatch code that reads it must agree on member order, types and sizes, because a table
   crosses as a bare pointer with no size or version field. A call goes from a vexo_hal_* function
   to the cached table of that type, then to the slot. Results come back as the return value or
   through out pointers. Handles are untyped, so one is meaningful just to the platform that
   created it. Adding, removing or moving a member means rebuilding both sides together. */
VEXO_EXTERN_C_BEGIN

typedef u32 os_intf_kind_e;
/* The values are registry keys shared with the host, so they are written out and must not be
   renumbered. 8, 9 and 11 have no table type here, so being below INTF_MAX does not by itself make
   a number a defined kind. */
enum {
    INTF_MEMORY = 0,
    INTF_MUTEX = 1,
    INTF_SEMAPHORE = 2,
    INTF_THREAD = 3,
    INTF_FILE_SYSTEM = 4,
    INTF_NETWORK = 5,
    INTF_OUTPUT = 6,
    INTF_SYSTEM = 7,
    INTF_WIFI = 10,
    INTF_STORAGE = 12,
    INTF_OTA = 13,
    INTF_WIRED = 14,
    INTF_MAX = 15,
};

/* ---- handles ---------------------------------------------------------- */
typedef void *mutex_handle;
/* The handle types are all void pointers, so the compiler accepts a semaphore where a mutex is
   expected; keeping them apart is up to the caller. */
typedef void *sem_handle;
typedef void *os_thread_handle;
typedef void *file_handle;
typedef void *dir_handle;
/* In the Linux port this is the struct dirent of the last read, which the next read or the close
   of that directory may overwrite; copy the name first if it is needed longer. */
typedef void *dir_entry;

/* An entry returns nothing, so results have to travel through arg, which must stay valid for as
   long as the thread uses it. */
typedef void (*os_thread_entry)(void *arg);

/* ---- network types ---------------------------------------------------- */
/* IPv4 address in host byte order: 192.168.1.2 has 192 in the top byte. */
typedef u32 unw_ip_addr;

/* The set covers descriptors 0 to 1023. Descriptor 70, for example, is bit 6 of word 2, because 70
   / 32 is 2 and 70 % 32 is 6. */
typedef struct {
    u32 fds_bits[32]; /* descriptor n is bit n % 32 of word n / 32 */
} unw_fd_set_s;

typedef u32 unw_protocol_type_e;
enum { PROTOCOL_TCP = 0, PROTOCOL_UDP = 1 };

/* Picks the direction that set_timeout or set_bufsize changes; covering both directions takes two
   calls. */
typedef u32 unw_trans_type_e;
enum { TRANS_RECV = 0, TRANS_SEND = 1 };

typedef i32 unw_errno_e;
/* The codes run from -2 to -29 without gaps. They overlap the OPRT_* numbers (-2 is also
   OPRT_INVALID_PARM), so a value can be read correctly only when it is known to come from
   get_errno. */
enum {
    UNW_SUCCESS = 0,
    UNW_EINTR = -2,
    UNW_EBADF = -3,
    UNW_EAGAIN = -4,
    UNW_EFAULT = -5,
    UNW_EBUSY = -6,
    UNW_EINVAL = -7,
    UNW_ENFILE = -8,
    UNW_EMFILE = -9,
    UNW_ENOSPC = -10,
    UNW_EPIPE = -11,
    /* Linux gives EAGAIN and EWOULDBLOCK the same number, so a first-match translation can yield
       just one of the two codes; callers waiting for a socket to become ready should accept both. */
    UNW_EWOULDBLOCK = -12,
    UNW_ENOTSOCK = -13,
    UNW_ENOPROTOOPT = -14,
    UNW_EADDRINUSE = -15,
    UNW_EADDRNOTAVAIL = -16,
    UNW_ENETDOWN = -17,
    UNW_ENETUNREACH = -18,
    UNW_ENETRESET = -19,
    UNW_ECONNRESET = -20,
    UNW_ENOBUFS = -21,
    UNW_EISCONN = -22,
    UNW_ENOTCONN = -23,
    UNW_ETIMEDOUT = -24,
    UNW_ECONNREFUSED = -25,
    UNW_EHOSTDOWN = -26,
    UNW_EHOSTUNREACH = -27,
    UNW_ENOMEM = -28,
    UNW_EMSGSIZE = -29,
};

/* ---- Wi-Fi and wired records ------------------------------------------ */
typedef struct {
    char ip[16];
    char mask[16];
    char gw[16];
} nw_ip_s;

typedef struct {
    u8 mac[6];
} nw_mac_s;

/* Byte-wide fields only: arrays of it are packed without gaps. */
typedef struct {
    u8 channel;
    s8 rssi;
    u8 bssid[6];
    /* A network name has at most 32 bytes, which leaves one for a terminator. */
    char ssid[33];
    u8 ssid_len;
    /* These bytes are part of the record's size: 1 + 1 + 6 + 33 + 1 + 3 gives 45. Scan results are
       arrays with that stride, so dropping one would shift each record after the first. */
    u8 resv1;
    u8 resv2;
    u8 resv3;
} wifi_ap_info_s;

typedef struct {
    char ssid[33];
    u8 s_len;
    char passwd[65];
    u8 p_len;
    u8 chan;
    /* The byte fields before this one end at offset 101, so three padding bytes put it at 104. The
       next four bytes of fields end at 112, and the 48-byte address record brings the total to
       160. */
    u32 md; /* security: 0 open, 3 protected with the password */
    u8 ssid_hidden;
    u8 max_conn;
    u16 ms_interval;
    nw_ip_s ip;
} wifi_ap_cfg_s;

typedef u32 wifi_if_e;
enum { WF_STATION = 0, WF_AP = 1 };

typedef u32 wifi_work_mode_e;
enum { WWM_LOWPOWER = 0, WWM_SNIFFER = 1, WWM_STATION = 2, WWM_SOFTAP = 3, WWM_STATIONAP = 4 };

/* 6 is "connected and holding an address"; the other values are the host's
 * stages of a connection attempt. */
typedef u32 wifi_station_stat_e;
enum {
    WSS_IDLE = 0,
    WSS_CONNECTING = 1,
    WSS_PASSWD_WRONG = 2,
    WSS_NO_AP_FOUND = 3,
    WSS_CONN_FAIL = 4,
    WSS_CONN_SUCCESS = 5,
    WSS_GOT_IP = 6,
};

/* Neither callback type carries a context argument, so the receiver has to find its state
   elsewhere. The lengths also differ in width: u16 here, u32 for management frames. */
typedef void (*sniffer_cb)(const u8 *frame, u16 len, s8 rssi);
typedef void (*mgnt_recv_cb)(const u8 *frame, u32 len);

/* Defined by the flash stores; only pointers cross the storage table. */
typedef struct flash_storage_desc_s flash_storage_desc_s;
/* Both types are incomplete here, so code with just this header can pass the pointers on but
   cannot read or size what they point to. */
typedef struct uf_area_desc_s uf_area_desc_s;

/* ---- kind 0: memory --------------------------------------------------- */
typedef struct {
    /* The size is 32 bits wide; a larger size_t would be cut down on the way in. Blocks go back
       through the free slot of the same table. */
    void *(*malloc)(u32 size);
    void (*free)(void *ptr);
} os_memory_intf_s;

/* ---- kind 1: mutex ---------------------------------------------------- */
typedef struct {
    i32 (*create_init)(mutex_handle *out);
    i32 (*lock)(mutex_handle m);
    /* Must run on the thread that took the lock: the debug record in the dispatch layer is kept
       per thread. */
    i32 (*unlock)(mutex_handle m);
    i32 (*release)(mutex_handle m);
} os_mutex_intf_s;

/* ---- kind 2: semaphore ------------------------------------------------ */
typedef struct {
    i32 (*create_init)(sem_handle *out, u32 init_count, u32 max_count);
    i32 (*wait)(sem_handle s);
    /* The Linux port reports an expired wait as -24, the same number as UNW_ETIMEDOUT. */
    i32 (*waittimeout)(sem_handle s, u32 ms);
    i32 (*post)(sem_handle s);
    i32 (*release)(sem_handle s);
} os_semaphore_intf_s;

/* ---- kind 3: thread --------------------------------------------------- */
typedef struct {
    i32 (*create)(os_thread_handle *out, const char *name, u32 stack_size, u32 priority,
                  os_thread_entry entry, void *arg);
    i32 (*release)(os_thread_handle t);
    /* The answer goes to *is_self; the return value is just the status of the query. */
    i32 (*is_self)(os_thread_handle t, u32 *is_self);
    i32 (*set_self_name)(const char *name);
} os_thread_intf_s;

/* ---- kind 4: file system ---------------------------------------------- */
typedef struct {
    i32 (*fs_mkdir)(const char *path);
    i32 (*fs_remove)(const char *path);
    i32 (*fs_mode)(const char *path, u32 *mode);
    i32 (*fs_is_exist)(const char *path, bool *is_exist);
    i32 (*fs_rename)(const char *path_old, const char *path_new);
    i32 (*dir_open)(const char *path, dir_handle *dir);
    i32 (*dir_close)(dir_handle dir);
    i32 (*dir_read)(dir_handle dir, dir_entry *entry);
    i32 (*dir_name)(dir_entry entry, const char **name);
    i32 (*dir_is_directory)(dir_entry entry, bool *is_dir);
    i32 (*dir_is_regular)(dir_entry entry, bool *is_regular);
    file_handle (*fopen)(const char *path, const char *mode);
    i32 (*fclose)(file_handle fp);
    i32 (*fread)(void *buf, i32 len, file_handle fp);
    i32 (*fwrite)(const void *buf, i32 len, file_handle fp);
    i32 (*fsync)(file_handle fp);
    char *(*fgets)(char *buf, i32 len, file_handle fp);
    i32 (*feof)(file_handle fp);
    i32 (*fseek)(file_handle fp, i64 offs, i32 whence);
    i64 (*ftell)(file_handle fp);
} os_fs_intf_s;

/* ---- kind 5: network -------------------------------------------------- */
typedef struct {
    /* Read this on the same thread right after the failed call, before another call can replace
       the reason. */
    unw_errno_e (*get_errno)(void);
    i32 (*fd_set)(i32 fd, unw_fd_set_s *fds);
    i32 (*fd_clear)(i32 fd, unw_fd_set_s *fds);
    i32 (*fd_isset)(i32 fd, unw_fd_set_s *fds);
    i32 (*fd_zero)(unw_fd_set_s *fds);
    /* As with POSIX select, maxfd is the highest descriptor plus one, and the sets are rewritten
       to show what is ready, so fill them again before each wait. */
    i32 (*select)(i32 maxfd, unw_fd_set_s *readfds, unw_fd_set_s *writefds,
                  unw_fd_set_s *errorfds, u32 ms_timeout);
    i32 (*get_nonblock)(i32 fd);
    i32 (*set_block)(i32 fd, bool block);
    i32 (*close)(i32 fd);
    i32 (*shutdown)(i32 fd, i32 how);
    i32 (*socket_create)(unw_protocol_type_e type);
    i32 (*connect)(i32 fd, unw_ip_addr addr, u16 port);
    /* Takes a ready platform socket address, so byte order is the caller's job here, unlike in
       connect. */
    i32 (*connect_raw)(i32 fd, const void *sockaddr, i32 len);
    i32 (*bind)(i32 fd, unw_ip_addr addr, u16 port);
    i32 (*listen)(i32 fd, i32 backlog);
    i32 (*send)(i32 fd, const void *buf, u32 nbytes);
    i32 (*send_to)(i32 fd, const void *buf, u32 nbytes, unw_ip_addr addr, u16 port);
    i32 (*recv)(i32 fd, void *buf, u32 nbytes);
    i32 (*recvfrom)(i32 fd, void *buf, u32 nbytes, unw_ip_addr *addr, u16 *port);
    i32 (*set_timeout)(i32 fd, i32 ms_timeout, unw_trans_type_e type);
    i32 (*set_bufsize)(i32 fd, i32 buf_size, unw_trans_type_e type);
    i32 (*set_reuse)(i32 fd);
    i32 (*disable_nagle)(i32 fd);
    i32 (*set_boardcast)(i32 fd);
    i32 (*gethostbyname)(const char *domain, unw_ip_addr *addr);
    i32 (*accept)(i32 fd, unw_ip_addr *addr, u16 *port);
    i32 (*recv_nd_size)(i32 fd, void *buf, u32 buf_size, u32 nd_size);
    unw_ip_addr (*str2addr)(const char *ip_str);
    const char *(*addr2str)(unw_ip_addr addr);
    i32 (*set_keepalive)(i32 fd, bool alive, u32 idle, u32 intr, u32 cnt);
    i32 (*socket_bind)(i32 fd, const char *ip);
    i32 (*set_cloexec)(i32 fd);
    i32 (*get_socket_ip)(i32 fd, unw_ip_addr *addr);
    u32 (*addr)(const char *ip_str);
    /* Optional: one receive that returns at once whatever the socket's
     * mode (-1 with the try-again error when nothing is there). Without it
     * callers that must not block switch the socket's mode around waits. */
    i32 (*recv_nowait)(i32 fd, void *buf, u32 nbytes);
} os_network_intf_s;

/* ---- kind 6: output --------------------------------------------------- */
typedef struct {
    void (*output_log)(const char *str);
    i32 (*log_close)(void);
    i32 (*log_open)(void);
} os_output_intf_s;

/* ---- kind 7: system --------------------------------------------------- */
typedef struct {
    u64 (*get_systemtickcount)(void);
    u32 (*get_tickratems)(void);
    void (*system_sleep)(u32 ms);
    void (*system_reset)(void);
    u32 (*watchdog_init_start)(u32 timeval);
    void (*watchdog_refresh)(void);
    void (*watchdog_stop)(void);
    i32 (*system_getheapsize)(void);
    i32 (*system_get_rst_info)(void);
    i32 (*system_get_rst_ext_info)(char **ext_info);
    u32 (*get_random_data)(u32 range);
    i32 (*set_cpu_lp_mode)(bool en, u32 mode);
} os_system_intf_s;

/* ---- kind 10: Wi-Fi (host) -------------------------------------------- */
typedef struct {
    i32 (*all_ap_scan)(wifi_ap_info_s **ap_ary, u32 *num);
    i32 (*assign_ap_scan)(const char *ssid, wifi_ap_info_s **ap);
    i32 (*release_ap)(wifi_ap_info_s *ap);
    i32 (*set_cur_channel)(u8 chan);
    i32 (*get_cur_channel)(u8 *chan);
    i32 (*sniffer_set)(bool en, sniffer_cb cb);
    i32 (*get_ip)(wifi_if_e wf, nw_ip_s *ip);
    i32 (*set_mac)(wifi_if_e wf, const nw_mac_s *mac);
    i32 (*get_mac)(wifi_if_e wf, nw_mac_s *mac);
    i32 (*set_work_mode)(wifi_work_mode_e mode);
    i32 (*get_work_mode)(wifi_work_mode_e *mode);
    i32 (*ap_start)(const wifi_ap_cfg_s *cfg);
    i32 (*ap_stop)(void);
    i32 (*get_connected_ap_info_v2)(void **fast_ap_info);
    i32 (*fast_station_connect_v2)(const void *fast_ap_info);
    i32 (*station_connect)(const char *ssid, const char *passwd);
    i32 (*station_disconnect)(void);
    i32 (*station_get_conn_ap_rssi)(s8 *rssi);
    i32 (*get_bssid)(u8 *mac);
    i32 (*station_get_status)(wifi_station_stat_e *stat);
    i32 (*set_country_code)(u32 code);
    i32 (*send_mgnt)(const u8 *buf, u32 len);
    i32 (*register_recv_mgnt_callback)(bool enable, mgnt_recv_cb recv_cb);
    i32 (*set_lp_mode)(bool en, u8 dtim);
    bool (*rf_calibrated)(void);
} os_wifi_intf_s;

/* ---- kind 12: storage (host) ------------------------------------------ */
typedef struct {
    i32 (*storage_read)(u32 addr, u8 *dst, u32 size);
    i32 (*storage_write)(u32 addr, const u8 *src, u32 size);
    i32 (*storage_erase)(u32 addr, u32 size);
    flash_storage_desc_s *(*get_storage_desc)(void);
    uf_area_desc_s *(*get_uf_desc)(void);
} os_storage_intf_s;

/* ---- kind 13: OTA (host) ---------------------------------------------- */
typedef struct {
    i32 (*ota_start_inform)(u32 file_size);
    i32 (*ota_data_process)(u32 total_len, u32 offset, const u8 *data, u32 len, u32 *remain_len,
                            void *pri_data);
    i32 (*ota_end_inform)(bool reset);
} os_ota_intf_s;

/* ---- kind 14: wired (host) -------------------------------------------- */
typedef struct {
    i32 (*get_ip)(nw_ip_s *ip);
    i32 (*get_mac)(nw_mac_s *mac);
    i32 (*set_mac)(const nw_mac_s *mac);
    i32 (*wifi_set_station_connect)(const char *ssid, const char *passwd);
    i32 (*wifi_station_get_conn_ap_rssi)(s8 *rssi);
    i32 (*get_nw_stat)(u32 *stat);
    i32 (*if_connect_internet)(bool *status);
    /* bnw.cpp calls this slot and the next as functions returning a byte, so a host answer such as
       2 still counts as true. */
    bool (*wifi_need_cfg)(void);
    bool (*station_conn)(void);
} os_wired_intf_s;

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define VEXO_STATIC_ASSERT static_assert
#else
/* C before C11 has no such keyword, so there the whole block, checks included, is skipped. */
#define VEXO_STATIC_ASSERT _Static_assert
#endif
/* The host lays these out byte for byte. */
VEXO_STATIC_ASSERT(sizeof(nw_ip_s) == 48, "nw_ip_s is three 16-byte texts");
VEXO_STATIC_ASSERT(sizeof(nw_mac_s) == 6, "nw_mac_s is 6 bytes");
VEXO_STATIC_ASSERT(sizeof(wifi_ap_info_s) == 45, "scan records are packed byte fields");
VEXO_STATIC_ASSERT(sizeof(wifi_ap_cfg_s) == 160, "soft-AP configuration is 160 bytes");
/* 32 words of 4 bytes make 128 bytes, or 1024 bits. */
VEXO_STATIC_ASSERT(sizeof(unw_fd_set_s) == 128, "descriptor set of 1024 bits");
VEXO_STATIC_ASSERT(sizeof(bool) == 1, "bool crosses the tables as one byte");
#undef VEXO_STATIC_ASSERT
#endif

VEXO_EXTERN_C_END

#endif
