/* The mutual check's values and its two cloud calls. Every function works on
 * its arguments and on the gateway's identity, copied under the record's
 * lock; nothing here keeps state. No value, key or reply text is logged. */
#include "vexo_iot_dev_check.h"

#include "vexo_iot_dev_check_priv.h"

#include <mbedtls/md.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "gw_intf.h"
#include "iot_httpc_catalogue.h"
#include "mem_pool.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_hal.h"
#include "vexo_text.h"

namespace
{

// Produces the random value, digests and session key of a mutual check with the cloud, and carries
// the two JSON calls that go with it. The outputs of one step fit the inputs of the next: a fresh
// RA with its encrypted form and HMACs, a post of two of these as hex, a reply decoded into four
// values, then a session key worked out from RA and the encrypted RB. The relation call stands
// beside this path and needs only the uuid and its HMAC. Small owner types release buffers and
// JSON trees at scope end, so an early return needs no cleanup of its own.
constexpr u32 kKeyLen = 16;
constexpr u32 kBodyLen = 256;
constexpr char kConfigApi[] = "vexo.device.fa.config.get";
constexpr char kRelationApi[] = "vexo.device.fa.relation.get";
constexpr char kApiVersion[] = "1.0";

// A private copy of the gateway's identity for one call. The destructor clears the key on every
// way out of the scope, early returns included.
struct Identity {
    char uuid[26] = {0};
    u8 key[kKeyLen] = {0};  // the first 16 bytes of the auth key, zero-filled
    char dev_id[26] = {0};
    ~Identity() { memset(key, 0, sizeof(key)); }
};

// One lock spans the three copies, so uuid, key and device id belong to the same state of the
// record. The slow work, cryptography and HTTP, then runs on the copy with the lock released.
void read_identity(Identity *id)
{
    gw_cntl_s *gw = get_gw_cntl();
    gw_cntl_lock();
    vexo::copy_text(id->uuid, gw->gw_bi.uuid);
    vexo::copy_key_text(id->key, gw->gw_bi.auth_key);
    vexo::copy_text(id->dev_id, gw->gw_if.id);
    gw_cntl_unlock();
}

// HMAC-SHA256 under the 16-byte key; false when mbedtls fails.
bool hmac16(const u8 *key, const u8 *msg, size_t len, u8 out[32])
{
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    // mbedtls returns a null info when SHA-256 is not built in, so that is tested before the HMAC
    // call. On success out holds the full 32-byte digest.
    return info != nullptr && mbedtls_md_hmac(info, key, kKeyLen, msg, len, out) == 0;
}

// Owns the buffer that an AES call hands back through &data and &len. It only frees; a user whose
// buffer holds a secret clears it first, as vexo_dev_rarb_session_key_calc does. Keep it a local
// and do not copy it, or two holders would free one buffer.
struct AesOut {
    u8 *data = nullptr;
    u32 len = 0;
    ~AesOut() { aes_free_data(data); }
};

// Owns a reply tree filled in through &j. cJSON_Delete accepts null, so a post that yields no tree
// needs no special case. Strings read from the tree die with it, so values have to be copied out
// while the holder is in scope.
struct JsonTree {
    cJSON *j = nullptr;
    ~JsonTree() { cJSON_Delete(j); }
};

// A zero-filled text buffer; the zeros leave a terminator behind whatever digits are written. The
// constructor cannot report failure, so a user tests p for null before writing.
struct HeapText {
    char *p = nullptr;
    explicit HeapText(u32 size) : p(static_cast<char *>(Malloc(size)))
    {
        if (p != nullptr) {
            memset(p, 0, size);
        }
    }
    ~HeapText() { Free(p); }
};

// Decodes a member that vexo_encrypt_authkey_obj_check accepted.
void decode_member(const cJSON *json, const char *name, u8 *out, u32 bytes)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
    // The length counts hex digits, not bytes: 32 bytes are read from 64 characters. item is used
    // without a null test, which is why the length check has to have passed first.
    ascs2hex(out, item->valuestring, static_cast<i32>(bytes * 2));
}

