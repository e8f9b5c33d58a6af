// Gateway services handed to the host and to other services, mostly
// unchanged; raw HTTP switches certificate loading on first, downloads are
// checked with the gateway's secret key.
#include "vexo_iot_internal_api.h"

#include <stdio.h>
#include <string.h>

#include "gw_cloud_cfg.h"
#include "gw_intf.h"
#include "iot_httpc_catalogue.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_iot_wifi_api.h"
#include "vexo_tls.h"
#include "zelth_config.h"

namespace
{

// Gives the host a C interface whose functions mostly pass their arguments straight on and return
// the callee's code unchanged. A few do more: opening a raw request first sets a TLS option, the
// download takes its key from a private copy of the activation record, and the custom unactivation
// rewrites the start mode under the gateway lock before it goes ahead. A raw request starts with
// post, get or put, and the handle obtained there is what the header, content and close calls work
// on. The text helpers and the build description use no gateway state.
constexpr i32 kEngineerMode = 0;
// Values of the mode argument of iot_wf_gw_unactive_custom_mode. They are not start modes
// themselves; that function translates them into GW_WF_START_AP and GW_WF_START_SMART.
constexpr u8 kCustomApFirst = 2;
constexpr u8 kCustomSmartFirst = 3;

// Build month as a number from the compiler's "Mmm dd yyyy".
int build_month(const char *date)
{
    // Twelve names of three letters each, so month m starts at offset 3 * m. "Mar" matches at
    // offset 6, where m is 2, and gives 3; text that matches no name gives 0.
    constexpr const char *kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    for (int m = 0; m < 12; ++m) {
        if (strncmp(date, kMonths + 3 * m, 3) == 0) {
            return m + 1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

VEXO_API i32 iot_httpc_download_file(const char *url, u32 buf_size, httpc_getfile_data_cb cb, void *ctx,
                                     u32 total_len, u8 result[32])
{
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    // strnlen stops at the end of the array, so a key that fills it without a terminator still
    // gets the right length.
    const u32 key_len = static_cast<u32>(strnlen(ai.key, sizeof(ai.key)));
    const i32 rc = http_gw_download_file(url, buf_size, cb, ctx, total_len,
                                         reinterpret_cast<const u8 *>(ai.key), key_len, result);
    // The key pointer passed above points into ai, so the copy can be wiped only once the download
    // has returned. The result is kept in rc to allow that.
    memset(&ai, 0, sizeof(ai));
    return rc;
}

VEXO_API i32 iot_httpc_raw_post(const char *url, u32 total_len, http_inf_resp_s **handle)
{
    // Has to come before the request is opened to have an effect on it. The option takes no handle
    // and is not switched back here.
    vexo_tls_set_load_cert(1);
    return httpc_raw_post(url, total_len, handle);
}

VEXO_API i32 iot_httpc_raw_get(const char *url, http_inf_resp_s **handle, u32 offset, u32 length)
{
    // Repeated in each function that opens a request, so none of them relies on another having run
    // first.
    vexo_tls_set_load_cert(1);
    return httpc_raw_get(url, handle, offset, length);
}

VEXO_API i32 iot_httpc_raw_put(const char *url, u32 length, http_inf_resp_s **handle)
{
    vexo_tls_set_load_cert(1);
    return httpc_raw_put(url, length, handle);
}

VEXO_API i32 iot_httpc_raw_read_resp_header(http_inf_resp_s *handle, u32 *status_code, i32 *is_chunked,
                                            u32 *content_len)
{
    return httpc_raw_read_resp_header(handle, status_code, is_chunked, content_len);
}

VEXO_API i32 iot_httpc_raw_read_content(http_inf_resp_s *handle, u8 *buf, u32 len)
{
    return httpc_raw_read_content(handle, buf, len);
}

VEXO_API i32 iot_httpc_raw_write_content(http_inf_resp_s *handle, const u8 *data, u32 len, i32 chunked)
{
    return httpc_raw_write_content(handle, data, len, chunked);
}

VEXO_API i32 iot_httpc_raw_close(http_inf_resp_s *handle)
{
    return httpc_raw_close(handle);
}

VEXO_API i32 iot_mqc_app_register_cb(i32 protocol, mqc_proto_handler_cb handler)
{
    return mqc_app_register_cb(protocol, handler);
}

VEXO_API i32 iot_mqc_send_custom_msg(i32 protocol, const char *json, u8 qos, i32 timeout_s,
                                     mqtt_pub_result_cb cb, void *context)
{
    return mqc_prot_data_rept_seq(protocol, json, qos, timeout_s, cb, context);
}

VEXO_API i32 iot_wd_common_write(const char *key, const u8 *data, i32 len)
{
    return wd_common_write(key, data, len);
}

VEXO_API i32 iot_wd_common_read(const char *key, u8 **data, u32 *len)
{
    return wd_common_read(key, data, len);
}

VEXO_API i32 iot_wd_common_free_data(u8 *data)
{
    return wd_common_free_data(data);
}

VEXO_API i32 iot_wd_common_delete(const char *key)
{
    return wd_common_delete(key);
}

VEXO_API i32 iot_wd_utils_serialize(const wd_utils_field_s *fields, u32 count, char **out, i32 *out_len)
{
    return wd_utils_serialize(fields, count, out, out_len);
}

VEXO_API i32 iot_wd_utils_free_outbuf(char *out)
{
    return wd_utils_free_outbuf(out);
}

VEXO_API i32 iot_wd_utils_deserialize(const char *text, wd_utils_field_s *fields, u32 count)
{
    return wd_utils_deserialize(text, fields, count);
}

VEXO_API i32 iot_wd_gw_desc_if_read(gw_desc_if_s *di)
{
    return wd_gw_desc_if_read(di);
}

VEXO_API i32 iot_gw_user_token_bind(const char *token)
{
    return gw_user_token_bind(token);
}

// The same call is exported a second time as vexo_iot_put_cloud_config; a change to one belongs in
// both.
VEXO_API i32 iot_put_cloud_config(const char *json)
{
    return http_put_cloud_config(json);
}

VEXO_API i32 vexo_iot_put_cloud_config(const char *json)
{
    return http_put_cloud_config(json);
}

VEXO_API void iot_tls_set_ssl_verify(i32 mode)
{
    vexo_tls_set_ssl_verify(mode);
}

VEXO_API i32 iot_tls_register_x509_crt_der(struct mbedtls_x509_crt *chain, const u8 *der, i32 len)
{
    return vexo_tls_register_x509_crt_der(chain, der, len);
}

VEXO_API i32 iot_gw_update_versions(void)
{
    return gw_update_versions();
}

VEXO_API i32 iot_special_dp_register_cb(sf_special_dp_cb cb)
{
    return sf_special_dp_register_cb(cb);
}

// Narrows an alternating start mode to one method before unactivating. With an alternating mode, 2
// selects the AP start and 3 the smart start, and another value returns OPRT_COM_ERROR with
// nothing changed. With a start mode that does not alternate, the argument is ignored and a plain
// unactivation follows.
VEXO_API i32 iot_wf_gw_unactive_custom_mode(u8 mode)
{
    PR_ERR("gw unactive with specific mode:%d", mode);
    gw_cntl_lock();
    gw_cntl_s *g = get_gw_cntl();
    // Read once under the lock. alternating is worked out from this copy, so it still describes
    // the old mode after wf_start_md has been overwritten.
    const u8 start = g->wf_start_md;
    const bool alternating = start == GW_WF_START_AP_ALTERNATE || start == GW_WF_START_SMART_ALTERNATE;
    if (alternating && mode == kCustomApFirst) {
        g->wf_start_md = GW_WF_START_AP;
    } else if (alternating && mode == kCustomSmartFirst) {
        g->wf_start_md = GW_WF_START_SMART;
    }
    gw_cntl_unlock();
    // The lock is released by now, so logging, gw_set_custom_mode and the unactivation all run
    // without holding it.
    if (alternating) {
        if (mode != kCustomApFirst && mode != kCustomSmartFirst) {
            PR_ERR("wifi mode invalid:%d only support ap first/smart first", mode);
            return OPRT_COM_ERROR;
        }
        // Reached only when the start mode was really replaced above.
        gw_set_custom_mode(1);
    }
    return vexo_iot_wf_gw_unactive();
}

VEXO_API i32 vexo_iot_compare_two_string(const char *a, const char *b)
{
    // Two null pointers count as equal, a null and a text as different. The result is 1 for equal,
    // the reverse of strcmp, which must not be given a null.
    if (a == nullptr || b == nullptr) {
        return a == b ? 1 : 0;
    }
    return strcmp(a, b) == 0 ? 1 : 0;
}

// Returns a new copy in which a double quote gets a backslash unless one already stands before it.
// Other characters are copied as they are. The buffer comes from Malloc and belongs to the caller;
// null means a null argument or no memory.
VEXO_API char *vexo_iot_get_json_safety_string(const char *text)
{
    if (text == nullptr) {
        PR_ERR("param null");
        return nullptr;
    }
    const size_t len = strlen(text);
    size_t extra = 0;
    for (size_t i = 0; i < len; ++i) {
        // This condition must stay the same as the one in the copying loop, because it decides the
        // buffer size. For a"b it counts one quote, so 3 + 1 + 1 = 5 bytes are allocated, just
        // enough for a\"b and its terminator.
        extra += text[i] == '"' && (i == 0 || text[i - 1] != '\\') ? 1 : 0;
    }
    auto *out = static_cast<char *>(Malloc(static_cast<u32>(len + extra + 1)));
    if (out == nullptr) {
        PR_ERR("malloc error");
        return nullptr;
    }
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) {
            out[o++] = '\\';
        }
        out[o++] = text[i];
    }
    out[o] = '\0';
    return out;
}

// Has no effect, so vexo_iot_get_engineer_mode keeps returning 0 after it.
VEXO_API void vexo_iot_set_engineer_mode(void) {}

VEXO_API i32 vexo_iot_get_engineer_mode(void)
{
    return kEngineerMode;
}

VEXO_API const char *vexo_iot_get_sdk_info(void)
{
    // __DATE__ is "Mmm dd yyyy", __TIME__ "hh:mm:ss".
    static char info[512];
    // The initialiser of a static local runs once, even when threads arrive together, so the text
    // is formatted on the first call and only read afterwards. The returned pointer refers to
    // static storage and must not be freed.
    static const bool built = [] {
        constexpr const char *kDate = __DATE__;
        constexpr const char *kTime = __TIME__;
        // __DATE__ pads a one-digit day with a space, which is counted as 0 tens: "Mar  5" gives
        // 03_05 and "Mar 15" gives 03_15. The precision in %.4s and %.2s cuts the year, hour,
        // minute and second out of the longer strings.
        snprintf(
            info, sizeof(info),
            "< VEXO IOT SDK V:1.0.0 BS:40.00_PT:2.2_LAN:3.3_CAD:1.0.3_CD:1.0.0 >\r\n"
            "< BUILD AT:%.4s_%02d_%02d_%.2s_%.2s_%.2s BY vexo FOR linux_gw AT linux >\r\n"
            "IOT DEFS < WIFI_GW:1 DEBUG:1 KV_FILE:1 SHUTDOWN_MODE:1 LITTLE_END:0 TLS_MODE:4 "
            "ENABLE_LOCAL_LINKAGE:1 ENABLE_CLOUD_OPERATION:0 ENABLE_SUBDEVICE:1 ENABLE_ENGINEER_TO_NORMAL:0 "
            "OPERATING_SYSTEM:100 ENABLE_SYS_RPC:0 VX_SECURITY_CHIP:0 RELIABLE_TRANSFER:1 "
            "ENABLE_LAN_ENCRYPTION:1 ENABLE_LAN_LINKAGE:1 ENABLE_LAN_LINKAGE_MASTER:0 ENABLE_LAN_DEV:1 "
            "ENABLE_LAN_DEV_MASTER:0 >\r\n",
            kDate + 7, build_month(kDate), (kDate[4] == ' ' ? 0 : kDate[4] - '0') * 10 + (kDate[5] - '0'),
            kTime, kTime + 3, kTime + 6);
        return true;
    }();
    (void)built;
    return info;
}

VEXO_API i32 vexo_iot_zelth_config_init(i32 (*socket_cb)(i32 sock))
{
    return zelth_config_init(socket_cb);
}

VEXO_API i32 vexo_iot_zelth_config_start(const char *ssid, const char *passwd, const char *token, u32 timeout_s)
{
    return zelth_config_start(ssid, passwd, token, timeout_s);
}

VEXO_API void vexo_iot_zelth_config_stop(void)
{
    zelth_config_stop();
}

}  // extern "C"
