// Carrier registration core: the operator code from the cloud, its stored
// keys, the carrier type and the daily cycle on "cmmod".
#include "vexo_operator.h"
#include "vexo_operator_priv.h"

#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "base_event.h"
#include "gw_intf.h"
#include "iot_httpc_catalogue.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_ws_db.h"

namespace
{

// Decides where cycle_pass gets its code: while this record can be read the cloud is not asked.
// vexo_operator_reset deletes it to force a new fetch.
constexpr char kKeyCode[] = "flash_wr_code";
constexpr char kKeyCtei[] = "flash_wr_ctei_code";
constexpr char kKeyReport[] = "flash_wr_report_code";
constexpr char kKeySn[] = "flash_wr_sn";
constexpr char kKeyEncrypt[] = "flash_wr_encrypt_key";
constexpr char kKeyManuf[] = "flash_wr_manuf_id";
constexpr char kKeyVersion[] = "flash_wr_version";

constexpr u32 kFirstPassMs = 1000;
constexpr u32 kWaitMs = 2000;
// 24 * 60 * 60 * 1000 ms, which fits in a u32.
constexpr u32 kDailyMs = 86400000;
// The timer fires once per start, so the cycle goes on only where a pass starts it again through
// restart.
constexpr u32 kTimerOnce = 0;

// State shared by the timer passes and the public calls. info keeps borrowed pointers, so whatever
// its version texts point at must outlive it.
struct OperMgr {
    tm_msg_s *tm = nullptr;
    operator_dev_info_s info{};
    // Stays NONE until a pass has obtained a code; type_of never gives NONE back.
    operator_type_e type = OPERATOR_TYPE_NONE;
    char sw_ver[sizeof(gw_desc_if_s{}.sw_ver)] = {};  // what info.fw_ver points at
};
OperMgr s_oper_mgr;

// What the record store read, freed with it.
class Stored
{
   public:
    explicit Stored(const char *key) : rc_(wd_common_read(key, &data_, &len_)) {}
    ~Stored()
    {
        if (data_ != nullptr) {
            wd_common_free_data(data_);
        }
    }
    // Copying would hand the same data to wd_common_free_data twice.
    Stored(const Stored &) = delete;
    Stored &operator=(const Stored &) = delete;
    i32 rc() const { return rc_; }
    bool ok() const { return rc_ == 0 && data_ != nullptr; }
    // A value written at the field's full width carries no terminator: the
    // copy always ends within the field.
    template <size_t N>
    void copy_to(char (&field)[N], size_t max_chars) const
    {
        // A failed read leaves the field as it was, so callers zero it beforehand.
        if (!ok()) {
            return;
        }
        // max_chars must be below N, because the terminator is written at field[n]. A 15-byte
        // record holding "CTCC" and zeros gives n = 4.
        size_t n = len_ < max_chars ? len_ : max_chars;
        n = strnlen(reinterpret_cast<const char *>(data_), n);
        memcpy(field, data_, n);
        field[n] = '\0';
    }