// Takes only the device id from the identity; the uuid in the body is the caller's. A tree
// returned through result_out belongs to the caller.
i32 common_post(const char *api, const char *body, cJSON **result_out)
{
    Identity id;
    read_identity(&id);
    return iot_httpc_common_post(api, kApiVersion, nullptr, id.dev_id, body, nullptr, result_out);
}

}  // namespace

i32 dev_check_config_reply_take(const cJSON *result, u8 hmac_random_a[32], u8 aes_random_b[32],
                                u8 hmac_random_b[32], u8 session_key[16])
{
    // One row ties a reply member to its size in bytes and its destination, so the checking pass
    // and the decoding pass cannot disagree about either.
    struct Member {
        const char *name;
        u32 bytes;
        u8 *out;
    };
    // Checked in this order, all before anything is copied out.
    const Member members[] = {{"hmacRandomA", 32, hmac_random_a},
                              {"hmacRandomB", 32, hmac_random_b},
                              {"aesRandomB", 32, aes_random_b},
                              {"sessionKey", 16, session_key}};
    for (const Member &m : members) {
        // Values arrive as hex text, so the expected string length is twice the byte count: 64
        // characters for the three 32-byte values, 32 for sessionKey.
        if (vexo_encrypt_authkey_obj_check(result, m.name, 2 * m.bytes) == 0) {
            PR_ERR("authkey json check error: %s", m.name);
            return VEXO_DEV_CHECK_REPLY_ERR;
        }
    }
    for (const Member &m : members) {
        decode_member(result, m.name, m.out, m.bytes);
    }
    return 0;
}

i32 dev_check_relation_reply_take(const cJSON *result, u8 *is_independent, u8 *is_sub, u8 *is_family)
{
    struct Flag {
        const char *name;
        u8 *out;
    };
    const Flag flags[] = {{"isIndependent", is_independent}, {"isSub", is_sub}, {"isFamily", is_family}};
    for (const Flag &f : flags) {
        // A flag has to be a string of exactly one character. A JSON number or boolean fails here,
        // as does an empty string.
        if (vexo_encrypt_authkey_obj_check(result, f.name, 1) == 0) {
            PR_ERR("FA_CONFIG_GET_HTTP json check error: %s", f.name);
            return VEXO_DEV_CHECK_REPLY_ERR;
        }
    }
    for (const Flag &f : flags) {
        // Only "1" sets a flag; "0" or another single character gives 0. The outputs are written
        // after all three members have passed, so a bad reply leaves them untouched.
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(result, f.name);
        *f.out = strcmp(item->valuestring, "1") == 0 ? 1 : 0;
    }
    return 0;
}

