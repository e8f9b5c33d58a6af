// The LAN frame, its payload encryption and the built-in keys.
#include "lan_frame.h"

#include <stdlib.h>

#include "gw_intf.h"
#include "mem_pool.h"
#include "settings.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_crc.h"
#include "vexo_hal.h"
#include "vexo_md5.h"

// Filled by make_key2_encode, which must run before the discovery broadcast or the two key2 frame
// functions are used.
VEXO_API u8 app_key2[16] = {0};
// Filled by make_key3_encode. It is the command key for as long as the gateway is not activated.
VEXO_API u8 app_key3[16] = {0};

namespace vexo::lan
{

// Writes n + 28 bytes, and out must have room for them. With a payload of 32 bytes the length
// field is 44, the CRC sits at offset 52, the suffix at 56, and the frame ends at 60.
void write_gw_frame(u8 *out, u32 fr_num, u32 fr_type, u32 ret, const u8 *payload, u32 n)
{
    wr32(out, LAN_FRAME_PREFIX);
    wr32(out + 4, fr_num);
    wr32(out + 8, fr_type);
    // Counts what follows this field: the return code, the payload, the CRC and the suffix, so 4 +
    // n + 4 + 4.
    wr32(out + 12, n + 12);
    wr32(out + 16, ret);
    if (n > 0) {
        memcpy(out + 20, payload, n);
    }
    // The CRC covers everything before it, so the header and the payload must be complete by now.
    wr32(out + 20 + n, hash_crc32i_total(out, n + 20));
    wr32(out + 24 + n, LAN_FRAME_SUFFIX);
}

// The key is the MD5 of a 16-byte block, not of the text alone: a shorter text is filled up with
// zeros and a longer one is cut. "abc" is hashed as three letters and 13 zero bytes, and of a
// 20-character text only the first 16 count.
void derive_key(const char *text, u8 key[16])
{
    u8 buf[16] = {0};
    const size_t n = strnlen(text, sizeof(buf));
    memcpy(buf, text, n);
    uni_md5_ctx_s ctx;
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, buf, sizeof(buf));
    uni_md5_final(&ctx, key);
}

// The state is read on each call, so the key changes as soon as the gateway becomes activated or
// stops being so.
void command_key(u8 key[16])
{
    if (gw_cntl_get_wsm_stat() == GW_WSM_ACTIVATED) {
        gw_actv_if_s ai;
        gw_cntl_copy_actv_if(&ai);
        memcpy(key, ai.lckey, 16);
        // The local key is as secret as the keys themselves.
        memset(&ai, 0, sizeof(ai));
    } else {
        memcpy(key, app_key3, 16);
    }
}

}  // namespace vexo::lan

using namespace vexo::lan;

// Returns a new frame that the caller releases with Free, or NULL, in which case *out_len is left
// alone. data is copied and may be NULL when n is 0.
u8 *__mlp_gw_send_da(u32 fr_num, u32 fr_type, u32 ret, const u8 *data, i32 n, u32 *out_len)
{
    if (n < 0 || static_cast<u32>(n) > 0xFFFFu) {
        return nullptr;
    }
    const u32 total = static_cast<u32>(n) + LAN_GW_FRAME_OVERHEAD;
    auto *buf = static_cast<u8 *>(Malloc(total));
    if (buf == nullptr) {
        PR_ERR("Malloc Fails %d", static_cast<i32>(total));
        return nullptr;
    }
    write_gw_frame(buf, fr_num, fr_type, ret, data, static_cast<u32>(n));
    *out_len = total;
    return buf;
}

i32 encrpt_lan_msg(const u8 *text, i32 len, u8 **out, u32 *out_len, const u8 *key)
{
    // The cipher buffer comes from Malloc, so callers release it with Free.
    const i32 rc = aes128_ecb_encode(text, len, out, out_len, key);
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_encode error:%d", rc);
    }
    return rc;
}