   private:
    u8 *data_ = nullptr;
    u32 len_ = 0;
    // Must stay the last member. Members are initialised in declaration order, so data_ and len_
    // get their defaults first and the read then fills them; with rc_ ahead of them, the defaults
    // would overwrite what was read.
    i32 rc_;
};

// Matches exactly, case included. Any other text, such as the fallback "VEXO" or an empty code, is
// OPERATOR_TYPE_OTHER.
operator_type_e type_of(const char *code)
{
    if (strcmp(code, "CTCC") == 0) {
        return OPERATOR_TYPE_CTCC;
    }
    if (strcmp(code, "CMCC") == 0) {
        return OPERATOR_TYPE_CMCC;
    }
    if (strcmp(code, "CUCC") == 0) {
        return OPERATOR_TYPE_CUCC;
    }
    return OPERATOR_TYPE_OTHER;
}

// The gateway's own record: both versions are its firmware version.
i32 gateway_record(operator_dev_info_s *rec, char *sw_ver, size_t sw_cap)
{
    // Also leaves dev_id null and initial 0 for the caller to set.
    memset(rec, 0, sizeof(*rec));
    gw_desc_if_s desc;
    gw_cntl_copy_desc_if(&desc);
    snprintf(sw_ver, sw_cap, "%s", desc.sw_ver);
    // rec only points into the caller's buffer, so sw_ver must live as long as rec is used.
    rec->fw_ver = sw_ver;
    rec->fw_ver2 = sw_ver;
    nw_mac_s mac{};
    const i32 rc = gw_get_mac(&mac);
    if (rc != 0) {
        PR_ERR("get mac error:%d", rc);
        return rc;
    }
    memcpy(rec->mac, mac.mac, sizeof(rec->mac));
    return 0;
}

// Copies a JSON string, cut to max_chars or to the field, whichever is shorter. A missing or
// non-string item leaves the field untouched.
template <size_t N>
void copy_member(char (&field)[N], const cJSON *item, size_t max_chars)
{
    if (cJSON_IsString(item)) {
        // The size given to snprintf includes the terminator, hence max_chars + 1.
        snprintf(field, (max_chars + 1 < N ? max_chars + 1 : N), "%s", item->valuestring);
    }
}

i32 carrier_send(int type, const char *, const operator_code_info_s *, const operator_dev_info_s *)
{
    PR_DEBUG("operator type:%d send..", type);
    return 0;
}

// Holds a pass back while an activated gateway has a network status below 2, or while the time
// check returns nonzero. A gateway that is not activated skips the network test but still needs
// the time.
bool must_wait()
{
    if (gw_cntl_get_wsm_stat() == GW_WSM_ACTIVATED && get_gw_nw_status() < 2) {
        return true;
    }
    return uni_time_check_time_sync() != 0;
}

// Does nothing until vexo_operator_upload has created the timer.
void restart(u32 ms)
{
    if (s_oper_mgr.tm != nullptr) {
        (void)cmmod_start_tm_msg(s_oper_mgr.tm, ms, kTimerOnce);
    }
}

// One pass; rearm says whether the timer goes on afterwards.
void cycle_pass(bool rearm)
{
    if (must_wait()) {
        // The timer path tries again after 2 seconds. A synchronous pass ends here with nothing
        // uploaded and no event published.
        if (rearm) {
            restart(kWaitMs);
        }
        return;
    }
    operator_code_info_s code;
    // Optional records that can't be read stay empty strings.
    memset(&code, 0, sizeof(code));
    {
        Stored first(kKeyCode);
        if (!first.ok()) {
            PR_DEBUG("read operator info fail. get from cloud. ret:%d", first.rc());
            operator_code_info_s fetched;
            memset(&fetched, 0, sizeof(fetched));
            // The null mac makes this call store the reply's fields, which the reads below depend
            // on.
            const i32 rc = vexo_operator_code_get(nullptr, &fetched);
            if (rc != 0) {
                PR_ERR("get operator info from cloud fail. ret:%d", rc);
                return;
            }
            // The code is taken from the store and not from fetched, so both branches continue
            // from the saved records.
            Stored again(kKeyCode);
            again.copy_to(code.code, 15);
            PR_NOTICE("get operator info from cloud success. code:%s", code.code);
        } else {
            first.copy_to(code.code, 15);
            PR_NOTICE("get operator info from local success. code:%s", code.code);
        }
    }
    // Must come before the upload, which takes the gateway's type from here.
    s_oper_mgr.type = type_of(code.code);
    {
        Stored report(kKeyReport);
        Stored ctei(kKeyCtei);
        // Both records are required for the gateway's own upload. Without them it is skipped, but
        // the event below is still published and the daily timer still set.
        if (!report.ok() || !ctei.ok()) {
            PR_ERR("flash read ctei/report code buf fail! should not happern");
        } else {
            report.copy_to(code.report_code, 20);
            ctei.copy_to(code.ctei, 20);
            // The temporary lives to the end of the statement, so the data is freed only after the
            // copy. This record and the next three are optional.
            Stored(kKeySn).copy_to(code.sn, 20);
            Stored(kKeyEncrypt).copy_to(code.encrypt_key, 20);
            Stored(kKeyManuf).copy_to(code.manuf_id, 10);
            Stored(kKeyVersion).copy_to(code.version, 10);
            (void)vexo_operator_inf_upload(nullptr, &code, 0);
        }
    }
    if (vx_publish_event("EVT_OPR_UPLOAD", nullptr) != 0) {
        PR_ERR("Failed to notify sub-dev report");
    }
    if (rearm) {
        PR_NOTICE("24 hours laster up data...");
        restart(kDailyMs);
    }
}

void cycle_cb(tm_msg_s *)
{
    cycle_pass(true);
}

}  // namespace

