// The exchange engine: frames of both directions, the proofs, the session
// key. One exchange belongs to one thread; the engine holds no lock.
#include <mbedtls/md.h>

#include <cstring>

#include "ct_equal.h"
#include "lan_key_exch.h"
#include "lan_key_exch_frame.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_hal.h"

namespace
{

// Runs a three-message key exchange between an initiator and a responder that hold the same
// 16-byte psk. The initiator sends randA (type 3), the responder answers with randB and a proof
// over randA (type 4), and the initiator returns a proof over randB (type 5). Received bytes go
// through the frame checks and decryption to the state step, which may send the next frame. The
// state field decides which message is accepted and when the session key can be read.
constexpr i32 kFrameErr = -15;
constexpr i32 kSendErr = -14;
constexpr u32 kOverhead = 46;  // header 12, HMAC 32, tail 2
constexpr u32 kHeadLen = 12;

struct type_info_s {
    u8 type;
    i32 min_len;   // length field
    u32 data_len;  // bytes the HMAC covers
};
// min_len is data_len plus 34, because the length field also counts the HMAC and the tail: 16 + 34
// = 50, 48 + 34 = 82, 32 + 34 = 66.
constexpr type_info_s kTypes[] = {{3, 50, 16}, {4, 82, 48}, {5, 66, 32}};

const type_info_s *type_of(u8 t)
{
    for (const auto &ti : kTypes) {
        if (ti.type == t) {
            return &ti;
        }
    }
    return nullptr;
}

bool hmac256(const u8 key[16], const u8 *data, u32 len, u8 out[32])
{
    return mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, 16, data, len, out) == 0;
}

void put32(u8 *p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// A set top bit gives a negative length, which the min_len test in the frame check rejects.
i32 get32(const u8 *p) { return i32((u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3])); }

// Writes through a volatile pointer, so the compiler cannot drop the zeroing of memory that is
// freed or goes out of scope right after.
void wipe(void *p, size_t n)
{
    volatile u8 *v = static_cast<volatile u8 *>(p);
    while (n-- != 0) {
        *v++ = 0;
    }
}

// The frame is header, ciphertext, HMAC over the ciphertext, tail, all keyed with the psk. For n =
// 48 the length field is 82 and the frame is 94 bytes.
i32 __send_frame(lan_key_exch_s *x, u8 type, const u8 *plain, u32 n)
{
    PR_DEBUG("__send_frame,type:%d,ret_code:%d,data_len:%d ", int(type), 0, int(n));
    u8 *cipher = nullptr;
    u32 cipher_len = 0;
    i32 rc = aes128_ecb_encode(plain, i32(n), &cipher, &cipher_len, x->psk);
    if (rc != OPRT_OK) {
        return rc;
    }
    u8 frame[LAN_KEY_EXCH_RX_MAX];
    const u32 total = n + kOverhead;
    // Just the first n bytes of the ciphertext are sent, so the cipher must return at least that
    // many, and the whole frame must fit the stack buffer.
    if (total > sizeof(frame) || cipher_len < n) {
        aes_free_data(cipher);
        return OPRT_INVALID_PARM;
    }
    frame[0] = 0x55;
    frame[1] = 0xAA;
    frame[2] = 0x00;
    frame[3] = type;
    put32(frame + 4, n + 34);
    put32(frame + 8, 0);
    memcpy(frame + kHeadLen, cipher, n);
    wipe(cipher, cipher_len);
    aes_free_data(cipher);
    if (!hmac256(x->psk, frame + kHeadLen, n, frame + kHeadLen + n)) {
        return OPRT_COM_ERROR;
    }
    frame[total - 2] = 0xAA;
    frame[total - 1] = 0x55;
    rc = vexo_hal_net_send(x->socket, frame, total);
    if (rc <= 0) {
        PR_ERR("vexo_hal_net_send,errno:%d ", int(vexo_hal_net_get_errno()));
        return kSendErr;
    }
    return OPRT_OK;
}

// Encrypts randA XOR randB with the psk. XOR does not depend on the order, so both ends reach the
// same key. A failed encryption leaves the session key zeroed.
void __derive_key(lan_key_exch_s *x)
{
    u8 block[16];
    for (u32 i = 0; i < 16; ++i) {
        block[i] = u8(x->randA[i] ^ x->randB[i]);
    }
    u8 *out = nullptr;
    u32 out_len = 0;
    const i32 rc = aes128_ecb_encode(block, 16, &out, &out_len, x->psk);
    wipe(block, sizeof(block));
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_encode:%d", rc);
        wipe(x->session_key, sizeof(x->session_key));
        return;
    }
    memcpy(x->session_key, out, 16);
    wipe(out, out_len);
    aes_free_data(out);
}

void draw_random(u8 out[16])
{
    for (u32 i = 0; i < 16; ++i) {
        out[i] = u8(vexo_hal_get_random_data(256));
    }
}