// Returns the raw blocks, padding included: *out_len equals len, and removing the padding is left
// to the caller. The outputs are written only on success, and then the caller frees *out.
i32 decrpt_lan_msg(const u8 *cipher, i32 len, u8 **out, i32 *out_len, const u8 *key)
{
    if (cipher == nullptr || out == nullptr || out_len == nullptr || len <= 0 || len % 16 != 0) {
        PR_ERR("aes128_ecb_decode error:%d", OPRT_INVALID_PARM);
        return OPRT_INVALID_PARM;
    }
    // One byte more than the cipher text, for a NUL after the last block. Callers rely on it when
    // they end the text at an index up to len.
    auto *plain = static_cast<u8 *>(Malloc(static_cast<u32>(len) + 1));
    if (plain == nullptr) {
        PR_ERR("aes128_ecb_decode error:%d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    const i32 rc = aes128_ecb_decode_raw(cipher, static_cast<u32>(len), plain, key);
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_decode error:%d", rc);
        Free(plain);
        return rc;
    }
    plain[len] = 0;
    *out = plain;
    *out_len = len;
    return OPRT_OK;
}

// Decrypts and ends the text after its last "}", which drops the padding without checking it.
// {"a":1} fills bytes 0 to 6 of a 16-byte block, so the NUL goes to index 7. On success the caller
// frees *out.
i32 __lan_parse_data(const u8 *cipher, i32 len, const u8 *key, char **out)
{
    u8 *plain = nullptr;
    i32 plain_len = 0;
    const i32 rc = decrpt_lan_msg(cipher, len, &plain, &plain_len, key);
    if (rc != OPRT_OK) {
        return rc;
    }
    i32 i = plain_len - 1;
    while (i >= 0 && plain[i] != '}') {
        --i;
    }
    // No "}" at all is what a wrong key usually leads to, and it is reported as OPRT_COM_ERROR.
    if (i < 0) {
        // The text may hold credentials: its length only.
        PR_ERR("find last } fails %d len:%d", i, plain_len);
        Free(plain);
        return OPRT_COM_ERROR;
    }
    plain[i + 1] = 0;
    PR_TRACE("lan parse decode buf");
    *out = reinterpret_cast<char *>(plain);
    return OPRT_OK;
}

void make_key2_encode(void)
{
    derive_key(vexo::settings::str(vexo::settings::Key::LanKey2Text), app_key2);
}

void make_key3_encode(void)
{
    derive_key(vexo::settings::str(vexo::settings::Key::LanKey3Text), app_key3);
}

// Encrypts a text under app_key2 and frames it with sequence number and return code 0. The caller
// frees *frame; on failure neither output is written.
VEXO_API i32 lan_encrpt_frame_key2(const u8 *text, i32 len, u8 **frame, i32 *frame_len)
{
    if (frame == nullptr || frame_len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    u8 *cipher = nullptr;
    u32 cipher_len = 0;
    const i32 rc = encrpt_lan_msg(text, len, &cipher, &cipher_len, app_key2);
    if (rc != OPRT_OK) {
        return rc;
    }
    u32 out_len = 0;
    u8 *out = __mlp_gw_send_da(0, FRM_COM_SCENE_EXEC, 0, cipher, static_cast<i32>(cipher_len), &out_len);
    Free(cipher);
    if (out == nullptr) {
        PR_ERR("mlp_gw_send_da error");
        return -5;
    }
    *frame = out;
    *frame_len = static_cast<i32>(out_len);
    return OPRT_OK;
}

// The reverse of lan_encrpt_frame_key2. *text still carries the padding and *text_len counts it.
// The caller frees *text on success.
VEXO_API i32 lan_decrpt_frame_key2(const u8 *frame, i32 recv_len, u8 **text, i32 *text_len)
{
    if (frame == nullptr || text == nullptr || text_len == nullptr || recv_len < static_cast<i32>(LAN_GW_FRAME_OVERHEAD)) {
        PR_WARN("recv frame short %d", recv_len);
        return OPRT_INVALID_PARM;
    }
    const u32 head = rd32(frame);
    if (head != LAN_FRAME_PREFIX) {
        PR_WARN("recv frame first2byte %x", head);
        return OPRT_INVALID_PARM;
    }
    // In 64 bits: a len near 2^32 must not wrap into a small frame.
    const u64 flen = static_cast<u64>(rd32(frame + 12)) + 16;
    if (flen > 512) {
        PR_WARN("recv huge frame %u", static_cast<u32>(flen > 0xFFFFFFFFu ? 0xFFFFFFFFu : flen));
        return OPRT_INVALID_PARM;
    }
    // These checks keep the reads below inside the received bytes and leave a whole, non-zero
    // number of AES blocks. A datagram longer than its frame is accepted, and the rest is ignored.
    if (flen < LAN_GW_FRAME_OVERHEAD + 16 || flen > static_cast<u64>(recv_len) ||
        (flen - LAN_GW_FRAME_OVERHEAD) % 16 != 0) {
        PR_WARN("recv frame len %u of %d", static_cast<u32>(flen), recv_len);
        return OPRT_INVALID_PARM;
    }
    const u32 l = static_cast<u32>(flen);
    const u32 tail = rd32(frame + l - 4);
    if (tail != LAN_FRAME_SUFFIX) {
        PR_WARN("recv tail:0x%x", tail);
        return OPRT_INVALID_PARM;
    }
    PR_TRACE("recv master confirm frame_len[%d] data_len[%d]", static_cast<i32>(l), static_cast<i32>(l - 28));
    const i32 rc = decrpt_lan_msg(frame + 20, static_cast<i32>(l - 28), text, text_len, app_key2);
    if (rc != OPRT_OK) {
        PR_WARN("decrpt_lan_msg error %u", static_cast<u32>(rc));
    }
    return rc;
}
