// Endpoint discovery: where the gateway's region's cloud is (API and broker
// endpoints, trusted CAs), host-name queries over the discovery service and
// HTTP-DNS, and the fixed endpoint set of WeChat pairing.
//
// An answer is parsed whole into temporaries first; the endpoint slots, the
// mode and the stored CA list change only after it proved valid, so a bad
// answer leaves the gateway as it was.
#include <mbedtls/md.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "gw_intf.h"
#include "iot_httpc.h"
#include "iot_httpc_neighbours.h"
#include "iot_httpc_priv.h"
#include "kvs.h"
#include "settings.h"
#include "uni_dns_cache.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_base64.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vexo_tls.h"

namespace
{

using vexo::httpc::Buffer;
using vexo::httpc::Json;
using vexo::settings::Key;

constexpr u32 kMaxCa = 1000;  // "tls_ca" and three digits fit the key
const char *const kSeq = "http";
constexpr u32 kJsonFlags = HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_JSON;

// The array takes ownership of the new object, so the caller frees only the array or the tree it
// ends up in.
void __vx_cJSON_add_url_ca_object_to_array(cJSON *array, const char *key, bool need_ca)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "key", key);
    cJSON_AddBoolToObject(o, "need_ca", need_ca);
    cJSON_AddItemToArray(array, o);
}

// Lists the endpoints an answer should describe; a CA is asked for only with the two TLS ones.
// Both discovery requests attach the array to their body, which then owns it.
cJSON *config_array()
{
    cJSON *arr = cJSON_CreateArray();
    __vx_cJSON_add_url_ca_object_to_array(arr, "httpUrl", false);
    __vx_cJSON_add_url_ca_object_to_array(arr, "mqttUrl", false);
    __vx_cJSON_add_url_ca_object_to_array(arr, "httpsSelfUrl", true);
    __vx_cJSON_add_url_ca_object_to_array(arr, "mqttsSelfUrl", true);
    return arr;
}

// One endpoint {"addr": text, "ips": [text, ...]} into a slot: 0 or -8.
i32 __vx_cJSON_parse_url_addr_ips(const cJSON *item, char *ip, char *addr)
{
    const cJSON *a = cJSON_GetObjectItemCaseSensitive(item, "addr");
    const cJSON *ips = cJSON_GetObjectItemCaseSensitive(item, "ips");
    if (!cJSON_IsString(a) || a->valuestring == nullptr || !cJSON_IsArray(ips)) {
        return -8;
    }
    // Only the first address is used. An empty list yields NULL here, which the string check turns
    // into -8.
    const cJSON *first = cJSON_GetArrayItem(ips, 0);
    if (!cJSON_IsString(first) || first->valuestring == nullptr) {
        return -8;
    }
    // The sizes come from the struct's members because addr and ip are plain pointers here; a
    // longer text is cut to fit its field.
    vexo::httpc::copy_text(addr, sizeof(cloud_url_s::addr), a->valuestring);
    vexo::httpc::copy_text(ip, sizeof(cloud_url_s::ip), first->valuestring);
    return OPRT_OK;
}

std::string url_of(const char *path)
{
    return std::string("https://") + vexo::settings::str(Key::HttpDiscoveryHost) + path;
}