extern "C" {

// Gives -2 for a null or zero argument and -1 when the HMAC fails. The key must hold 16 bytes, and
// uuid needs no terminator because uuid_len bounds the copy.
i32 vexo_ra_uuid_hmac_calc(const u8 *key, const u8 *ra, const char *uuid, u32 uuid_len, u8 out[32])
{
    if (key == nullptr || ra == nullptr || uuid == nullptr || uuid_len == 0 || out == nullptr) {
        return -2;
    }
    // RA and a uuid of up to 48 bytes in one 64-byte message.
    u8 msg[64] = {0};
    // A longer uuid is cut to the 48 bytes that remain after RA. The HMAC covers only the bytes
    // filled in, not the zero tail: a 20-byte uuid gives a 36-byte message, a 60-byte one is cut
    // and gives 64.
    const u32 n = uuid_len > sizeof(msg) - VEXO_DEV_CHECK_RA_LEN ? sizeof(msg) - VEXO_DEV_CHECK_RA_LEN : uuid_len;
    memcpy(msg, ra, VEXO_DEV_CHECK_RA_LEN);
    memcpy(msg + VEXO_DEV_CHECK_RA_LEN, uuid, n);
    const bool ok = hmac16(key, msg, VEXO_DEV_CHECK_RA_LEN + n, out);
    memset(msg, 0, sizeof(msg));
    return ok ? 0 : -1;
}

// Draws RA, encrypts it, then computes one HMAC over RA followed by the uuid and one over RA
// alone, all under the identity's key. RA is written before the steps that can fail, so use the
// outputs only when the result is 0.
i32 vexo_dev_gen_ra_check(u8 ra_out[16], u8 enc_ra_out[32], u8 ra_uuid_hmac_out[32], u8 ra_hmac_out[32])
{
    if (ra_out == nullptr || enc_ra_out == nullptr || ra_uuid_hmac_out == nullptr || ra_hmac_out == nullptr) {
        return -2;
    }
    Identity id;
    read_identity(&id);
    // Each byte below 0xFF: the platform's random value in range 255.
    for (u32 i = 0; i < VEXO_DEV_CHECK_RA_LEN; ++i) {
        ra_out[i] = static_cast<u8>(vexo_hal_get_random_data(255) & 0xFF);
        if (ra_out[i] == 0xFF) {
            ra_out[i] = 0xFE;
        }
    }
    AesOut enc;
    // The length test protects the copy below, which reads VEXO_DEV_CHECK_VAL_LEN bytes from
    // enc.data.
    if (aes128_ecb_encode(ra_out, VEXO_DEV_CHECK_RA_LEN, &enc.data, &enc.len, id.key) != 0 || enc.data == nullptr ||
        enc.len < VEXO_DEV_CHECK_VAL_LEN) {
        PR_ERR("aes128_ecb_encode err!");
        return -1;
    }
    memcpy(enc_ra_out, enc.data, VEXO_DEV_CHECK_VAL_LEN);
    // An empty uuid ends here as well: its length of 0 makes vexo_ra_uuid_hmac_calc return -2,
    // which this function reports as -1.
    if (vexo_ra_uuid_hmac_calc(id.key, ra_out, id.uuid, static_cast<u32>(strlen(id.uuid)), ra_uuid_hmac_out) != 0 ||
        !hmac16(id.key, ra_out, VEXO_DEV_CHECK_RA_LEN, ra_hmac_out)) {
        PR_ERR("ra hmac err!");
        return -1;
    }
    return 0;
}

// The HMAC of the uuid text alone, without its terminator. It is the kind of value that
// vexo_dev_http_relation_exchange sends as hmacAuthKey.
i32 vexo_dev_gen_uuid_hmac(u8 out[32])
{
    if (out == nullptr) {
        return -2;
    }
    Identity id;
    read_identity(&id);
    return hmac16(id.key, reinterpret_cast<const u8 *>(id.uuid), strlen(id.uuid), out) ? 0 : -1;
}

// Decrypts RB, returns its HMAC, then XORs RA with RB, writes the result as 32 hex digits and
// encrypts that text. The first 16 bytes of the ciphertext are the session key. The key is written
// last, so a failure leaves session_key_out untouched.
i32 vexo_dev_rarb_session_key_calc(const u8 *auth_key, const u8 aes_random_b[32], const u8 ra[16],
                                   u8 rb_hmac_out[32], u8 session_key_out[16])
{
    if (auth_key == nullptr || aes_random_b == nullptr || ra == nullptr || rb_hmac_out == nullptr ||
        session_key_out == nullptr) {
        PR_ERR("vexo_dev_rarb_session_key_calc input err");
        return -2;
    }
    AesOut plain;
    if (aes128_ecb_decode(aes_random_b, VEXO_DEV_CHECK_VAL_LEN, &plain.data, &plain.len, auth_key) != 0 ||
        plain.data == nullptr || plain.len < VEXO_DEV_CHECK_RA_LEN) {
        PR_ERR("aes128_ecb_decode err!");
        return -1;
    }
    // RB is the first block; its padding block is not looked at.
    const u8 *rb = plain.data;
    if (!hmac16(auth_key, rb, VEXO_DEV_CHECK_RA_LEN, rb_hmac_out)) {
        // The AesOut destructor frees without clearing, so RB has to be wiped on this early return
        // too.
        memset(plain.data, 0, plain.len);
        return -1;
    }
    char text[2 * VEXO_DEV_CHECK_RA_LEN + 1] = {0};
    for (u32 i = 0; i < VEXO_DEV_CHECK_RA_LEN; ++i) {
        // The size of 3 is two digits and a terminator, which the next round overwrites; the last
        // one lands in the extra byte of text. For example 0x1f ^ 0xa0 is 0xbf and appends "bf".
        snprintf(text + 2 * i, 3, "%02x", static_cast<u8>(ra[i] ^ rb[i]));
    }
    // rb points into this buffer, so it can be cleared only after the last XOR.
    memset(plain.data, 0, plain.len);
    AesOut enc;
    const i32 rc = aes128_ecb_encode(reinterpret_cast<const u8 *>(text), 2 * VEXO_DEV_CHECK_RA_LEN, &enc.data,
                                     &enc.len, auth_key);
    // Cleared before rc is examined, so the digits are gone on the failure path as well.
    memset(text, 0, sizeof(text));
    if (rc != 0 || enc.data == nullptr || enc.len < VEXO_DEV_CHECK_SKEY_LEN) {
        PR_ERR("aes128_ecb_encode err!");
        return -1;
    }
    memcpy(session_key_out, enc.data, VEXO_DEV_CHECK_SKEY_LEN);
    memset(enc.data, 0, enc.len);
    return 0;
}

// Returns 1 for a match and 0 otherwise, so 0 means failure here, unlike in the functions around
// it. len is an exact count of characters. A missing member gives a null item, which
// cJSON_IsString reports as not a string.
i32 vexo_encrypt_authkey_obj_check(const cJSON *json, const char *name, u32 len)
{
    if (json == nullptr || name == nullptr) {
        return 0;
    }
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
    return cJSON_IsString(item) && item->valuestring != nullptr && strlen(item->valuestring) == len ? 1 : 0;
}

i32 __vexo_dev_http_ra_check_pkt_post(const char *uuid, const char *enc_ra_hex, const char *hmac_hex,
                                      cJSON **result_out)
{
    if (uuid == nullptr || enc_ra_hex == nullptr || hmac_hex == nullptr || result_out == nullptr) {
        return -2;
    }
    HeapText body(kBodyLen);
    if (body.p == nullptr) {
        PR_ERR("Malloc Fail.");
        return -3;
    }
    // The fixed text takes 43 characters. With two 64-digit values that makes 171, which leaves
    // room for a uuid of up to 84 before the 255 usable characters run out.
    const int n = snprintf(body.p, kBodyLen, "{\"uuid\":\"%s\",\"encryptedAuthKey\":\"%s\",\"hmac\":\"%s\"}", uuid,
                           enc_ra_hex, hmac_hex);
    // snprintf returns the length it needed, so 256 or more means the body was cut short. It is
    // refused instead of being posted as broken JSON.
    if (n < 0 || static_cast<u32>(n) >= kBodyLen) {
        return -2;
    }
    return common_post(kConfigApi, body.p, result_out);
}

// Turns both values into hex and passes the result of the post on unchanged. A hex buffer that
// cannot be allocated gives -2, whereas a failed body allocation in the inner function gives -3.
i32 _vexo_dev_http_ra_check_post(const char *uuid, const u8 *enc_ra, u32 enc_len, const u8 *hmac, u32 hmac_len,
                                 cJSON **result_out)
{
    if (uuid == nullptr || enc_ra == nullptr || enc_len == 0 || hmac == nullptr || hmac_len == 0 ||
        result_out == nullptr) {
        return -2;
    }
    // Two digits per byte plus a terminator: 32 bytes need 65 characters.
    HeapText enc_hex(2 * enc_len + 1);
    HeapText hmac_hex(2 * hmac_len + 1);
    if (enc_hex.p == nullptr || hmac_hex.p == nullptr) {
        return -2;
    }
    hex2str(enc_hex.p, enc_ra, static_cast<i32>(enc_len));
    hex2str(hmac_hex.p, hmac, static_cast<i32>(hmac_len));
    const i32 rc = __vexo_dev_http_ra_check_pkt_post(uuid, enc_hex.p, hmac_hex.p, result_out);
    if (rc != 0) {
        PR_ERR("__vexo_dev_http_ra_check_pkt_post err:%d", rc);
    }
    return rc;
}

i32 vexo_dev_http_ra_check_exchange(const char *uuid, const u8 *enc_ra, u32 enc_ra_len, const u8 *ra_uuid_hmac,
                                    u32 hmac_len, u8 hmac_random_a_out[32], u8 aes_random_b_out[32],
                                    u8 hmac_random_b_out[32], u8 session_key_out[16])
{
    if (uuid == nullptr || enc_ra == nullptr || enc_ra_len == 0 || ra_uuid_hmac == nullptr || hmac_len == 0 ||
        hmac_random_a_out == nullptr || aes_random_b_out == nullptr || hmac_random_b_out == nullptr ||
        session_key_out == nullptr) {
        return -2;
    }
    // Exactly one value's worth of each is sent, whatever the lengths say.
    JsonTree result;
    // Both buffers must therefore hold at least VEXO_DEV_CHECK_VAL_LEN bytes, even if a smaller
    // length was passed in.
    const i32 rc = _vexo_dev_http_ra_check_post(uuid, enc_ra, VEXO_DEV_CHECK_VAL_LEN, ra_uuid_hmac,
                                                VEXO_DEV_CHECK_VAL_LEN, &result.j);
    // Success without a tree counts as failure too. The separate inner codes become -5 for the
    // caller and survive only in the log.
    if (rc != 0 || result.j == nullptr) {
        PR_ERR("_vexo_dev_http_ra_check_post ERR_RET:%d", rc);
        return -5;
    }
    return dev_check_config_reply_take(result.j, hmac_random_a_out, aes_random_b_out, hmac_random_b_out,
                                       session_key_out);
}

i32 __vexo_dev_http_relation_check_pkt_post(const char *uuid, const char *uuid_hmac_hex, cJSON **result_out)
{
    if (uuid == nullptr || uuid_hmac_hex == nullptr || result_out == nullptr) {
        return -2;
    }
    HeapText body(kBodyLen);
    if (body.p == nullptr) {
        PR_ERR("Malloc Fail.");
        return -3;
    }
    // The same limit as for the other call, with 28 characters of fixed text: a 64-digit HMAC
    // leaves room for a uuid of up to 163.
    const int n = snprintf(body.p, kBodyLen, "{\"uuid\":\"%s\",\"hmacAuthKey\":\"%s\"}", uuid, uuid_hmac_hex);
    if (n < 0 || static_cast<u32>(n) >= kBodyLen) {
        return -2;
    }
    return common_post(kRelationApi, body.p, result_out);
}

i32 vexo_dev_http_relation_exchange(const char *uuid, const u8 *uuid_hmac, u32 len, u8 *is_independent_out,
                                    u8 *is_sub_out, u8 *is_family_out)
{
    if (uuid == nullptr || uuid_hmac == nullptr || len == 0 || is_independent_out == nullptr ||
        is_sub_out == nullptr || is_family_out == nullptr) {
        return -2;
    }
    // Here len decides how much is sent, unlike in vexo_dev_http_ra_check_exchange, which uses a
    // fixed size.
    HeapText hex(2 * len + 1);
    if (hex.p == nullptr) {
        return -2;
    }
    hex2str(hex.p, uuid_hmac, static_cast<i32>(len));
    JsonTree result;
    const i32 rc = __vexo_dev_http_relation_check_pkt_post(uuid, hex.p, &result.j);
    if (rc != 0 || result.j == nullptr) {
        PR_ERR("__vexo_dev_http_relation_check_pkt_post ERR_RET:%d", rc);
        return -5;
    }
    return dev_check_relation_reply_take(result.j, is_independent_out, is_sub_out, is_family_out);
}

}  // extern "C"
