// LAN linkage's receive handler on a text from the LAN: "LAN_LINKAGE"
// actions on a node and "LAN_DP_REPORT" reports on a master-capable device.
//
// Input: byte 0 bit 0 picks the master-side report receive (1) or the
// node's action receive (0); the rest is the message text. The handler
// answers 0 for arrays whatever their items do, and only the documented
// codes otherwise; every report handed to the rule callback has a device id
// and a DP object text.
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "lan_simple_mq.h"
#include "scene_linkage_lan_base.h"

namespace
{
i32 on_detect(const char *id, const char *dps, const char *gw)
{
    cJSON *j = dps != nullptr ? cJSON_Parse(dps) : nullptr;
    if (id == nullptr || gw == nullptr || !cJSON_IsObject(j)) {
        __builtin_trap();
    }
    cJSON_Delete(j);
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_runtime();
    static const bool started = [] {
        lan_simple_mq_init();
        // Without LAN RPC the receive registrations fail; the handler runs
        // on the module's state all the same.
        (void)lan_scene_linkage_init("fuzz-gw-0001");
        lan_scene_linkage_base_reg_detect_local(on_detect);
        return true;
    }();
    (void)started;
    if (size < 1) {
        return 0;
    }
    const intptr_t role = (data[0] & 1) != 0 ? 1 : 2;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const i32 rc = lan_linkage_mq_recv("peer-0001", text.c_str(), reinterpret_cast<void *>(role));
    cJSON *root = cJSON_Parse(text.c_str());
    if (cJSON_IsArray(root) && rc != 0) {
        __builtin_trap();
    }
    cJSON_Delete(root);
    if (rc > 0) {
        __builtin_trap();
    }
    return 0;
}
