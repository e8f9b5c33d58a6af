// Stand-ins for functions that other parts of the gateway core are building
// now; each does the least its callers here need.
#include <cjson/cJSON.h>
#include <string.h>

#include "gw_dev_cntl.h"
#include "gw_intf.h"
#include "ws_db_dev.h"

extern "C" {

// The id is copied out under the device lock, and the database and local unbind then run without
// it.
VEXO_API i32 gw_unbind_device_inner(dev_cntl_s *dev)
{
    if (dev == nullptr) {
        return OPRT_INVALID_PARM;
    }
    char id[sizeof(dev->dev_if.id)];
    gw_dev_lock();
    memcpy(id, dev->dev_if.id, sizeof(id));
    gw_dev_unlock();
    id[sizeof(id) - 1] = '\0';
    const i32 rc = wd_dev_if_delete(id);
    // A result of -6 from the delete does not stop the unbind; other errors return before it.
    if (rc != 0 && rc != -6) {
        return rc;
    }
    return gw_lc_unbind_device(id);
}

VEXO_API i32 gw_get_rssi(s8 *rssi)
{
    if (rssi == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *rssi = 0;
    return OPRT_COM_ERROR;
}

VEXO_API i32 gw_get_gpd_type(i32 type, u8 *out)
{
    static constexpr u8 kTypes[] = {255, 3, 1};
    // The range check must precede the table access, as type is used as its index.
    if (out == nullptr || type < 0 || type > 2) {
        return OPRT_INVALID_PARM;
    }
    *out = kTypes[type];
    return 0;
}

// Only checks the text: up to 6 entries pass, a seventh gives OPRT_INVALID_PARM, and unparsable
// JSON gives -8.
VEXO_API i32 gw_load_sum_time_zone_tbl(const char *json)
{
    if (json == nullptr || json[0] == '\0') {
        return OPRT_INVALID_PARM;
    }
    cJSON *tbl = cJSON_Parse(json);
    if (tbl == nullptr) {
        return -8;
    }
    const int n = cJSON_GetArraySize(tbl);
    cJSON_Delete(tbl);
    return n > 6 ? OPRT_INVALID_PARM : 0;
}

// The result points into cfg and dies with it, so the caller must use it before deleting cfg. A
// missing member at either level ends in nullptr.
VEXO_API char *__gw_dp_flow_ctrl_cfg_proc(cJSON *cfg)
{
    const cJSON *rule = cJSON_GetObjectItem(cfg, "rateRule");
    const cJSON *ack = cJSON_GetObjectItem(rule, "ackId");
    return cJSON_IsString(ack) ? ack->valuestring : nullptr;
}

}  // extern "C"
