/* The firmware upgrade service: cloud upgrade notices (MQTT protocol 15)
 * and silent detection for the gateway and its capable sub-devices, the
 * firmware record handed to the host's callbacks, one download at a time on
 * the thread "dev_upgrade_func" with progress reports (protocol 16) and the
 * HMAC check, and the built-in hand-over of main gateway firmware to the
 * platform's OTA table.
 *
 * The gateway's extended state follows the service: 3 while gateway
 * firmware is handled, 4 for a sub-device, 2 otherwise. A silent finding
 * that neither a download start nor a refusal answers within the setting
 * "upgrade.finding_guard_s" (600 s) returns it to 2.
 *
 * Threads: the notice handler runs on the MQTT thread, the timers on
 * "cmmod", every cloud call and host callback on the work-queue worker,
 * the download and its callbacks on "dev_upgrade_func". */
#ifndef SVC_UPGRADE_H
#define SVC_UPGRADE_H

#include "gw_intf.h"

VEXO_EXTERN_C_BEGIN

/* The firmware record the upgrade callbacks hand the host and the host
 * hands back to start a download. Texts are NUL-terminated and cut to the
 * field less one. */
typedef struct fw_ug_info_s {
    u8 tp;     /* firmware type; 0 main firmware */
    u8 silent; /* 1 from silent detection, 0 from a cloud notice */
    char fw_url[256];
    char sw_ver[11];
    u32 file_size;
    char fw_hmac[65]; /* 64 hexadecimal digits, either case */
    u32 diff;         /* 1: a differential package */
} fw_ug_info_s;

/* Sees gateway firmware first; *handled = 1 keeps it from the host's
 * gateway callback. */
typedef void (*upgrade_pre_cb)(int *handled, const fw_ug_info_s *fw);

/* Each downloaded block; *remain_len: bytes at the end not consumed (they
 * come again at the front of the next block). Non-zero ends the attempt. */
typedef i32 (*get_file_data_cb)(const fw_ug_info_s *fw, u32 total_len, u32 offset, const u8 *data, u32 len,
                                u32 *remain_len, void *user);
/* Once at the end of a download; result 0: whole file, HMAC matched. */
typedef void (*upgrd_notify_cb)(const fw_ug_info_s *fw, i32 result, void *user);

/* Stores the host's callbacks, registers the notice message and the
 * detection timers, and starts the schema refresh. 0 or the first failure. */
VEXO_API i32 vexo_svc_upgrade_init(gw_ug_inform_cb gw_cb, dev_ug_inform_cb dev_cb);
/* After activation: installs the built-in gateway pre-callback, registers
 * protocol 15, starts detection (15 s gateway, 300 s sub-devices) and the
 * schema refresh; returns the schema refresh's status. */
VEXO_API i32 vexo_svc_upgrade_active(void);
/* Replaces the pre-callback (NULL removes it). */
VEXO_API i32 vexo_svc_upgrade_register_pre_cb(upgrade_pre_cb cb);

/* Starts one download (dev_id NULL or "": the gateway). 0; -2 missing
 * record or callback; -1 another download runs; -3 no memory; else the
 * timer's or thread's failure. buf_size 0 means 15360. */
VEXO_API i32 vexo_svc_upgrade_start(const char *dev_id, const fw_ug_info_s *fw, get_file_data_cb data_cb,
                                    void *user, upgrd_notify_cb notify_cb, u8 report, u32 buf_size);
/* Reports status 4 and returns the extended state to 2. */
VEXO_API i32 vexo_svc_upgrade_refuse(const fw_ug_info_s *fw, const char *dev_id);
/* Both detection timers fire once after ms; 0 before init. */
VEXO_API i32 vexo_svc_upgrade_detect_reset(u32 ms);
/* Forwards the host's status unchanged. */
VEXO_API i32 vexo_svc_upgrade_result_report(const char *dev_id, u8 tp, u8 status);
/* The cloud changed a schema: restarts the schema refresh's get loop. */
VEXO_API i32 vexo_svc_upgrade_schema_notify(void);

VEXO_EXTERN_C_END

#endif
