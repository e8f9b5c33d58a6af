// Dynamic configuration from the cloud: the query for the time zone and
// the data-point rate rules, and the acknowledgement of what was applied.
#include <string.h>

#include "iot_httpc.h"
#include "iot_httpc_priv.h"
#include "uni_log.h"

namespace
{

using vexo::httpc::GwIds;
using vexo::httpc::Json;

// The longest query asks for both types: {"type":"[\"timezone\",\"rateRule\"]"} is 38 characters
// with its quotes escaped, and 58 with the 20 spare bytes, so it fits in 64.
constexpr u32 kGetBodySize = 64;
// With both entries the fixed text of the acknowledgement takes 73 characters. After the 20 spare
// bytes, 35 characters of the 128 are left for the two ids together; more than that makes
// print_into fail.
constexpr u32 kAckBodySize = 128;

bool all_digits(const char *text)
{
    // An empty id would pass the loop below and leave "ackId": without a value in the raw JSON.
    if (text[0] == '\0') {
        return false;
    }
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// The tree's text in a Malloc'd buffer of exactly size bytes; -2 when it
// does not fit with the envelope's 20 bytes of room.
i32 print_into(const cJSON *json, char *buf, u32 size)
{
    // The spare bytes are demanded here because __iot_common_post later writes the "t" member into
    // this same buffer.
    if (!cJSON_PrintPreallocated(const_cast<cJSON *>(json), buf, static_cast<int>(size), 0) ||
        strlen(buf) + 20 > size) {
        PR_ERR("body does not fit in %u bytes", static_cast<unsigned>(size));
        return OPRT_INVALID_PARM;
    }
    return OPRT_OK;
}

}  // namespace

extern "C" {

VEXO_API i32 httpc_dynamic_cfg_get_v20(const char *url, const char *gw_id, const char *key, char *body,
                                       u32 body_size, cJSON **result)
{
    auto null_arg = [](const char *name, const void *p) {
        if (p == nullptr) {
            PR_ERR("%s is null", name);
        }
        return p == nullptr;
    };
    // The chain stops at the first null argument, so only that one is logged. body is left out on
    // purpose: with a null body the post sends a default object that holds just the time.
    if (null_arg("url", url) || null_arg("gw_id", gw_id) || null_arg("active_key", key) ||
        null_arg("result", result)) {
        return OPRT_INVALID_PARM;
    }
    return __iot_common_post(url, "vexo.device.dynamic.config.get", "2.0", nullptr, key, gw_id, body, body_size,
                             nullptr, result);
}

VEXO_API i32 http_dynamic_cfg_get(i32 kind, cJSON **result)
{
    vexo::httpc::Buffer body(kGetBodySize);
    if (!body) {
        PR_ERR("Malloc Fail");
        return OPRT_MALLOC_FAILED;
    }
    // The value is a string that contains the text of an array, not a JSON array. A kind other
    // than 1 or 2 asks for both types.
    const char *types = kind == 1 ? "[\"timezone\"]" : kind == 2 ? "[\"rateRule\"]" : "[\"timezone\",\"rateRule\"]";
    Json tree(cJSON_CreateObject());
    cJSON_AddStringToObject(tree.get(), "type", types);
    i32 ret = print_into(tree.get(), body.get(), body.size());
    if (ret == OPRT_OK) {
        GwIds ids;
        vexo::httpc::gw_ids(&ids);
        // A null result is refused inside this call, not earlier, and then nothing is sent.
        ret = httpc_dynamic_cfg_get_v20(http_url(), ids.dev_id, ids.sec_key, body.get(), body.size(), result);
        memset(&ids, 0, sizeof(ids));
    }
    PR_DEBUG("dynamic cfg post data:%s, ret:%d.", body.get(), ret);
    return ret;
}

VEXO_API i32 http_dynamic_cfg_ack_v20(const char *tz_ack_id, const char *rate_ack_id)
{
    if (tz_ack_id == nullptr && rate_ack_id == nullptr) {
        PR_DEBUG("NO ackId");
        return OPRT_INVALID_PARM;
    }
    // The rate-rule id travels as a bare number: anything else would
    // change the JSON around it.
    if (rate_ack_id != nullptr && !all_digits(rate_ack_id)) {
        PR_ERR("rate-rule ackId is not a number");
        return OPRT_INVALID_PARM;
    }
    vexo::httpc::Buffer body(kAckBodySize);
    if (!body) {
        PR_ERR("Malloc Fail");
        return OPRT_MALLOC_FAILED;
    }
    Json tree(cJSON_CreateObject());
    cJSON *list = cJSON_AddArrayToObject(tree.get(), "ackList");
    if (tz_ack_id != nullptr) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "type", "timezone");
        // This id goes in as a JSON string, so quotes inside it are escaped and it needs no digit
        // check.
        cJSON_AddStringToObject(o, "ackId", tz_ack_id);
        cJSON_AddItemToArray(list, o);
    }
    if (rate_ack_id != nullptr) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "type", "rateRule");
        // Raw text is copied into the output as it is: the id "42" is sent as "ackId":42, without
        // quotes.
        cJSON_AddRawToObject(o, "ackId", rate_ack_id);
        cJSON_AddItemToArray(list, o);
    }
    i32 ret = print_into(tree.get(), body.get(), body.size());
    if (ret == OPRT_OK) {
        GwIds ids;
        vexo::httpc::gw_ids(&ids);
        // The null result pointer makes the reply handler delete the "result" member; just the
        // return code comes back.
        ret = __iot_common_post(http_url(), "vexo.device.dynamic.config.ack", "2.0", nullptr, ids.sec_key,
                                ids.dev_id, body.get(), body.size(), nullptr, nullptr);
        memset(&ids, 0, sizeof(ids));
    }
    PR_DEBUG("dynamic cfg post data:%s, ret:%d.", body.get(), ret);
    return ret;
}

}  // extern "C"