// Prints the body and posts it, with reply passed along for the JSON callback to fill. A NULL body
// cannot be printed and so ends as OPRT_MALLOC_FAILED. The printed text is freed whether or not
// the request succeeded.
i32 post_json(const std::string &url, const cJSON *body, cJSON **reply)
{
    char *text = cJSON_PrintUnformatted(body);
    if (text == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("send: %s", text);
    const i32 ret = http_inf_client_post_field(url.c_str(), __httpc_return_json_cb,
                                               reinterpret_cast<const u8 *>(text), static_cast<u32>(strlen(text)),
                                               nullptr, 0, nullptr, reply, kJsonFlags);
    cJSON_free(text);
    return ret;
}

// The answer as it will be applied.
struct Discovered {
    cloud_url_s h_url{};
    cloud_url_s mq_url{};
    cloud_url_s hs_url{};
    cloud_url_s mqs_url{};
    bool has_tls = false;
    // Borrowed from the answer's tree, so it is valid only until take_answer frees that tree.
    const cJSON *ca = nullptr;  // array of Base64 texts, or NULL
};

// 0, or the failure's code with its log line.
i32 parse_answer(const cJSON *answer, Discovered *out, bool region_form)
{
    const cJSON *http = cJSON_GetObjectItemCaseSensitive(answer, "httpUrl");
    const cJSON *mqtt = cJSON_GetObjectItemCaseSensitive(answer, "mqttUrl");
    // The plain endpoints are mandatory. A NULL answer also ends here, since looking up a member
    // in it finds nothing.
    if (http == nullptr || mqtt == nullptr) {
        PR_ERR("httpUrl/mqttUrl null");
        return HTTPC_URL_CFG_NO_URL;
    }
    if (__vx_cJSON_parse_url_addr_ips(http, out->h_url.ip, out->h_url.addr) != OPRT_OK ||
        __vx_cJSON_parse_url_addr_ips(mqtt, out->mq_url.ip, out->mq_url.addr) != OPRT_OK) {
        PR_ERR("parse url config fail");
        return HTTPC_URL_CFG_BAD_URL;
    }
    const cJSON *https = cJSON_GetObjectItemCaseSensitive(answer, "httpsSelfUrl");
    const cJSON *mqtts = cJSON_GetObjectItemCaseSensitive(answer, "mqttsSelfUrl");
    // The TLS endpoints count only as a pair. If either is missing, has_tls stays false and the
    // answer is still accepted; if both are there but one is malformed, the whole answer is
    // refused.
    if (https != nullptr && mqtts != nullptr) {
        if (__vx_cJSON_parse_url_addr_ips(https, out->hs_url.ip, out->hs_url.addr) != OPRT_OK ||
            __vx_cJSON_parse_url_addr_ips(mqtts, out->mqs_url.ip, out->mqs_url.addr) != OPRT_OK) {
            PR_ERR(region_form ? "parse url config fail for httpsSelfUrl or mqttsSelfUrl" : "parse url config fail");
            return HTTPC_URL_CFG_BAD_TLS_URL;
        }
        out->has_tls = true;
    } else {
        PR_ERR("httpsSelfUrl/mqttsSelfUrl null");
    }
    const cJSON *ca = cJSON_GetObjectItemCaseSensitive(answer, "caArr");
    if (ca != nullptr) {
        // Only a list that can be stored whole replaces the stored one.
        const int n = cJSON_IsArray(ca) ? cJSON_GetArraySize(ca) : -1;
        // Anything that is not an array gives n = -1 and fails. An empty array passes and later
        // stores a count of 0.
        bool ok = n >= 0 && static_cast<u32>(n) <= kMaxCa;
        const cJSON *item = nullptr;
        if (ok) {
            cJSON_ArrayForEach(item, ca)
            {
                // One entry that is empty or not a string rejects the whole answer, so store_ca
                // can use valuestring without checking it again.
                ok = ok && cJSON_IsString(item) && item->valuestring != nullptr && item->valuestring[0] != '\0';
            }
        }
        if (!ok) {
            PR_ERR("caArr is not a list of certificates");
            return HTTPC_URL_CFG_BAD_TLS_URL;
        }
        out->ca = ca;
    }
    return OPRT_OK;
}

void delete_ca_keys()
{
    (void)kvs_delete("tls_ca_cnt");
    (void)kvs_fuzzy_delete("tls_ca");
}

void store_ca(const cJSON *ca)
{
    // The old keys go first, so that a list of one certificate replacing a list of three does not
    // leave the other two behind. Without a new list the stored one is simply removed.
    delete_ca_keys();
    if (ca == nullptr) {
        return;
    }
    u32 i = 0;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, ca)
    {
        // Indexes run from 0 to 999 because parse_answer caps the list at kMaxCa; the longest key,
        // "tls_ca999", takes 10 bytes with its NUL.
        char key[16];
        snprintf(key, sizeof(key), "tls_ca%u", static_cast<unsigned>(i++));
        PR_DEBUG("tls_ca_name:%s", key);
        (void)kvs_write(key, reinterpret_cast<const u8 *>(item->valuestring),
                        static_cast<u32>(strlen(item->valuestring) + 1));
    }
    // After the loop i is the number of entries. The largest, "1000", fills the five bytes exactly
    // with its NUL, and all five are written whatever the number's length.
    char cnt[5] = {0};
    snprintf(cnt, sizeof(cnt), "%u", static_cast<unsigned>(i));
    (void)kvs_write("tls_ca_cnt", reinterpret_cast<const u8 *>(cnt), sizeof(cnt));
}