// Fills out from the cloud's reply. Absent optional members leave their fields unchanged, so out
// should be zeroed first.
void operator_code_from_reply(const cJSON *reply, operator_code_info_s *out)
{
    const cJSON *code = cJSON_GetObjectItem(reply, "code");
    const cJSON *ctei = cJSON_GetObjectItem(reply, "cteiCode");
    // Both members are needed; if either is missing or no string, the whole set falls back to the
    // VEXO values.
    if (cJSON_IsString(code) && cJSON_IsString(ctei)) {
        copy_member(out->code, code, 15);
        copy_member(out->ctei, ctei, 20);
        const cJSON *report = cJSON_GetObjectItem(reply, "reportCode");
        if (cJSON_IsString(report)) {
            copy_member(out->report_code, report, 20);
        } else {
            PR_ERR("get vx_cJSON report code fail, use code!");
            // A reply with code "CTCC" and no reportCode gets the report code "CTCC".
            copy_member(out->report_code, code, 20);
        }
        copy_member(out->sn, cJSON_GetObjectItem(reply, "sn"), 20);
        const cJSON *channel = cJSON_GetObjectItem(reply, "channelInfo");
        if (cJSON_IsObject(channel)) {
            const cJSON *manuf = cJSON_GetObjectItem(channel, "manufacturerId");
            const cJSON *key = cJSON_GetObjectItem(channel, "encryptKey");
            // The manufacturer id and key are taken as a pair: one without the other sets neither.
            // The version is independent of them.
            if (cJSON_IsString(manuf) && cJSON_IsString(key)) {
                copy_member(out->manuf_id, manuf, 10);
                copy_member(out->encrypt_key, key, 20);
                PR_DEBUG("manufacturerId:%s", out->manuf_id);
            }
            copy_member(out->version, cJSON_GetObjectItem(channel, "version"), 10);
        }
        PR_DEBUG("name:%s, code:%s, report_code:%s", out->code, out->ctei, out->report_code);
    } else {
        PR_ERR("code/cteiCode in operator is empty. set vexo mode");
        snprintf(out->code, sizeof(out->code), "%s", "VEXO");
        snprintf(out->ctei, sizeof(out->ctei), "%s", "VEXO001");
        snprintf(out->report_code, sizeof(out->report_code), "%s", "VEXO");
    }
}

VEXO_API i32 vexo_operator_upload(void)
{
    operator_dev_info_s rec;
    // The version text goes into the manager and not onto the stack, because the record copied
    // into s_oper_mgr.info keeps pointing at it.
    const i32 rc = gateway_record(&rec, s_oper_mgr.sw_ver, sizeof(s_oper_mgr.sw_ver));
    if (rc != 0) {
        return rc;
    }
    // Created on the first call and reused afterwards.
    if (s_oper_mgr.tm == nullptr) {
        const i32 tm_rc = cmmod_cr_tm_msg_hand(cycle_cb, &s_oper_mgr, &s_oper_mgr.tm);
        if (tm_rc != 0) {
            PR_ERR("create tm msg fail. %d", tm_rc);
            return tm_rc;
        }
    }
    // Passing the local rec is fine: the struct is copied before the call returns, and the pass
    // runs later on the timer.
    return vexo_operator_upload_manual(&rec, 1);
}

VEXO_API i32 vexo_operator_upload_manual(const operator_dev_info_s *info, int async)
{
    // With null the pass uses the record from an earlier call. The copy is shallow, so the version
    // texts behind a given info must stay valid for later passes.
    if (info != nullptr) {
        s_oper_mgr.info = *info;
    }
    if (async != 0) {
        const i32 rc =
            s_oper_mgr.tm != nullptr ? cmmod_start_tm_msg(s_oper_mgr.tm, kFirstPassMs, kTimerOnce) : OPRT_COM_ERROR;
        if (rc != 0) {
            PR_ERR("start tm msg fail. %d", rc);
            return rc;
        }
        return 0;
    }
    // Runs in the caller's thread, including any cloud request, and leaves the timer alone.
    cycle_pass(false);
    return 0;
}

