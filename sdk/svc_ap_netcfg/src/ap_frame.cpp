// One pairing datagram: the frame's checks, the payload's decryption and
// the credentials read from its JSON.
#include <cjson/cJSON.h>
#include <string.h>

#include "ap_netcfg_priv.h"
#include "lan_frame.h"
#include "lan_protocol.h"
#include "log_seq.h"
#include "mem_pool.h"
#include "netcfg_cred.h"
#include "settings.h"
#include "uni_log.h"

namespace vexo
{
namespace ap
{
namespace
{

// Turns one received datagram into a credential record. The checks run from the outside in: size,
// length field, suffix and type, then decryption for the two keyed types, then the JSON and its
// members. Later steps rely on bounds the earlier ones have proved, so their order matters. The
// output is written only once everything has been accepted, and each refusal gives the same
// negative value.
constexpr u32 kTypePlain = 1;
constexpr u32 kTypeKey1 = 20;
constexpr u32 kTypeKey1Alt = 21;
// A len of 50 thus means 42 payload bytes in a frame of 50 + 16 = 66 bytes.
constexpr u32 kLenOverhead = 8;  // the len field counts the CRC and suffix
constexpr i32 kDropped = -1;

// The network-configuration log's item for pairing data the app got wrong.
void add_error_item()
{
    (void)log_seq_insert_error_log("netcfg", 10, LOG_SEQ_TYPE_INT, log_seq_int(1));
}

// The JSON as it may be logged: the passphrase and the token taken out.
void log_without_secrets(const cJSON *root)
{
    // A deep copy, because the caller still reads the passphrase and the token from root
    // afterwards. Without memory for it only the log line is lost.
    cJSON *copy = cJSON_Duplicate(root, 1);
    if (copy == nullptr) {
        return;
    }
    cJSON_DeleteItemFromObject(copy, "passwd");
    cJSON_DeleteItemFromObject(copy, "token");
    char *text = cJSON_PrintUnformatted(copy);
    cJSON_Delete(copy);
    if (text != nullptr) {
        PR_DEBUG("Rev Data:%s", text);
        cJSON_free(text);
    }
}

// A member's text: nullptr when it is missing or not a string.
const char *text_of(const cJSON *root, const char *name)
{
    // cJSON_IsString is false for a null item, so a missing member needs no test of its own. The
    // text belongs to root and must not be used after root is deleted.
    const cJSON *item = cJSON_GetObjectItem(root, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

i32 read_credentials(const cJSON *root, netcfg_cred_s *out)
{
    // Looked up apart from its text to tell a missing passphrase, which is accepted, from one that
    // is no string, such as 5 or null, which is refused.
    const cJSON *pw_item = cJSON_GetObjectItem(root, "passwd");
    const char *ssid = text_of(root, "ssid");
    const char *token = text_of(root, "token");
    const char *passwd = text_of(root, "passwd");
    if (ssid == nullptr || token == nullptr || (pw_item != nullptr && passwd == nullptr)) {
        PR_ERR("ap cfg data format err");
        add_error_item();
        return kDropped;
    }
    if (*ssid == '\0' || *token == '\0') {
        add_error_item();
        return kDropped;
    }
    PR_DEBUG("ssid:%s", ssid);
    // Filled locally so that out stays untouched when a later text does not fit. The zeroed start
    // leaves a missing passphrase empty with length 0.
    netcfg_cred_s cred{};
    if (!netcfg::put_cred_text(cred.ssid, sizeof(cred.ssid), &cred.ssid_len, ssid) ||
        !netcfg::put_cred_text(cred.token, sizeof(cred.token), &cred.token_len, token) ||
        (passwd != nullptr &&
         !netcfg::put_cred_text(cred.passwd, sizeof(cred.passwd), &cred.passwd_len, passwd))) {
        PR_ERR("ap cfg data too long for its fields, dropped");
        add_error_item();
        memset(&cred, 0, sizeof(cred));
        return kDropped;
    }
    *out = cred;
    memset(&cred, 0, sizeof(cred));
    return OPRT_OK;
}

}  // namespace

// The receiver calls this once before its loop, so a setting changed later counts only from the
// next start.
void make_key1_encode(u8 key[16])
{
    vexo::lan::derive_key(vexo::settings::str(vexo::settings::Key::ApKey1Text), key);
}

i32 parse_datagram(u8 *buf, u32 n, const u8 key[16], netcfg_cred_s *out)
{
    using vexo::lan::rd32;
    // The 16 header bytes plus CRC and suffix make 24, so the fixed fields can be read from here
    // on.
    if (n < kMinDatagram) {
        PR_ERR("Rev Data Too short:%d,%d", static_cast<i32>(n), static_cast<i32>(kMinDatagram));
        return kDropped;
    }
    const u32 len = rd32(buf + 12);
    // Wide, so that a huge len cannot wrap into a small frame.
    const u64 frame_len = static_cast<u64>(len) + 16;
    if (frame_len > kRecvMax) {
        PR_ERR("Frame is Too Big:%lld,%d", static_cast<long long>(frame_len), static_cast<i32>(kRecvMax));
        return kDropped;
    }
    // The payload and tail must lie in what arrived.
    if (len < kLenOverhead || frame_len > n) {
        PR_ERR("Frame len invalid:%u,recv_len:%u", len, n);
        return kDropped;
    }
    PR_TRACE("recv_len:%d,frame_len:%d,%d", static_cast<i32>(n), static_cast<i32>(frame_len),
             static_cast<i32>(kRecvMax));
    const u32 tail = rd32(buf + frame_len - 4);
    if (tail != LAN_FRAME_SUFFIX) {
        PR_ERR("check tail fails:0x%x", tail);
        return kDropped;
    }
    const u32 type = rd32(buf + 8);
    if (type != kTypePlain && type != kTypeKey1 && type != kTypeKey1Alt) {
        PR_DEBUG("Frame Type Cannot Parse:%d", static_cast<i32>(type));
        return kDropped;
    }
    u8 *payload = buf + 16;
    const u32 payload_len = len - kLenOverhead;
    char *plain = nullptr;
    const char *text = reinterpret_cast<const char *>(payload);
    size_t text_len = payload_len;
    if (type != kTypePlain) {
        if (__lan_parse_data(payload, static_cast<i32>(payload_len), key, &plain) != OPRT_OK) {
            return kDropped;
        }
        text = plain;
        text_len = strlen(plain);
    }
    // Parsed by length because a plain payload has no terminator: the CRC follows it directly.
    cJSON *root = cJSON_ParseWithLength(text, text_len);
    // cJSON keeps its own copies of the strings, so the decrypted text can go before the tree is
    // read.
    if (plain != nullptr) {
        memset(plain, 0, text_len);
        Free(plain);
    }
    // Broken or empty JSON gives a null root, which both cJSON calls here accept, so it shares
    // this path with arrays and bare values.
    if (!cJSON_IsObject(root)) {
        PR_ERR("ap cfg data is not a JSON object");
        cJSON_Delete(root);
        return kDropped;
    }
    log_without_secrets(root);
    const i32 rc = read_credentials(root, out);
    cJSON_Delete(root);
    return rc;
}

}  // namespace ap
}  // namespace vexo
