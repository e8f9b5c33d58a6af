// Inside the upgrade service: the pieces its tests and fuzz targets reach,
// and the seams through which they stand in for the message layer and the
// network state.
#pragma once

#include <cjson/cJSON.h>

#include "gw_dev_cntl.h"
#include "log_seq.h"
#include "svc_upgrade.h"

namespace vexo::upgrade
{

// Holds the device-list mutex for a scope.
class DevListLock
{
   public:
    DevListLock() { gw_dev_lock(); }
    ~DevListLock() { gw_dev_unlock(); }
    DevListLock(const DevListLock &) = delete;
    DevListLock &operator=(const DevListLock &) = delete;
};

// The message layer and network calls of the service.
struct Ops {
    i32 (*register_cb)(i32 protocol, i32 (*handler)(cJSON *root));
    i32 (*progress_rept)(u32 progress, const char *cid, u8 firmware_type);
    u8 (*nw_status)(void);
    i32 (*seq_error)(const char *name, u8 id, log_seq_type_e type, log_seq_value_t value);
};
Ops &ops();  // starts as the real calls

// One upgrade request.
struct UgReq {
    u32 exectime;
    fw_ug_info_s fw;
    u8 tp;
    char dev_id[26];
};

// Fills req from an upgrade.get answer (0; -1 or -3 when incomplete) or a
// silent.get answer (0; -6400 when incomplete).
i32 notice_fill(const cJSON *answer, UgReq *req);
i32 silent_fill(const cJSON *answer, UgReq *req);

// The protocol-15 handler.
i32 notice_handler(cJSON *root);

// The download percentage of a block at offset of total bytes (at most 98).
u32 progress_percent(u32 offset, u32 total);
// The rate rule: whether the new percentage is reported now, given the last
// reported one and the seconds of the last report and of now. May reset
// *last_percent to 0 (reaching 98 is always reported).
bool progress_due(u32 percent, u32 *last_percent, u32 last_s, u32 now_s);
// Forgets the last report (between tests).
void progress_reset();

// The built-in gateway pre-callback.
void builtin_pre_cb(int *handled, const fw_ug_info_s *fw);

// True while a download is registered.
bool download_running();

// The period the gateway (sub false) or sub-device detection timer was
// last armed with, in ms.
u32 last_detect_ms(bool sub);

}  // namespace vexo::upgrade

namespace vexo::schema_upgrade
{

// Forgets the loops' state (between tests); update_pending: the update
// loop counts as not finished (its timer exists, idle).
void reset_for_test(bool update_pending);
// A newest-schema answer that brings a schema: "schema" longer than 2
// characters and a non-empty "version" (pointers into the answer).
bool answer_usable(const cJSON *answer, const char **schema, const char **version);
// One step of each loop, as its timer would run it.
void update_step();
void get_step();

}  // namespace vexo::schema_upgrade
