/* Includes every public header from C and calls into the shared library. */
#include <stdio.h>
#include <string.h>

#include "base_event.h"
#include "bnw.h"
#include "gw_dev_cntl.h"
#include "gw_intf.h"
#include "kvs.h"
#include "mem_pool.h"
#include "simplekv.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_dns_cache.h"
#include "uni_fs.h"
#include "uni_hashmap.h"
#include "uni_list.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_notify.h"
#include "uni_queue.h"
#include "uni_thread.h"
#include "uni_time.h"
#include "uni_time_queue.h"
#include "uni_uf.h"
#include "uni_work_queue.h"
#include "vexo_err.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"
#include "vexo_settings.h"
#include "vexo_uf_db.h"
#include "vexo_ws_db.h"
#include "ws_db_gw.h"

/* The gateway records as a C host lays them out. */
typedef char gw_attr_size_check[sizeof(gw_attr_s) == 12 ? 1 : -1];
/* A false condition gives the array a size of -1, so a layout that differs stops the compile
   instead of failing at run time. */
typedef char cloud_url_size_check[sizeof(cloud_url_s) == 258 ? 1 : -1];
typedef char gw_wsm_stat_at_check[offsetof(gw_wsm_s, stat) == 108 ? 1 : -1];
/* An id inserted or dropped between the two fields would move the distance away from eleven ids. */
typedef char gw_cntl_msg_ids_check[offsetof(gw_cntl_s, msg_dev_unregister) - offsetof(gw_cntl_s, msg_lowpower) ==
                                           11 * sizeof(msg_id)
                                       ? 1
                                       : -1];

typedef char dev_desc_size_check[sizeof(dev_desc_if_s) == 208 ? 1 : -1];
typedef char dp_desc_size_check[sizeof(dp_desc_if_s) == 7 ? 1 : -1];
/* The sum follows the pointer width: 24 bytes with 8-byte pointers, 16 with 4-byte ones. */
typedef char dp_prop_size_check[sizeof(dp_prop_value_s) == 8 + 2 * sizeof(void *) ? 1 : -1];
typedef char dev_dps_at_check[offsetof(dev_cntl_s, dps) % sizeof(void *) == 0 ? 1 : -1];

/* The first failed check ends the program with 1, so each later check runs only after the earlier
   ones passed. */
int main(void)
{
    void *p;
    hashmap_s *map;
    posix_tm_s tm;
    /* 951782400 is 11016 whole days after the epoch: midnight UTC on 29 February 2000, a Tuesday. */
    const u32 leap_day = 951782400u;
    /* This call has to stay ahead of vexo_os_intf_init, since it expects the error of a dispatch
       made before the registry is set up. */
    if (vexo_hal_mutex_lock(NULL) != -256) {
        fprintf(stderr, "dispatch before init\n");
        return 1;
    }
    if (vexo_os_intf_init() != 0 || vexo_hal_get_tickratems() != 1) {
        fprintf(stderr, "registry init\n");
        return 1;
    }
    if (bnw_get_ip(NULL) != -2 || bnw_station_conn() || unw_errno_trans[0].unw_err != UNW_EINTR) {
        fprintf(stderr, "wired shims or errno table\n");
        return 1;
    }
    /* The first octet goes to the top byte: 192, 168, 1, 2 become C0, A8, 01, 02. The mkdir is
       expected to fail because the parent directory does not exist. */
    if (vexo_hal_net_str2addr("192.168.1.2") != 0xC0A80102u || vexo_os_adapt_fs_mkdir("/nonexistent-vexo-dir/x") != -1) {
        fprintf(stderr, "network or file-system table\n");
        return 1;
    }
    p = Malloc(32);
    Free(p);
    map = hashmap_new(5);
    if (map == NULL || hashmap_hash_int(map, "abc") != 3) {
        return 1;
    }
    hashmap_free(map);
    if (ufexist(NULL) != 0 || uni_is_readable(NULL) != 0) {
        return 1;
    }
    if (vexo_strncasecmp("Smart", "SMART", 5) != 0 || unw_clear_all_dns_cache() != -1) {
        return 1;
    }
    /* Weekdays count from Sunday as 0, so Tuesday is 2. 2505600 is 29 times 86400, the seconds of
       a leap-year February. */
    if (uni_gmtime_r(&leap_day, &tm) == NULL || tm.tm_wday != 2 || SEC_PER_MT[1][1] != 2505600u) {
        return 1;
    }
    if (vexo_settings_set("no.such.setting", "1") != -2) {
        return 1;
    }
    if (get_gw_cntl() == NULL || get_gw_ext_stat() != 0 || get_dev_cntl("none") != NULL) {
        return 1;
    }
    /* Both directions are covered: a known code gives its name, and a code without one gives a
       fixed text that strcmp can read. */
    if (strcmp(vexo_err_name(-2), "OPRT_INVALID_PARM") != 0 || strcmp(vexo_err_name(12345), "UNKNOWN") != 0) {
        fprintf(stderr, "code names\n");
        return 1;
    }
    printf("c host ok\n");
    return 0;
}