// Copies a proven answer into the gateway's record. The slots and the mode change under one lock,
// so a reader holding it sees them together; logging and the key-value writes come after the
// unlock and use only d.
void apply(const Discovered &d, bool set_mode)
{
    gw_actv_if_s *ai = &get_gw_cntl()->gw_ai;
    gw_cntl_lock();
    ai->h_url = d.h_url;
    ai->mq_url = d.mq_url;
    // Without a TLS pair the earlier TLS endpoints stay in place.
    if (d.has_tls) {
        ai->hs_url = d.hs_url;
        ai->mqs_url = d.mqs_url;
    }
    // Only an answer for a known region decides the mode. If it has no TLS pair the mode becomes
    // plain, and http_dns_by_vexo then refuses to query.
    if (set_mode) {
        ai->dy_tls_m = d.has_tls ? DYNAMIC_TLS_MODE_DEFAULT : DYNAMIC_TLS_MODE_PLAIN;
    }
    gw_cntl_unlock();
    PR_DEBUG("httpUrl:[%s][%s]", d.h_url.addr, d.h_url.ip);
    PR_DEBUG("mqttUrl:[%s][%s]", d.mq_url.addr, d.mq_url.ip);
    if (d.has_tls) {
        PR_DEBUG("httpsSelfUrl:[%s][%s]", d.hs_url.addr, d.hs_url.ip);
        PR_DEBUG("mqttsSelfUrl:[%s][%s]", d.mqs_url.addr, d.mqs_url.ip);
    }
    store_ca(d.ca);
}

// Parses and applies an answer; -2 for a bad one (nothing changed).
i32 take_answer(cJSON *answer, bool region_form, const char *region)
{
    // Takes ownership of the answer, so the tree is freed on the failure path too and callers must
    // not delete it.
    Json owned(answer);
    Discovered d;
    const i32 code = parse_answer(owned.get(), &d, region_form);
    if (code != OPRT_OK) {
        // The request without a region has already logged these two entries itself, so they are
        // added here only for the region form.
        if (region_form) {
            log_seq_insert_log(kSeq, 1, LOG_SEQ_TYPE_STR, log_seq_text(region));
            log_seq_insert_log(kSeq, 20, LOG_SEQ_TYPE_STR, log_seq_text("v2/url_config"));
        }
        log_seq_insert_error_log(kSeq, 11, LOG_SEQ_TYPE_INT, log_seq_int(code));
        // Callers get one code for every kind of bad answer; the precise reason goes only into the
        // sequenced log.
        return OPRT_INVALID_PARM;
    }
    apply(d, region_form);
    // Frees the tree before the DNS and certificate work. d.ca dangles from here on, so d must not
    // be applied again below.
    owned.reset(nullptr);
    (void)http_iot_dns_cache_cloud_url();
    vexo_tls_load_der_info();
    PR_DEBUG("end");
    return OPRT_OK;
}

std::string hmac_base64(const char *key, const std::string &input)
{
    u8 mac[32];
    if (mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const u8 *>(key), strlen(key),
                        reinterpret_cast<const u8 *>(input.data()), input.size(), mac) != 0) {
        return "";
    }
    // 32 bytes encode to 44 Base64 characters, which with a NUL fit into 48.
    char out[48];
    vexo_base64_encode(mac, out, sizeof(mac));
    return out;
}

// The n-th text of a comma-separated setting ("" when absent).
std::string nth_item(const char *list, u32 n)
{
    std::string all(list);
    size_t start = 0;
    // Each pass moves start just past the next comma. For "a,b,c" and n = 1, start becomes 2, the
    // next comma is at 3, and substr(2, 1) gives "b".
    for (u32 i = 0; i < n; ++i) {
        start = all.find(',', start);
        if (start == std::string::npos) {
            return "";
        }
        ++start;
    }
    const size_t end = all.find(',', start);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Lets one HTTP-DNS request run at a time, because the cache entry and the flags it sets are
// shared beyond the call.
std::atomic<mutex_handle> g_http_dns_mutex{nullptr};

}  // namespace