VEXO_API i32 vexo_operator_get_type(int *type)
{
    if (type == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (s_oper_mgr.type == OPERATOR_TYPE_NONE) {
        PR_ERR("operator is not inited");
        return OPRT_COM_ERROR;
    }
    *type = s_oper_mgr.type;
    return 0;
}

// Deletes only the code record. The type in RAM stays until the next pass that obtains a code.
VEXO_API i32 vexo_operator_reset(void)
{
    PR_DEBUG("reset local operator info");
    return wd_common_delete(kKeyCode);
}

// Works in two ways. A null mac asks for the gateway itself and writes the result to the store; a
// given mac asks for that device and returns the result in out only.
VEXO_API i32 vexo_operator_code_get(const char *mac, operator_code_info_s *out)
{
    if (out == nullptr) {
        PR_ERR("Param invalid");
        return OPRT_INVALID_PARM;
    }
    char *body = nullptr;
    if (mac != nullptr) {
        constexpr u32 kBodyLen = 128;
        body = static_cast<char *>(Malloc(kBodyLen));
        if (body == nullptr) {
            PR_ERR("Malloc Failed");
            return OPRT_MALLOC_FAILED;
        }
        memset(body, 0, kBodyLen);
        cJSON *obj = cJSON_CreateObject();
        cJSON_AddStringToObject(obj, "mac", mac);
        // The print fails when the text does not fit in 128 bytes; the body is then emptied so
        // that no partial JSON is posted.
        if (!cJSON_PrintPreallocated(obj, body, kBodyLen, 0)) {
            body[0] = '\0';
        }
        cJSON_Delete(obj);
    }
    char dev_id[26] = {};
    gw_cntl_copy_dev_id(dev_id);
    cJSON *reply = nullptr;
    i32 rc = iot_httpc_common_post("vexo.device.sn.info.get", "1.0", nullptr, dev_id, body, nullptr, &reply);
    Free(body);
    if (rc != 0) {
        PR_ERR("http get ctei code fail %d", rc);
        cJSON_Delete(reply);
        return rc;
    }
    operator_code_from_reply(reply, out);
    rc = 0;
    if (mac == nullptr) {
        const auto put = [](const char *key, const char *field, i32 len) {
            return wd_common_write(key, reinterpret_cast<const u8 *>(field), len);
        };
        // Results are joined with OR so that each write is still tried after a failure. Nonzero
        // means at least one failed, but the value may match none of them: -4 | -6 is -2.
        rc |= put(kKeyCode, out->code, 15);
        rc |= put(kKeyCtei, out->ctei, 20);
        rc |= put(kKeyReport, out->report_code, 20);
        if (cJSON_IsString(cJSON_GetObjectItem(reply, "sn"))) {
            rc |= put(kKeySn, out->sn, 20);
        }
        // Null when the reply has no channelInfo; the lookups below then find nothing and their
        // records are not written.
        const cJSON *channel = cJSON_GetObjectItem(reply, "channelInfo");
        if (cJSON_IsString(cJSON_GetObjectItem(channel, "encryptKey"))) {
            rc |= put(kKeyEncrypt, out->encrypt_key, 20);
        }
        if (cJSON_IsString(cJSON_GetObjectItem(channel, "manufacturerId"))) {
            rc |= put(kKeyManuf, out->manuf_id, 10);
        }
        if (cJSON_IsString(cJSON_GetObjectItem(channel, "version"))) {
            rc |= put(kKeyVersion, out->version, 10);
        }
        if (rc != 0) {
            PR_ERR("Failed to save operator info: %d", rc);
        }
    }
    cJSON_Delete(reply);
    return rc;
}

VEXO_API i32 vexo_operator_inf_upload(const char *dev_id, const operator_code_info_s *info, u32 initial)
{
    if (info == nullptr) {
        PR_ERR("Param invalid");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("ch_name[%s] ch_code[%s] ch_report_code[%s]", info->code, info->ctei, info->report_code);
    PR_DEBUG("sn[%s] manuf_id[%s] version[%s]", info->sn, info->manuf_id, info->version);
    operator_dev_info_s sub;
    char sub_ver[sizeof(s_oper_mgr.sw_ver)];
    // The gateway's upload works on the shared record and type, while a sub-device gets a fresh
    // record on the stack and the type of its own code, so the shared state stays unchanged.
    operator_dev_info_s *rec = &s_oper_mgr.info;
    operator_type_e type = s_oper_mgr.type;
    if (dev_id != nullptr) {
        PR_DEBUG("devid:%s, initial:%u", dev_id, initial);
        const i32 rc = gateway_record(&sub, sub_ver, sizeof(sub_ver));
        if (rc != 0) {
            return rc;
        }
        rec = &sub;
        type = type_of(info->code);
    }
    rec->initial = initial;
    // Set on each call, so the gateway path clears any id that came in with the copied info.
    rec->dev_id = const_cast<char *>(dev_id);
    i32 rc = 0;
    // Tries up to three times, stops at the first 0 and otherwise returns the last error.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        rc = carrier_send(type, dev_id, info, rec);
        if (rc == 0) {
            break;
        }
        PR_ERR("report error ret:%d retry:%d", rc, attempt);
    }
    return rc;
}