// Accepts a message only in the state that waits for it; other pairs fall through to the warning
// and leave the state as it is. plain must hold the type's full data (16, 48 or 32 bytes), which
// the caller has ensured through min_len.
i32 __msg_step(lan_key_exch_s *x, u8 type, const u8 *plain)
{
    u8 mac[32];
    if (type == 3 && x->state == LAN_KEY_EXCH_RESP_WAIT) {
        memcpy(x->randA, plain, 16);
        draw_random(x->randB);
        u8 msg[48];
        memcpy(msg, x->randB, 16);
        // Bytes 16 to 47 prove to the initiator that this side holds the psk, since the HMAC is
        // over the randA it has just drawn.
        hmac256(x->psk, x->randA, 16, msg + 16);
        const i32 rc = __send_frame(x, 4, msg, sizeof(msg));
        wipe(msg, sizeof(msg));
        if (rc != OPRT_OK) {
            PR_ERR("__send_frame:%d", rc);
            x->state = LAN_KEY_EXCH_RESP_FAILED;
            return rc;
        }
        x->state = LAN_KEY_EXCH_RESP_RANDB_SENT;
        return OPRT_OK;
    }
    if (type == 5 && x->state == LAN_KEY_EXCH_RESP_RANDB_SENT) {
        hmac256(x->psk, x->randB, 16, mac);
        if (vexo::ct_equal(plain, mac, 32)) {
            __derive_key(x);
            x->state = LAN_KEY_EXCH_RESP_DONE;
            return OPRT_OK;
        }
        // The refusal: one byte of the encrypted blank, too short for the
        // initiator to take for an answer.
        const u8 blank = ' ';
        // With n = 1 the length field is 35, below the 82 that type 4 requires, so the initiator's
        // frame check returns an error.
        __send_frame(x, 4, &blank, 1);
        x->state = LAN_KEY_EXCH_RESP_FAILED;
        return OPRT_COM_ERROR;
    }
    if (type == 4 && x->state == LAN_KEY_EXCH_INIT_RANDA_SENT) {
        memcpy(x->randB, plain, 16);
        hmac256(x->psk, x->randA, 16, mac);
        // The responder has to prove the psk over our randA before our own proof goes out.
        if (!vexo::ct_equal(plain + 16, mac, 32)) {
            x->state = LAN_KEY_EXCH_INIT_FAILED;
            return OPRT_COM_ERROR;
        }
        hmac256(x->psk, x->randB, 16, mac);
        const i32 rc = __send_frame(x, 5, mac, 32);
        wipe(mac, sizeof(mac));
        if (rc != OPRT_OK) {
            x->state = LAN_KEY_EXCH_INIT_FAILED;
            return rc;
        }
        // No key is derived yet. The responder sends nothing when it accepts, so the initiator
        // stays in this state until the connection ends or a refusal arrives.
        x->state = LAN_KEY_EXCH_INIT_PROOF_SENT;
        return OPRT_OK;
    }
    PR_WARN("msg type:%d state:%d ", int(type), int(x->state));
    return OPRT_COM_ERROR;
}

}  // namespace