extern "C" {

i32 __httpc_set_dns_region(void)
{
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    struct Region {
        const char *code;
        i32 number;
    };
    // Codes are compared without regard to case. A region that is not in the table leaves -1 and
    // gets a random number instead.
    static constexpr Region kRegions[] = {{"AY", 1}, {"AZ", 3}, {"EU", 2}, {"IN", 5}, {"UE", 4}};
    i32 region = -1;
    for (const Region &r : kRegions) {
        if (strcasecmp(wsm.region, r.code) == 0) {
            region = r.number;
        }
    }
    if (region < 0) {
        region = vexo_hal_get_random_data(6);
    }
    return unm_set_dns_region(region);
}

VEXO_API i32 http_iot_dns_cache_cloud_url(void)
{
    (void)__httpc_set_dns_region();
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    // The order matters: the return statement below addresses mq_psk as slot 5.
    const cloud_url_s *slots[] = {&ai.h_url, &ai.hs_url, &ai.hs_psk, &ai.mq_url, &ai.mqs_url, &ai.mq_psk};
    i32 ret = OPRT_OK;
    for (const cloud_url_s *s : slots) {
        // A slot is cached only when it has both a name and an address, so endpoints that were
        // never filled in are passed over.
        if (s->addr[0] != '\0' && s->ip[0] != '\0') {
            ret = unw_add_dns_cache(s->addr, vexo_hal_net_str2addr(s->ip));
        }
    }
    // The local copy of the activation record carries these keys as well, so they are wiped before
    // returning.
    memset(ai.key, 0, sizeof(ai.key));
    memset(ai.lckey, 0, sizeof(ai.lckey));
    // ret holds the result of the last slot that was cached. It is reported only when that was
    // mq_psk; otherwise the function returns OPRT_OK.
    return slots[5]->addr[0] != '\0' && slots[5]->ip[0] != '\0' ? ret : OPRT_OK;
}

VEXO_API i32 http_iot_dns_get_cloud_url(void)
{
    PR_DEBUG("http_iot_dns_get_cloud_url start");
    gw_wsm_s wsm;
    gw_base_if_s bi;
    gw_cntl_copy_wsm(&wsm);
    gw_cntl_copy_base_if(&bi);
    const u32 ts = uni_time_get_posix();
    char input[128];
    // The signature covers exactly these four values in this order. The body below must carry the
    // same env, region, ts and uuid, which is why the time is read once into ts.
    snprintf(input, sizeof(input), "env=%s&region=%s&ts=%u&uuid=%s", wsm.reg_key, wsm.region,
             static_cast<unsigned>(ts), bi.uuid);
    const std::string sign = hmac_base64(bi.auth_key, input);
    // The key is needed only for the signature and is wiped straight after; uuid in the same copy
    // is still used below.
    memset(&bi.auth_key, 0, sizeof(bi.auth_key));
    Json body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "region", wsm.region);
    cJSON_AddStringToObject(body.get(), "env", wsm.reg_key);
    cJSON_AddStringToObject(body.get(), "uuid", bi.uuid);
    cJSON_AddNumberToObject(body.get(), "ts", ts);
    cJSON_AddStringToObject(body.get(), "sign", sign.c_str());
    cJSON_AddItemToObject(body.get(), "config", config_array());
    PR_DEBUG("http_dns region %s", wsm.region);
    (void)__httpc_set_dns_region();
    cJSON *reply = nullptr;
    const i32 ret = post_json(url_of("/v2/url_config"), body.get(), &reply);
    if (ret != OPRT_OK) {
        PR_ERR("fail to get cloud url %d", ret);
        return ret;
    }
    // Passing true lets this answer set the TLS mode, and hands reply over to be freed.
    return take_answer(reply, true, wsm.region);
}

