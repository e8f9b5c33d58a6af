// CTCC device reports over plain HTTP (the carrier's platforms speak no
// TLS): one self-contained exchange per call.
#include "operator_ctcc.h"
#include "operator_ctcc_priv.h"

#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "gw_intf.h"
#include "http_inf.h"
#include "mem_pool.h"
#include "settings.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_aes.h"
#include "vexo_base64.h"
#include "vexo_hal.h"
#include "wf_basic_intf.h"

// Carrier settings stored by set_dev_up_info. regional_body takes the key, manufacturer id and
// version from here once dev_set_flg is nonzero, and uses its own defaults until then. The text
// arrays may be filled to their last byte, so readers bound each one by its size.
ctcc_dev_up_info_s dev_info;
u32 dev_set_flg = 0;
// Gives the gateway's own regional reports rptType "1" while nonzero. It is held in RAM only, so a
// restart begins at 1 again.
u32 first_report = 1;

namespace
{

// Matched exactly by operator_ctcc_http_send; any other report code takes the national form.
constexpr char kRegionalCode[] = "CTCC-NJ";
constexpr char kVer[] = "01";
constexpr char kLink[] = "2";
constexpr char kDefaultIp[] = "192.168.1.1";
constexpr u32 kRegionalFlags = HTTP_FLAG_RAW | HTTP_FLAG_JSON | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_USER_AGENT;
constexpr u32 kNationalFlags = HTTP_FLAG_RAW | HTTP_FLAG_FORM | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_USER_AGENT;
constexpr u32 kReplyMax = 100;

// The inputs of one report. The pointers, including those inside info, are borrowed from the
// caller, which works because the whole exchange ends before operator_ctcc_start_send returns.
struct Report {
    operator_dev_info_s info;
    const char *report_code;
    const char *sn;
    const char *ctei;
    // Exactly fits "2024-01-05 09:07:03": 19 characters and the terminator.
    char date[20];
};

// Owns a Malloc'd text.
class Text
{
   public:
    Text() = default;
    ~Text() { Free(p_); }
    // A copy would make two owners free the same block.
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    // Drops any earlier block first, so pointers from get() die here. The zero fill leaves the
    // text terminated as long as writers stay below n bytes.
    bool alloc(size_t n)
    {
        Free(p_);
        p_ = static_cast<char *>(Malloc(static_cast<u32>(n)));
        if (p_ != nullptr) {
            memset(p_, 0, n);
        }
        return p_ != nullptr;
    }
    char *get() const { return p_; }

   private:
    char *p_ = nullptr;
};

// An unformatted cJSON print, freed with it.
class Printed
{
   public:
    // The print gives null when it fails, so callers test get() before measuring the text.
    explicit Printed(const cJSON *obj) : p_(cJSON_PrintUnformatted(obj)) {}
    ~Printed() { cJSON_free(p_); }
    Printed(const Printed &) = delete;
    Printed &operator=(const Printed &) = delete;
    const char *get() const { return p_; }

