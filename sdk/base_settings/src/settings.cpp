// The settings table. Values are set before start-up, possibly before the
// platform layer exists, so copies come from the C library's heap; a
// replaced value is kept (reachable) because a reader may still hold it.
#include "settings.h"

#include <stdlib.h>
#include <string.h>

#include <array>
#include <atomic>

#include "vexo_settings.h"

namespace vexo::settings
{
namespace
{

struct Row {
    Key key;
    const char *name;
    const char *fallback;
};

constexpr std::array<Row, static_cast<size_t>(Key::Count)> kRows = {{
    {Key::NetRecvStallMs, "net.recv_stall_ms", "5000"},
    {Key::SfKeyBlockKey, "sf.key_block_key", "zmxncbvlakspqoei"},
    {Key::DnsEndpointHost, "dns.endpoint_host", "dns.vexo-cloud.example"},
    // Regions 1, 2, 2, 2, 3, 3, 3, 4, 5, 5 in this order.
    {Key::DnsRegionAddrs, "dns.region_addrs",
     "192.0.2.11,198.51.100.21,198.51.100.22,198.51.100.23,203.0.113.31,203.0.113.32,203.0.113.33,"
     "192.0.2.41,198.51.100.51,198.51.100.52"},
    {Key::TlsBuiltinCa, "tls.builtin_ca", ""},
    {Key::KvsBackupDelayMs, "kvs.backup_delay_ms", "120000"},
    {Key::KvsBuiltinKey, "kvs.builtin_key", "fdcecc916ef1d2ec8a44993cf8f3235e"},
    {Key::HttpReadCap, "http.read_cap", "1048576"},
    {Key::HttpDownloadRetryMs, "http.download_retry_ms", "5000"},
    {Key::HttpRecvWaitMs, "http.recv_wait_ms", "5000"},
    {Key::KvsJournalMaxBytes, "kvs.journal_max_bytes", "1048576"},
    {Key::HttpDiscoveryHost, "http.discovery_host", "dns.vexo-cloud.example"},
    {Key::HttpRegionalHost, "http.regional_host", "dns-%s.vexo-cloud.example"},
    {Key::HttpDnsServersAy, "http.dns_servers_ay", "192.0.2.10"},
    {Key::HttpDnsServersEu, "http.dns_servers_eu", "192.0.2.20,192.0.2.21,192.0.2.22"},
    {Key::HttpDnsServersOther, "http.dns_servers_other", "198.51.100.10,198.51.100.11,198.51.100.12"},
    {Key::HttpDnsPortCert, "http.dns_port_cert", "10443"},
    {Key::HttpDnsPortPsk, "http.dns_port_psk", "20443"},
    {Key::HttpDnsTlsName, "http.dns_tls_name", "httpdns.vexo-cloud.example"},
    {Key::HttpWechatHosts, "http.wechat_hosts",
     "wx-api1.vexo-cloud.example,wx-api2.vexo-cloud.example,wx-api3.vexo-cloud.example,"
     "wx-mq.vexo-cloud.example,wx-mqp.vexo-cloud.example,wx-ai.vexo-cloud.example"},
    {Key::HttpDbauthKey, "http.dbauth_key", "q7Vt2Lm9Xc4Rb8Np"},
    {Key::DpSyncWaitExtraMs, "dp.sync_wait_extra_ms", "5000"},
    // The factory store's key is their bytewise sum; every device that must
    // read the same factory data uses the same pair.
    {Key::MfKeyBase, "mf.key_base", "5a1c93e07b24d68f0e3ba7521946cd8e"},
    {Key::MfKeyTable, "mf.key_table", "b3604fd92e71a85c37d0e2914bf6a5c9"},
    // The LAN keys are the MD5 of these texts; apps and LAN devices must
    // derive the same ones.
    {Key::LanKey2Text, "lan.key2_text", "pQwRtYuLkJhGfDsA"},
    {Key::LanKey3Text, "lan.key3_text", "ZxCvBnMaSdFgHjKl"},
    {Key::LanSelectTimeoutMs, "lan.select_timeout_ms", "10000"},
    {Key::GwActvRetryS, "gw.actv_retry_s", "60"},
    {Key::MqttMaxInbound, "mqtt.max_inbound", "1048576"},
    {Key::MqttSendQueue, "mqtt.send_queue", "64"},
    {Key::CtccKeyNj, "ctcc.key_nj", "5f3a9c0e7b21d84a"},
    {Key::CtccNationalUrl, "ctcc.national_url", "http://ctcc-report.example"},
    {Key::CtccRegionalUrl, "ctcc.regional_url", "http://ctcc-nj-report.example:9010/boot"},
    {Key::NetcfgMcKey, "netcfg.mc_key", "k3v9x2m7q8w4z1p6"},
    // Soft-AP pairing frames are encrypted with the MD5 of this text; the
    // phone apps derive the same key.
    {Key::ApKey1Text, "ap.key1_text", "mKoLpNjIbHuVgYcF"},
    // Seconds a silent firmware finding may wait for a download start or a
    // refusal before the gateway leaves the upgrading state.
    {Key::UpgradeFindingGuardS, "upgrade.finding_guard_s", "600"},
    {Key::FfcPassphrase, "ffc.passphrase", "vxFfcBindPass016"},
    {Key::CmccAppKey, "cmcc.app_key", "M100000329"},
    {Key::CmccPassword, "cmcc.password", "x7Kp2Qw9Lm4Nz8Rt1Vb6Hc3Jd5Fg0Ys2"},
    {Key::CmccDmUri, "cmcc.dm_uri", "coap://cmcc-dm.example:5683"},
    {Key::CoapAckTimeoutMs, "coap.ack_timeout_ms", "2000"},
    {Key::CoapMaxRetransmit, "coap.max_retransmit", "4"},
    {Key::OrvalisMaxClients, "orvalis.max_clients", "16"},
}};

constexpr bool rows_in_key_order()
{
    for (size_t i = 0; i < kRows.size(); ++i) {
        if (static_cast<size_t>(kRows[i].key) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_key_order(), "settings rows must follow the Key order");

struct Value {
    Value *next;  // every copy ever made stays on one chain
    char text[1];
};

std::array<std::atomic<Value *>, kRows.size()> g_values{};
std::atomic<Value *> g_all_values{nullptr};

const Row *find(const char *name)
{
    for (const Row &row : kRows) {
        if (strcmp(row.name, name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

bool parse_i64(const char *text, i64 *out)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char *end = nullptr;
    const long long v = strtoll(text, &end, 10);
    if (*end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

const char *str(Key key)
{
    const auto index = static_cast<size_t>(key);
    const Value *v = g_values[index].load(std::memory_order_acquire);
    return v != nullptr ? v->text : kRows[index].fallback;
}

i64 num(Key key)
{
    i64 value = 0;
    if (parse_i64(str(key), &value)) {
        return value;
    }
    parse_i64(kRows[static_cast<size_t>(key)].fallback, &value);
    return value;
}

}  // namespace vexo::settings

extern "C" VEXO_API i32 vexo_settings_set(const char *name, const char *value)
{
    using namespace vexo::settings;
    if (name == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const Row *row = find(name);
    if (row == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto &slot = g_values[static_cast<size_t>(row->key)];
    if (value == nullptr) {
        slot.store(nullptr, std::memory_order_release);
        return OPRT_OK;
    }
    const size_t len = strlen(value);
    auto *v = static_cast<Value *>(malloc(sizeof(Value) + len));
    if (v == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memcpy(v->text, value, len + 1);
    v->next = g_all_values.load(std::memory_order_relaxed);
    while (!g_all_values.compare_exchange_weak(v->next, v, std::memory_order_acq_rel)) {
    }
    slot.store(v, std::memory_order_release);
    return OPRT_OK;
}