i32 lan_key_exch_process_frame(lan_key_exch_s *x, const u8 *d, i32 n)
{
    if (x == nullptr || d == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Even a frame without data takes 46 bytes.
    if (n <= 45) {
        PR_WARN("not enough data");
        return kFrameErr;
    }
    if (d[0] != 0x55 || d[1] != 0xAA) {
        PR_WARN("data is invalid");
        return kFrameErr;
    }
    const type_info_s *ti = type_of(d[3]);
    if (ti == nullptr) {
        PR_WARN("unknow type: %d", int(d[3]));
        return kFrameErr;
    }
    const i32 len = get32(d + 4);
    // The sum is made in 64 bits because a length near the i32 maximum plus 12 would overflow.
    // Bytes after the frame's end are ignored.
    if (len < ti->min_len || i64(n) < i64(len) + 12) {
        PR_WARN("len is invalid head len:%d valid len:%d recv len:%d", int(len), int(ti->min_len), int(n));
        return kFrameErr;
    }
    // The frame is len + 12 bytes long, so the tail starts at len + 10: for type 3 at offset 60 of
    // 62.
    if (d[len + 10] != 0xAA || d[len + 11] != 0x55) {
        PR_WARN("tail is invald: %x", unsigned((u32(d[len + 10]) << 8) | d[len + 11]));
        return kFrameErr;
    }
    u8 mac[32];
    // The HMAC follows the ciphertext, at 12 + (len - 34) = len - 22. It is compared before
    // anything is decrypted.
    if (!hmac256(x->psk, d + kHeadLen, ti->data_len, mac) || !vexo::ct_equal(mac, d + len - 22, 32)) {
        PR_WARN("hmac is not match");
        return kFrameErr;
    }
    const u32 data_len = u32(len - 34);
    u8 plain[LAN_KEY_EXCH_RX_MAX];
    // AES works on 16-byte blocks, and plain has to hold the whole output.
    if ((data_len % 16) != 0 || data_len > sizeof(plain)) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = aes128_ecb_decode_raw(d + kHeadLen, data_len, plain, x->psk);
    if (rc != OPRT_OK) {
        return rc;
    }
    const i32 r = __msg_step(x, ti->type, plain);
    wipe(plain, sizeof(plain));
    return r;
}

VEXO_API i32 lan_key_exch_session_alloc(u8 role, i32 socket, const u8 psk[16], lan_key_exch_s **out)
{
    if (psk == nullptr || out == nullptr) {
        PR_ERR("param is invalid");
        return OPRT_INVALID_PARM;
    }
    auto *x = static_cast<lan_key_exch_s *>(Malloc(sizeof(lan_key_exch_s)));
    if (x == nullptr) {
        PR_ERR("malloc %d error", int(sizeof(lan_key_exch_s)));
        return OPRT_MALLOC_FAILED;
    }
    memset(x, 0, sizeof(*x));
    // A role other than the initiator's value makes a responder.
    x->role = role == LAN_KEY_EXCH_INITIATOR ? LAN_KEY_EXCH_INITIATOR : LAN_KEY_EXCH_RESPONDER;
    x->state = x->role == LAN_KEY_EXCH_INITIATOR ? LAN_KEY_EXCH_INIT_IDLE : LAN_KEY_EXCH_RESP_WAIT;
    x->socket = socket;
    memcpy(x->psk, psk, 16);
    *out = x;
    return OPRT_OK;
}

// Wipes the psk, both randoms and the session key before the memory goes back. The socket is not
// closed here; that stays with the caller.
VEXO_API i32 lan_key_exch_session_free(lan_key_exch_s *x)
{
    if (x != nullptr) {
        wipe(x, sizeof(*x));
        Free(x);
    }
    return OPRT_OK;
}

VEXO_API i32 lan_key_exch_send_randA_msg(lan_key_exch_s *x)
{
    if (x == nullptr) {
        return OPRT_INVALID_PARM;
    }
    draw_random(x->randA);
    const i32 rc = __send_frame(x, 3, x->randA, 16);
    if (rc != OPRT_OK) {
        return rc;
    }
    // The state moves only after the send succeeded, so a type 4 frame is not accepted for a randA
    // that never went out.
    x->state = LAN_KEY_EXCH_INIT_RANDA_SENT;
    return OPRT_OK;
}

// One recv is taken as one whole frame; no bytes carry over to the next call.
VEXO_API i32 lan_key_exch_on_data_recv(lan_key_exch_s *x)
{
    if (x == nullptr) {
        return OPRT_INVALID_PARM;
    }
    memset(x->rx, 0, sizeof(x->rx));
    const i32 n = vexo_hal_net_recv(x->socket, x->rx, sizeof(x->rx));
    if (n <= 0) {
        // After the proof, a recv without data counts as acceptance: a refusal would have arrived
        // as bytes, and nodeB closes the connection once it is done.
        if (x->role == LAN_KEY_EXCH_INITIATOR && x->state == LAN_KEY_EXCH_INIT_PROOF_SENT) {
            __derive_key(x);
            x->state = LAN_KEY_EXCH_INIT_DONE;
            return OPRT_OK;
        }
        PR_WARN("vexo_hal_net_recv:%d, st:%d, errno:%d ", int(n), int(x->state), int(vexo_hal_net_get_errno()));
        return kFrameErr;
    }
    return lan_key_exch_process_frame(x, x->rx, n);
}

// Follows the same rule as an empty recv: success for an initiator whose proof is out. Other
// states, even a finished one, become failed, so the key has to be read before this call.
VEXO_API i32 lan_key_exch_on_fd_error(lan_key_exch_s *x)
{
    if (x == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (x->role == LAN_KEY_EXCH_INITIATOR && x->state == LAN_KEY_EXCH_INIT_PROOF_SENT) {
        __derive_key(x);
        x->state = LAN_KEY_EXCH_INIT_DONE;
        return OPRT_OK;
    }
    x->state = x->role == LAN_KEY_EXCH_INITIATOR ? LAN_KEY_EXCH_INIT_FAILED : LAN_KEY_EXCH_RESP_FAILED;
    return OPRT_COM_ERROR;
}

VEXO_API i32 lan_key_exch_get_session_key(lan_key_exch_s *x, u8 out[16])
{
    if (x == nullptr || out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Before the exchange is done, session_key holds no derived key.
    if (x->state != LAN_KEY_EXCH_INIT_DONE && x->state != LAN_KEY_EXCH_RESP_DONE) {
        return OPRT_COM_ERROR;
    }
    memcpy(out, x->session_key, 16);
    return OPRT_OK;
}

VEXO_API i32 lan_key_exch_debug_hex_dump(const char *, u32, const u8 *, u32 len) { return i32(len); }
