// The low-power DP query: a host that sleeps most of the time asks the
// cloud which values it holds for the gateway's own DPs and receives them
// in the records a DP command would bring. Each record is one allocation
// that also holds its texts, so the host releases it with one Free and no
// value points into a JSON tree that is gone.
#include <cjson/cJSON.h>
#include <string.h>

#include <string>
#include <vector>

#include "iot_httpc_catalogue.h"
#include "mem_pool.h"
#include "sf_priv.h"
#include "uni_log.h"
#include "vexo_base64.h"
#include "vexo_json_tree.h"

using namespace vexo::sf;

namespace
{

constexpr char kApi[] = "vexo.device.dev.dp.get";
constexpr char kApiVersion[] = "1.0";
constexpr i32 kDpIdMax = 255;

// One object DP of the answer, its text kept until the record is built.
struct Entry {
    obj_dp_s dp;
    std::string text;  // string DPs only
};

struct RawDp {
    bool found = false;
    u8 dpid = 0;
    std::vector<u8> data;
};

// The member name as a DP id: decimal digits only, 1..255. A wider number
// cut to 8 bits would name another DP.
bool parse_dpid(const char *key, u8 *out)
{
    if (key == nullptr || *key == '\0') {
        return false;
    }
    i32 id = 0;
    for (const char *p = key; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        id = id * 10 + (*p - '0');
        if (id > kDpIdMax) {
            return false;
        }
    }
    if (id == 0) {
        return false;
    }
    *out = static_cast<u8>(id);
    return true;
}

// What the gateway's schema says of a DP, read under the device mutex.
struct DpFacts {
    u8 type;
    u8 prop_tp;
    i32 enum_idx;  // index of the answer's text among the enum names, or -1
};

bool dp_facts(u8 dpid, const cJSON *value, DpFacts *out)
{
    RegLock lock;
    const dp_cntl_s *dp = get_dev_dp_cntl(nullptr, dpid);
    if (dp == nullptr) {
        return false;
    }
    out->type = dp->desc.type;
    out->prop_tp = dp->desc.prop_tp;
    out->enum_idx = -1;
    if (out->prop_tp == PROP_ENUM && cJSON_IsString(value)) {
        out->enum_idx = enum_index(dp->prop, value->valuestring);
    }
    return true;
}

void take_raw(u8 dpid, const cJSON *value, RawDp *raw)
{
    if (raw->found || !cJSON_IsString(value)) {
        return;  // only the first raw DP travels
    }
    const size_t len = strlen(value->valuestring);
    raw->data.resize(len / 4 * 3 + 3);
    const i32 n = vexo_base64_decode(value->valuestring, raw->data.data());
    raw->data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    raw->dpid = dpid;
    raw->found = true;
}

// The object DP's entry; false when the value does not fit its type (an
// entry with an undefined value would reach the host as if commanded).
bool make_entry(u8 dpid, const DpFacts &facts, const cJSON *value, Entry *out)
{
    out->dp = obj_dp_s{};
    out->dp.dpid = dpid;
    out->dp.type = facts.prop_tp;
    switch (facts.prop_tp) {
        case PROP_BOOL:
            if (!cJSON_IsBool(value)) {
                return false;
            }
            out->dp.value.dp_bool = cJSON_IsTrue(value) ? 1 : 0;
            return true;
        case PROP_VALUE:
            if (!cJSON_IsNumber(value)) {
                return false;
            }
            out->dp.value.dp_value = num_trunc_i32(value);
            return true;
        case PROP_BITMAP:
            if (!cJSON_IsNumber(value)) {
                return false;
            }
            out->dp.value.dp_bitmap = num_trunc_u32(value);
            return true;
        case PROP_STR:
            if (!cJSON_IsString(value)) {
                return false;
            }
            out->text = value->valuestring;
            return true;
        case PROP_ENUM:
            if (facts.enum_idx < 0) {
                PR_ERR("dp enum value[%s] invalid", cJSON_IsString(value) ? value->valuestring : "");
                return false;
            }
            out->dp.value.dp_enum = static_cast<u32>(facts.enum_idx);
            return true;
        default:
            return true;  // no value to carry
    }
}

// One block: the head, the entries, then every string value.
obj_dp_cmd_s *build_obj_record(const std::vector<Entry> &entries)
{
    size_t size = sizeof(obj_dp_cmd_s) + entries.size() * sizeof(obj_dp_s);
    for (const Entry &e : entries) {
        if (e.dp.type == PROP_STR) {
            size += e.text.size() + 1;
        }
    }
    auto *rec = static_cast<obj_dp_cmd_s *>(Malloc(static_cast<u32>(size)));
    if (rec == nullptr) {
        PR_ERR("malloc err:%d", static_cast<i32>(entries.size()));
        return nullptr;
    }
    memset(rec, 0, size);
    rec->cmd_src = DP_CMD_LAN;
    rec->cmd_tp = DP_CMD_TP_NORMAL;
    rec->dps_cnt = static_cast<u32>(entries.size());
    char *texts = reinterpret_cast<char *>(&rec->dps[entries.size()]);
    for (size_t i = 0; i < entries.size(); ++i) {
        rec->dps[i] = entries[i].dp;
        if (entries[i].dp.type == PROP_STR) {
            memcpy(texts, entries[i].text.c_str(), entries[i].text.size() + 1);
            rec->dps[i].value.dp_str = texts;
            texts += entries[i].text.size() + 1;
        }
    }
    return rec;
}

raw_dp_cmd_s *build_raw_record(const RawDp &raw)
{
    const size_t size = sizeof(raw_dp_cmd_s) + raw.data.size();
    auto *rec = static_cast<raw_dp_cmd_s *>(Malloc(static_cast<u32>(size)));
    if (rec == nullptr) {
        PR_ERR("malloc err:%d", static_cast<i32>(size));
        return nullptr;
    }
    memset(rec, 0, size);
    rec->dpid = raw.dpid;
    rec->len = static_cast<u32>(raw.data.size());
    if (!raw.data.empty()) {
        memcpy(rec->data, raw.data.data(), raw.data.size());
    }
    return rec;
}

}  // namespace

