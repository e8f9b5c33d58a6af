/* The upgrade service's start, as far as the product start needs it today:
 * the service is not built yet, so the call only accepts. */
#ifndef SVC_UPGRADE_H
#define SVC_UPGRADE_H

#include "gw_intf.h"

VEXO_EXTERN_C_BEGIN

VEXO_API i32 vexo_svc_upgrade_init(gw_ug_inform_cb gw_cb, dev_ug_inform_cb dev_cb);
/* Test seam: the result of the next calls (0 restores success). */
VEXO_API void svc_upgrade_set_init_result(i32 result);

/* After activation: registers the cloud upgrade notice and starts the
 * detection timers. Not built yet: counts the calls and returns 0. */
VEXO_API i32 vexo_svc_upgrade_active(void);
/* Test seam: calls so far. */
VEXO_API u32 svc_upgrade_active_count(void);

/* The firmware record the upgrade callbacks hand the host and the host
 * hands back to start a download. */
typedef struct fw_ug_info_s {
    u8 tp; /* firmware type; 0 main firmware */
    u8 silent;
    char fw_url[256];
    char sw_ver[11];
    u32 file_size;
    char fw_hmac[65];
    u32 diff;
} fw_ug_info_s;

/* Each downloaded block; *remain_len: bytes at the end not consumed. */
typedef i32 (*get_file_data_cb)(const fw_ug_info_s *fw, u32 total_len, u32 offset, const u8 *data, u32 len,
                                u32 *remain_len, void *user);
/* Once at the end of a download; result 0: whole file, HMAC matched. */
typedef void (*upgrd_notify_cb)(const fw_ug_info_s *fw, i32 result, void *user);

/* Until the service is built these start nothing and return -1. */
VEXO_API i32 vexo_svc_upgrade_start(const char *dev_id, const fw_ug_info_s *fw, get_file_data_cb data_cb,
                                    void *user, upgrd_notify_cb notify_cb, u8 report, u32 buf_size);
VEXO_API i32 vexo_svc_upgrade_refuse(const fw_ug_info_s *fw, const char *dev_id);
VEXO_API i32 vexo_svc_upgrade_detect_reset(u32 ms);
VEXO_API i32 vexo_svc_upgrade_result_report(const char *dev_id, u8 tp, u8 status);

/* Restarts the DP schema refresh (the cloud changed a schema). */
VEXO_API void vexo_svc_upgrade_schema_notify(void);
/* Test seam: notices so far. */
VEXO_API u32 svc_upgrade_schema_notify_count(void);

VEXO_EXTERN_C_END

#endif
