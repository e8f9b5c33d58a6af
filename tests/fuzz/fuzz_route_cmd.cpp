// The router command handler on arbitrary cloud data: whatever the "data"
// member holds, the result is 0, -2 or -8, and every text a callback gets
// ends within its field.
//
// FUZZ_WRITE_SEEDS=<dir> writes one command of each kind.
#include <cjson/cJSON.h>

#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "vexo_svc_route.h"

namespace
{

// Receives the parsed hotspot list through set_hotspot_cb. The count is checked before the loop,
// since it bounds how many items are read.
void hotspots(const route_hotspot_item_s *items, u16 count)
{
    fuzz::check(count >= 1 && count <= 2, "hotspot count out of range");
    for (u16 i = 0; i < count; ++i) {
        // strnlen returns the full field size when it finds no NUL, so a strict less-than proves
        // the terminator lies inside the array.
        fuzz::check(strnlen(items[i].ssid, sizeof(items[i].ssid)) < sizeof(items[i].ssid), "ssid unterminated");
        fuzz::check(strnlen(items[i].pwd, sizeof(items[i].pwd)) < sizeof(items[i].pwd), "pwd unterminated");
    }
}

// Shared by set_source_cb and set_pwd_cb; the latter has one text and passes it as both arguments.
void texts(const char *a, const char *b)
{
    fuzz::check(a != nullptr && b != nullptr, "a NULL text");
}

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    static bool started = false;
    if (!started) {
        fuzz::quiet_runtime();
        route_cbs_intf_s cbs = {};
        cbs.cmd_handle_cb = [](route_cmd_e c) { fuzz::check(c == 1 || c == 3, "unknown command"); };
        cbs.get_source_cb = [] {};
        cbs.set_source_cb = texts;
        cbs.get_hotspot_cb = [] {};
        cbs.set_hotspot_cb = hotspots;
        cbs.query_pwd_cb = [](int) {};
        cbs.set_pwd_cb = [](int, const char *p) { texts(p, p); };
        vexo_route_service_init(&cbs, nullptr);
        started = true;
    }
    cJSON *root = cJSON_CreateObject();
    // Input that is not valid JSON gives null; root then stays without a "data" member and still
    // goes to the handler, which covers the missing-member case.
    cJSON *item = cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size);
    if (item != nullptr) {
        // root owns item from here on, so the single cJSON_Delete(root) below frees both.
        cJSON_AddItemToObject(root, "data", item);
    }
    const i32 rc = iot_mqc_custom_data_handler_cb(root);
    fuzz::check(rc == 0 || rc == -2 || rc == -8, "unexpected result");
    cJSON_Delete(root);
}

// Each seed is only the value of "data", because run adds the enclosing object. The file name is
// appended directly to dir, which must therefore end in a separator.
void write_seeds(const std::string &dir)
{
    const char *const seeds[] = {
        R"({"reqType":"repeaterWifiList"})",
        R"({"reqType":"repeaterSource","router":{"ssid":"a","pwd":"b"}})",
        R"({"reqType":"repeaterHotspot","hotspot":[{"wifiType":1,"ssid":"a","pwd":"b"},{"wifiType":2,"ssid":"c","pwd":"d"}]})",
        R"({"reqType":"routerPwdQry","routerNetId":3})",
        R"({"reqType":"routerPwd","routerNetId":3,"routerPwd":"x"})",
    };
    int i = 0;
    for (const char *s : seeds) {
        std::ofstream(dir + "seed" + std::to_string(i++)) << s;
    }
}

}  // namespace fuzz_target