i32 __sf_low_power_pack_dp(const cJSON *answer, obj_dp_cmd_s **obj_out, raw_dp_cmd_s **raw_out)
{
    if (answer == nullptr || obj_out == nullptr || raw_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::vector<Entry> entries;
    RawDp raw;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, answer)
    {
        if (!cJSON_IsString(item)) {
            PR_ERR("json null:%s", "(no text)");
            continue;
        }
        vexo::JsonTree obj(cJSON_Parse(item->valuestring));
        if (!cJSON_IsObject(obj.get())) {
            PR_ERR("json null:%s", item->valuestring);
            continue;
        }
        const cJSON *value = obj.get()->child;
        u8 dpid = 0;
        if (value == nullptr || !parse_dpid(value->string, &dpid)) {
            PR_DEBUG("no dp in:%s", item->valuestring);
            continue;
        }
        DpFacts facts{};
        if (!dp_facts(dpid, value, &facts)) {
            continue;  // not in the gateway's schema
        }
        if (facts.type == DP_TYPE_RAW) {
            take_raw(dpid, value, &raw);
            continue;
        }
        Entry e;
        if (make_entry(dpid, facts, value, &e)) {
            entries.push_back(std::move(e));
        }
    }
    obj_dp_cmd_s *obj = nullptr;
    raw_dp_cmd_s *raw_rec = nullptr;
    if (!entries.empty() && (obj = build_obj_record(entries)) == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    if (raw.found && (raw_rec = build_raw_record(raw)) == nullptr) {
        Free(obj);
        return OPRT_MALLOC_FAILED;
    }
    *obj_out = obj;
    *raw_out = raw_rec;
    return OPRT_OK;
}

VEXO_API i32 sf_dp_low_power_query(const u8 *dpids, u32 count, obj_dp_cmd_s **obj_out, raw_dp_cmd_s **raw_out)
{
    if (obj_out == nullptr || raw_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *obj_out = nullptr;
    *raw_out = nullptr;
    if (dpids == nullptr && count != 0) {
        return OPRT_INVALID_PARM;
    }
    vexo::JsonTree req(cJSON_CreateObject());
    if (req.get() == nullptr) {
        return -7;
    }
    if (count != 0) {
        cJSON *ids = cJSON_AddArrayToObject(req.get(), "dps");
        for (u32 i = 0; ids != nullptr && i < count; ++i) {
            cJSON *n = cJSON_CreateNumber(dpids[i]);
            if (n == nullptr || !cJSON_AddItemToArray(ids, n)) {
                cJSON_Delete(n);
                ids = nullptr;
            }
        }
        if (ids == nullptr) {
            return -7;
        }
    }
    char *body = print_json(req.get());
    if (body == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("out:%s", body);
    char gw_id[sizeof(gw_desc_if_s::id)];
    gw_cntl_copy_dev_id(gw_id);
    vexo::JsonTree answer;
    i32 rc = iot_httpc_common_post(kApi, kApiVersion, nullptr, gw_id, body, nullptr, answer.out());
    Free(body);
    if (rc != 0) {
        PR_ERR("post dp.get fail:%d", rc);
        return rc;
    }
    char *printed = print_json(answer.get());
    PR_NOTICE("result:%s", printed != nullptr ? printed : "");
    Free(printed);
    rc = __sf_low_power_pack_dp(answer.get(), obj_out, raw_out);
    if (rc != 0) {
        PR_ERR("lp pack_dp fail:%d", rc);
    }
    return OPRT_OK;
}