// Discovery for a gateway whose region is not known: the request is unsigned and env is left out
// when NULL. The answer replaces endpoints and CAs but leaves the TLS mode alone.
VEXO_API i32 http_iot_dns_get_cloud_url_without_region(const char *env)
{
    PR_DEBUG("http_iot_dns_get_cloud_url start");
    Json body(cJSON_CreateObject());
    if (env != nullptr) {
        cJSON_AddStringToObject(body.get(), "env", env);
    }
    cJSON_AddItemToObject(body.get(), "config", config_array());
    cJSON *reply = nullptr;
    const i32 ret = post_json(url_of("/v1/url_config"), body.get(), &reply);
    if (ret != OPRT_OK) {
        PR_ERR("fail to get cloud url %d", ret);
        return ret;
    }
    // Written before the answer is parsed, so the log shows which request was made even if the
    // answer proves bad.
    log_seq_insert_log(kSeq, 1, LOG_SEQ_TYPE_STR, log_seq_text("NULL"));
    log_seq_insert_log(kSeq, 20, LOG_SEQ_TYPE_STR, log_seq_text("v1/url_config"));
    return take_answer(reply, false, nullptr);
}

VEXO_API i32 http_iot_dns_get_fast_cloud_url(const char *env)
{
    // The learned priority applies to this one discovery. There is no early return in between, so
    // the region priority is set again on failure too; it is set outright, not restored from an
    // earlier value.
    unm_set_dns_cache_priority(DNS_PRIO_LEARNED);
    const i32 ret = http_iot_dns_get_cloud_url_without_region(env);
    unm_set_dns_cache_priority(DNS_PRIO_REGION);
    return ret;
}

// Sends [{"domain": ...}] and hands the parsed reply to the caller unchecked; no endpoint slot is
// touched.
VEXO_API i32 http_iot_dns_get_host_ip(const char *domain, cJSON **reply)
{
    if (domain == nullptr || reply == nullptr) {
        PR_ERR("null domain");
        return OPRT_INVALID_PARM;
    }
    Json body(cJSON_CreateArray());
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "domain", domain);
    cJSON_AddItemToArray(body.get(), o);
    const std::string url = url_of("/v1/dns_query");
    PR_DEBUG("dns_query:%s", url.c_str());
    return post_json(url, body.get(), reply);
}

VEXO_API i32 http_iot_dns_get_host_ca(const http_dns_query_s *entries, u32 count, cJSON **reply)
{
    if (entries == nullptr || count == 0 || reply == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Json body(cJSON_CreateArray());
    for (u32 i = 0; i < count; ++i) {
        if (entries[i].host == nullptr) {
            // The entries built so far are freed with body, and nothing has been sent yet.
            return OPRT_INVALID_PARM;
        }
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "host", entries[i].host);
        cJSON_AddNumberToObject(o, "port", entries[i].port);
        cJSON_AddBoolToObject(o, "need_ca", entries[i].need_ca != 0);
        cJSON_AddBoolToObject(o, "need_ip", entries[i].need_ip != 0);
        cJSON_AddItemToArray(body.get(), o);
    }
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    // The pattern is a setting: its "%s" is replaced as text, never used
    // as a format.
    std::string host = vexo::settings::str(Key::HttpRegionalHost);
    const size_t at = host.find("%s");
    // A host without "%s" is used as it stands; otherwise only the first occurrence is replaced by
    // the region.
    if (at != std::string::npos) {
        host.replace(at, 2, wsm.region);
    }
    // A configured host may carry its own port.
    const std::string url = "https://" + host + (host.find(':') == std::string::npos ? ":443" : "") +
                            "/device/dns_query";
    PR_DEBUG("HTTP_DNS_QUERY:%s", url.c_str());
    return post_json(url, body.get(), reply);
}