   private:
    char *p_;
};

// Deletes the whole tree, with the items added to it, on each return path.
struct JsonOwner {
    cJSON *j;
    ~JsonOwner() { cJSON_Delete(j); }
};

// The access point the station is joined to, from the Wi-Fi layer.
i32 uplink_ap_mac(u8 mac[6])
{
    return wf_get_ap_mac(mac);
}

// Writes lower-case hex. The colon form needs 18 bytes with its terminator, the plain form 13.
void mac_text(const u8 *mac, bool colons, char *out, size_t cap)
{
    snprintf(out, cap, colons ? "%02x:%02x:%02x:%02x:%02x:%02x" : "%02x%02x%02x%02x%02x%02x", mac[0], mac[1],
             mac[2], mac[3], mac[4], mac[5]);
}

// Does not fail: when the address can't be read, the default goes into the report instead.
void ip_text(char *out, size_t cap)
{
    nw_ip_s ip;
    memset(&ip, 0, sizeof(ip));
    const i32 rc = gw_get_ip(&ip);
    if (rc != 0) {
        PR_ERR("Get IP Fail. Set to Default %d. Should not enter here ", rc);
        snprintf(out, cap, "%s", kDefaultIp);
        return;
    }
    snprintf(out, cap, "%s", ip.ip);
}

// The device's own MAC and its uplink's, as the form writes them.
void macs(const Report &r, bool colons, char *dev, char *uplink, size_t cap)
{
    char own[18];
    mac_text(r.info.mac, colons, own, sizeof(own));
    // With a dev_id the report is for a sub-device: the id stands where its MAC would be, and the
    // gateway's MAC is the uplink. Without one the gateway reports itself, and the access point is
    // the uplink.
    if (r.info.dev_id != nullptr) {
        snprintf(dev, cap, "%s", r.info.dev_id);
        snprintf(uplink, cap, "%s", own);
        return;
    }
    snprintf(dev, cap, "%s", own);
    // Zeroed so that a failed lookup that writes nothing gives 00:00:00:00:00:00; the report still
    // goes out.
    u8 ap[6] = {};
    if (uplink_ap_mac(ap) != 0) {
        PR_ERR("get ap mac fail");
    }
    mac_text(ap, colons, uplink, cap);
}

i32 national_body(const Report &r, Text *body)
{
    JsonOwner obj{cJSON_CreateObject()};
    if (obj.j == nullptr) {
        PR_ERR("vx_cJSON creat fail!");
        return OPRT_INVALID_PARM;
    }
    // macs takes a single cap for both outputs, so dev and uplink must have the same size.
    char dev[64];
    char uplink[64];
    char ip[16];
    macs(r, true, dev, uplink, sizeof(dev));
    ip_text(ip, sizeof(ip));
    cJSON_AddStringToObject(obj.j, "VER", kVer);
    cJSON_AddStringToObject(obj.j, "CTEI", r.ctei);
    cJSON_AddStringToObject(obj.j, "MAC", dev);
    cJSON_AddStringToObject(obj.j, "IP", ip);
    cJSON_AddStringToObject(obj.j, "UPLINKMAC", uplink);
    cJSON_AddStringToObject(obj.j, "LINK", kLink);
    cJSON_AddStringToObject(obj.j, "FWVER", r.info.fw_ver != nullptr ? r.info.fw_ver : "");
    cJSON_AddStringToObject(obj.j, "DATE", r.date);
    Printed text(obj.j);
    if (text.get() == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // The buffer fits the whole body: a cut report would be refused.
    const size_t n = strlen("jsonstr=") + strlen(text.get()) + 1;
    if (!body->alloc(n)) {
        PR_ERR("malloc error");
        return OPRT_MALLOC_FAILED;
    }
    // The prefix is 8 characters, so a JSON text of 200 needs 8 + 200 + 1 = 209 bytes.
    snprintf(body->get(), n, "jsonstr=%s", text.get());
    return 0;
}

// Builds two layers: the inner JSON is encrypted with AES-128 in ECB mode, turned into Base64 and
// carried as decryptData in an outer JSON. Unlike the national form it needs the serial number, so
// a null sn is refused here and not in operator_ctcc_start_send.
i32 regional_body(const Report &r, Text *body)
{
    if (r.sn == nullptr) {
        PR_ERR("invalid parm");
        return OPRT_INVALID_PARM;
    }
    // Taken once and written to both layers, so the inner and outer timeStamp are equal.
    char stamp[20];
    snprintf(stamp, sizeof(stamp), "%lld", static_cast<long long>(uni_time_get_posix_ms()));
    char dev[64];
    char parent[64];
    char ip[16];
    macs(r, false, dev, parent, sizeof(dev));
    ip_text(ip, sizeof(ip));
    // "1" marks a first report, "2" a later one. A sub-device's caller decides through initial;
    // the gateway relies on first_report, so it sends "1" until one of its reports has succeeded.
    const char *rpt = r.info.dev_id != nullptr ? (r.info.initial != 0 ? "1" : "2") : (first_report != 0 ? "1" : "2");
    JsonOwner inner{cJSON_CreateObject()};
    if (inner.j == nullptr) {
        PR_ERR("vx_cJSON creat fail!");
        return OPRT_INVALID_PARM;
    }
    cJSON_AddStringToObject(inner.j, "ctei", r.ctei);
    cJSON_AddStringToObject(inner.j, "mac", dev);
    cJSON_AddStringToObject(inner.j, "sn", r.sn);
    cJSON_AddStringToObject(inner.j, "ip", ip);
    cJSON_AddStringToObject(inner.j, "parentDevMac", parent);
    cJSON_AddStringToObject(inner.j, "linkType", kLink);
    cJSON_AddStringToObject(inner.j, "fmwVersion", r.info.fw_ver != nullptr ? r.info.fw_ver : "");
    cJSON_AddStringToObject(inner.j, "date", r.date);
    cJSON_AddStringToObject(inner.j, "rptType", rpt);
    cJSON_AddStringToObject(inner.j, "timeStamp", stamp);
    Printed plain(inner.j);
    if (plain.get() == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    const size_t plain_len = strlen(plain.get());
    // The limit applies to the plain text, before encryption and Base64 make it longer.
    if (plain_len > CTCC_NJ_INNER_MAX) {
        PR_ERR("report text too long: %u", static_cast<unsigned>(plain_len));
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("decrypt data:%s", plain.get());
    u8 key[16];
    const char *key_src = dev_set_flg != 0 ? dev_info.key : vexo::settings::str(vexo::settings::Key::CtccKeyNj);
    memset(key, 0, sizeof(key));
    // Takes at most 16 bytes. A 10-character key leaves the last 6 bytes zero, and a longer one is
    // cut.
    memcpy(key, key_src, strnlen(key_src, sizeof(key)));
    u8 *cipher = nullptr;
    u32 cipher_len = 0;
    const i32 rc = aes128_ecb_encode(reinterpret_cast<const u8 *>(plain.get()), static_cast<i32>(plain_len), &cipher,
                                     &cipher_len, key);
    memset(key, 0, sizeof(key));
    if (rc != 0) {
        PR_ERR("aes128_ecb_encode error:%d", rc);
        return rc;
    }
    Text b64;
    // Base64 writes 4 characters for each started group of 3 bytes: 32 cipher bytes give 4 * 11 +
    // 1 = 45 with the terminator.
    const bool got = b64.alloc(4 * ((cipher_len + 2) / 3) + 1);
    if (got) {
        vexo_base64_encode(cipher, b64.get(), static_cast<i32>(cipher_len));
    }
    // Released before got is tested, so both outcomes free the cipher text once.
    aes_free_data(cipher);
    if (!got) {
        PR_ERR("malloc error");
        return OPRT_MALLOC_FAILED;
    }
    JsonOwner outer{cJSON_CreateObject()};
    if (outer.j == nullptr) {
        PR_ERR("vx_cJSON creat fail!");
        return OPRT_INVALID_PARM;
    }
    char manuf[sizeof(dev_info.manuf_id) + 1] = "C011";
    char version[sizeof(dev_info.version) + 1] = "1.0";
    if (dev_set_flg != 0) {
        // The precision stops the read at the array's end, and the extra byte in manuf holds the
        // terminator even when the field is full.
        snprintf(manuf, sizeof(manuf), "%.*s", static_cast<int>(sizeof(dev_info.manuf_id)), dev_info.manuf_id);
        snprintf(version, sizeof(version), "%.*s", static_cast<int>(sizeof(dev_info.version)), dev_info.version);
        PR_NOTICE("manufacturerId :%s", manuf);
        PR_NOTICE("version :%s", version);
    }
    cJSON_AddStringToObject(outer.j, "manufacturerId", manuf);
    cJSON_AddStringToObject(outer.j, "version", version);
    cJSON_AddStringToObject(outer.j, "decryptData", b64.get());
    cJSON_AddStringToObject(outer.j, "timeStamp", stamp);
    Printed text(outer.j);
    if (text.get() == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    const size_t n = strlen(text.get()) + 1;
    if (!body->alloc(n)) {
        PR_ERR("malloc error");
        return OPRT_MALLOC_FAILED;
    }
    // n counts the terminator, so the copy ends the text as well.
    memcpy(body->get(), text.get(), n);
    return 0;
}

// The reply's member must be the expected number. At most 100 bytes are
// read; reading stops early once the text holds "}}".
i32 check_result(http_inf_resp_s *handle, const char *member, int expected)
{
    // The spare zeroed byte keeps the text terminated for strstr and the parser even after 100
    // bytes.
    char buf[kReplyMax + 1];
    memset(buf, 0, sizeof(buf));
    u32 got = 0;
    while (got < kReplyMax) {
        const i32 n = httpc_inf_read_content_raw(handle, reinterpret_cast<u8 *>(buf + got), kReplyMax - got);
        // End of data and a read error both stop the loop; what has arrived so far is then judged.
        if (n < 1) {
            break;
        }
        got += static_cast<u32>(n);
        if (strstr(buf, "}}") != nullptr) {
            break;
        }
    }
    PR_DEBUG("read_len:%u, buffer:%s", got, buf);
    return operator_ctcc_judge_reply(buf, member, expected);
}

// Runs one request in a fixed order: post with the body length, write the body, read the header,
// read the reply. Returns 0 only if each step succeeds and the reply holds the expected number.
i32 exchange(const char *url, const Text &body, u32 flags, bool regional)
{
    const u32 body_len = static_cast<u32>(strlen(body.get()));
    auto *handle = static_cast<http_inf_resp_s *>(Malloc(sizeof(http_inf_resp_s)));
    if (handle == nullptr) {
        PR_ERR("malloc error");
        return OPRT_MALLOC_FAILED;
    }
    memset(handle, 0, sizeof(*handle));
    i32 rc = http_inf_client_post_raw_field(url, body_len, handle, flags);
    if (rc != 0) {
        PR_ERR("iot httpc raw post fail! ret = %d", rc);
        // Only the memory is released here; http_inf_close_raw is kept for a post that succeeded.
        Free(handle);
        return rc;
    }
    const i32 written = http_inf_write_content_raw(handle, reinterpret_cast<const u8 *>(body.get()), body_len, 0);
    if (written != static_cast<i32>(body_len)) {
        PR_ERR("iot httpc raw write content fail! ret = %d, body_len = %u", written, body_len);
        // A short write returns a positive count, which is no error code: 120 of 300 bytes becomes
        // OPRT_COM_ERROR, while a negative result is passed on.
        rc = written < 0 ? written : OPRT_COM_ERROR;
    } else {
        rc = httpc_inf_read_header_raw(handle);
        if (rc != 0 || handle->status_code != 200) {
            PR_ERR("iot httpc raw read resp fail! ret = %d, state_code = %u", rc, handle->status_code);
            // Covers a header that was read well but carries another status: rc 0 with status 500
            // becomes OPRT_COM_ERROR.
            rc = rc != 0 ? rc : OPRT_COM_ERROR;
        } else {
            // The two platforms name and number success differently. The 200 here is a number
            // inside the JSON reply, apart from the HTTP status tested above.
            rc = check_result(handle, regional ? "code" : "Status Code", regional ? 0 : 200);
            if (rc != 0) {
                PR_ERR("operator_ctcc_check_result fail! ret = %d", rc);
            }
        }
    }
    http_inf_close_raw(handle);
    Free(handle);
    return rc;
}

i32 operator_ctcc_http_send(const Report &r)
{
    const bool regional = strcmp(r.report_code, kRegionalCode) == 0;
    Text body;
    const i32 made = regional ? regional_body(r, &body) : national_body(r, &body);
    if (made != 0) {
        PR_ERR("get report data error:%d", made);
        return made;
    }
    PR_DEBUG("report_code:%s, CTCC Post Content:%s", r.report_code, body.get());
    using vexo::settings::Key;
    const char *url = vexo::settings::str(regional ? Key::CtccRegionalUrl : Key::CtccNationalUrl);
    const i32 rc = exchange(url, body, regional ? kRegionalFlags : kNationalFlags, regional);
    if (rc != 0) {
        return rc;
    }
    // Only a successful report of the gateway itself, national or regional, ends the first-report
    // state. A failure or a sub-device's report leaves it alone.
    if (r.info.dev_id == nullptr) {
        first_report = 0;
    }
    PR_NOTICE("CTCC HTTP POST successful!");
    return 0;
}

}  // namespace

i32 operator_ctcc_judge_reply(const char *text, const char *member, int expected)
{
    JsonOwner reply{cJSON_Parse(text)};
    if (reply.j == nullptr) {
        PR_ERR("buffer:%s error", text);
        return CTCC_REPLY_UNREADABLE;
    }
    const cJSON *item = cJSON_GetObjectItem(reply.j, member);
    // Also catches a missing member, since cJSON_IsNumber is false for null. A quoted "0" is a
    // string and counts as unreadable.
    if (!cJSON_IsNumber(item)) {
        PR_ERR("json errror");
        return CTCC_REPLY_UNREADABLE;
    }
    if (item->valueint != expected) {
        PR_ERR("status:%d errror", item->valueint);
        return OPRT_COM_ERROR;
    }
    return 0;
}

VEXO_API i32 operator_ctcc_start_send(const char *report_code, const char *sn, const char *ctei,
                                      const operator_dev_info_s *info)
{
    if (report_code == nullptr || ctei == nullptr || info == nullptr) {
        PR_ERR("input is empty");
        return OPRT_INVALID_PARM;
    }
    Report r;
    memset(&r, 0, sizeof(r));
    r.info = *info;
    r.report_code = report_code;
    r.sn = sn;
    r.ctei = ctei;
    posix_tm_s tm;
    memset(&tm, 0, sizeof(tm));
    uni_local_time_get(&tm);
    char date[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    snprintf(date, sizeof(date), "%02d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Copies at most 19 characters; the last byte stays zero from the memset of r.
    memcpy(r.date, date, strnlen(date, sizeof(r.date) - 1));
    return operator_ctcc_http_send(r);
}

// The first call wins: later ones return 0 and leave the stored settings unchanged.
VEXO_API i32 set_dev_up_info(ctcc_dev_up_info_s info)
{
    if (dev_set_flg != 0) {
        PR_NOTICE("dev up info init true");
        return 0;
    }
    dev_info = info;
    dev_set_flg = 1;
    char manuf[sizeof(info.manuf_id) + 1];
    char version[sizeof(info.version) + 1];
    snprintf(manuf, sizeof(manuf), "%.*s", static_cast<int>(sizeof(info.manuf_id)), info.manuf_id);
    snprintf(version, sizeof(version), "%.*s", static_cast<int>(sizeof(info.version)), info.version);
    PR_NOTICE("set dev info code:%s", manuf);
    PR_NOTICE("set dev info ver:%s", version);
    return 0;
}