// Resolves one to three hosts through a configured HTTP-DNS server. The arguments, mode and server
// are all checked before the mutex is taken, so a refused call leaves the DNS cache and the flags
// untouched.
VEXO_API i32 http_dns_by_vexo(const char *hosts[], u32 count, cJSON **reply)
{
    if (count == 0 || count > 3 || hosts == nullptr || reply == nullptr) {
        PR_ERR("size too large %u", static_cast<unsigned>(count));
        return OPRT_INVALID_PARM;
    }
    for (u32 i = 0; i < count; ++i) {
        if (hosts[i] == nullptr) {
            return OPRT_INVALID_PARM;
        }
    }
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    gw_cntl_lock();
    // The mode is copied under the lock once, and both the refusal and the port choice below use
    // that copy.
    const u8 mode = get_gw_cntl()->gw_ai.dy_tls_m;
    gw_cntl_unlock();
    if (mode == DYNAMIC_TLS_MODE_PLAIN) {
        return OPRT_COM_ERROR;
    }
    std::string server;
    // AY uses the first server of its own list. Other regions pick one at random from the EU list
    // or the common one.
    if (strcasecmp(wsm.region, "AY") == 0) {
        server = nth_item(vexo::settings::str(Key::HttpDnsServersAy), 0);
    } else {
        const Key table = strcasecmp(wsm.region, "EU") == 0 ? Key::HttpDnsServersEu : Key::HttpDnsServersOther;
        server = nth_item(vexo::settings::str(table), static_cast<u32>(vexo_hal_get_random_data(3)));
        // A list shorter than the random index gives an empty text, so the first entry serves as
        // the fallback.
        if (server.empty()) {
            server = nth_item(vexo::settings::str(table), 0);
        }
    }
    const u32 addr = vexo_hal_net_str2addr(server.c_str());
    // Stops on an empty list and on the address values 0 and all ones, before either could be put
    // into the cache.
    if (server.empty() || addr == 0 || addr == 0xFFFFFFFFu) {
        PR_ERR("no HTTP-DNS server");
        return OPRT_COM_ERROR;
    }
    const char *port = vexo::settings::str(
        mode == DYNAMIC_TLS_MODE_PSK || mode == DYNAMIC_TLS_MODE_PSK_API_CERT_ACTV ? Key::HttpDnsPortPsk
                                                                                  : Key::HttpDnsPortCert);
    // The servers are reached by address, but their certificates are
    // checked, on this connection only, against the configured name: the
    // name resolves to the chosen address through the DNS cache.
    const char *name = vexo::settings::str(Key::HttpDnsTlsName);
    // Each host is a repeated parameter, so two hosts a and b give "/hw?host=a&host=b".
    std::string url = std::string("https://") + name + ":" + port + "/hw?host=" + hosts[0];
    for (u32 i = 1; i < count; ++i) {
        url += std::string("&host=") + hosts[i];
    }
    PR_DEBUG("HEAD:%s", url.c_str());
    // Held until the function returns. Otherwise a second call could swap the name's cached
    // address, or clear the HTTP-DNS flag, while this request is still running.
    vexo::MutexGuard lock(vexo::httpc::lazy_mutex(g_http_dns_mutex));
    (void)unw_clear_dns_cache(name);
    (void)unw_add_dns_cache(name, addr);
    vexo_tls_set_load_cert(1);
    is_http_dns_set(1);
    const i32 ret = http_inf_client_get(url.c_str(), __httpc_return_json_cb, reply);
    // Cleared whatever the request returned, so later requests do not run with the flag set.
    is_http_dns_set(0);
    return ret;
}

VEXO_API i32 wechat_gw_set_cloud_url(void)
{
    const char *hosts = vexo::settings::str(Key::HttpWechatHosts);
    // The setting's order is fixed: each position belongs to one endpoint below, except the
    // fourth, d, which serves two.
    const std::string a = nth_item(hosts, 0), b = nth_item(hosts, 1), c = nth_item(hosts, 2),
                      d = nth_item(hosts, 3), e = nth_item(hosts, 4), f = nth_item(hosts, 5);
    gw_actv_if_s *ai = &get_gw_cntl()->gw_ai;
    auto put = [](cloud_url_s *slot, const std::string &text) {
        vexo::httpc::copy_text(slot->addr, sizeof(slot->addr), text.c_str());
    };
    // All slots and the time zone change under one lock, so that a reader holding it does not see
    // a mix of the old and new sets.
    gw_cntl_lock();
    put(&ai->h_url, "http://" + a + ":80/d.json");
    put(&ai->hs_url, "https://" + b + ":443/d.json");
    put(&ai->hs_psk, "https://" + c + ":443/d.json");
    put(&ai->mqs_url, d + ":8883");
    put(&ai->mq_url, e + ":1883");
    // The same broker host as mqs_url, told apart only by the port: 8883 there, 8886 here.
    put(&ai->mq_psk, d + ":8886");
    put(&ai->ai_sp, "https://" + f + ":443");
    vexo::httpc::copy_text(ai->time_z, sizeof(ai->time_z), "+08:00");
    gw_cntl_unlock();
    return OPRT_OK;
}

}  // extern "C"
