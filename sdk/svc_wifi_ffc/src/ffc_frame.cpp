// The ffc frame, its checks, the module's send buffer and the protocol's
// generator, with the key and cipher helpers both roles use.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "ffc_internal.h"
#include "lazy_mutex.h"
#include "mem_pool.h"
#include "settings.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_crc.h"
#include "vexo_hal.h"
#include "vexo_md5.h"

namespace
{

constexpr u8 kMagic[3] = {'F', 'F', 'C'};
constexpr u8 kVersion = 1;
constexpr u32 kFnvOffset = 0x811c9dc5u;
constexpr u32 kFnvPrime = 16777619u;

std::atomic<mutex_handle> g_lock{nullptr};
// Set once by ffc_frame_send_buffer_get and kept from then on, so a pointer read from it stays
// valid.
std::atomic<u8 *> g_send_buffer{nullptr};
std::atomic<u32> g_random_state{1};

// Returns the length field as stored, without a limit; callers that index by it must check or
// clamp it first.
u16 data_len(const u8 *buf)
{
    return vexo::ffc::be16(buf + 8);
}

}  // namespace

namespace vexo::ffc {

Lock::Lock()
{
    mutex_handle m = lazy_mutex(g_lock);
    if (m != nullptr) {
        vexo_hal_mutex_lock(m);
    }
}

Lock::~Lock()
{
    mutex_handle m = g_lock.load(std::memory_order_acquire);
    if (m != nullptr) {
        vexo_hal_mutex_unlock(m);
    }
}

// Reports the states in the order they were queued, then the data. Both are reset, so a second run
// does nothing.
void Deferred::run()
{
    if (cbs != nullptr && cbs->status_cb != nullptr) {
        for (int i = 0; i < status_count; ++i) {
            cbs->status_cb(status[i]);
        }
    }
    // The plaintext belongs to this object and is freed even when the host gave no data callback.
    if (data != nullptr) {
        if (cbs != nullptr && cbs->data_cb != nullptr) {
            cbs->data_cb(data, data_len);
        }
        Free(data);
        data = nullptr;
    }
    status_count = 0;
}

// Bytes 0x01 0x2C give 300.
u16 be16(const u8 *p)
{
    return static_cast<u16>((p[0] << 8) | p[1]);
}

void put_be16(u8 *p, u16 v)
{
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

// The spans are hashed as one run of bytes without separators, so both ends must pass the same
// values in the same order.
void md5_of(std::initializer_list<Span> parts, u8 out[16])
{
    uni_md5_ctx_s ctx;
    uni_md5_init(&ctx);
    for (const Span &s : parts) {
        uni_md5_update(&ctx, s.p, s.n);
    }
    uni_md5_final(&ctx, out);
}

// Computed afresh on each call, so a changed passphrase setting counts from the next frame on. The
// text's terminator is not hashed.
void frame_key(u8 out[16])
{
    const char *pass = settings::str(settings::Key::FfcPassphrase);
    md5_of({{pass, static_cast<u32>(strlen(pass))}}, out);
}

i32 encrypt(const u8 key[16], const u8 *in, u32 len, u8 **out, u32 *out_len)
{
    return aes128_ecb_encode(in, static_cast<i32>(len), out, out_len, key);
}

i32 decrypt(const u8 key[16], const u8 *in, u32 len, u32 min_len, u8 **out, u32 *plain_len)
{
    *out = nullptr;
    u8 *plain = nullptr;
    u32 n = 0;
    const i32 rc = aes128_ecb_decode(in, static_cast<i32>(len), &plain, &n, key);
    if (rc != 0) {
        return rc;
    }
    // The last bytes tell how much is padding: 32 decrypted bytes ending in four 0x04 leave 28.
    // With min_len 30 that is refused, so callers can read their fixed fields without a further
    // length check.
    const i32 actual = aes_get_actual_length(plain, static_cast<i32>(n));
    if (actual < 0 || static_cast<u32>(actual) < min_len) {
        aes_free_data(plain);
        return OPRT_INVALID_PARM;
    }
    *out = plain;
    *plain_len = static_cast<u32>(actual);
    return 0;
}

u16 build(u8 hop, u8 cmd, u16 seq, std::initializer_list<Span> data)
{
    u32 total = 0;
    for (const Span &s : data) {
        total += s.n;
    }
    // 241 data bytes make exactly 255 and pass; 242 return 0 before the buffer is touched. The
    // check also keeps the appends below within the 256-byte data limit.
    if (total + FFC_FRAME_OVERHEAD > kAirMax) {
        return 0;
    }
    u8 *buf = ffc_frame_send_buffer_get();
    if (buf == nullptr) {
        return 0;
    }
    ffc_frame_head_set(buf, hop, cmd, seq);
    for (const Span &s : data) {
        ffc_frame_data_set(buf, s.p, static_cast<u16>(s.n));
    }
    // Comes last because the hash covers the length field, which each append changes.
    ffc_frame_hash_set(buf);
    return ffc_frame_current_len_get(buf);
}

const u8 *built()
{
    return g_send_buffer.load(std::memory_order_acquire);
}

// The frame lies in the shared send buffer until send_frame returns, so the caller must hold the
// module lock throughout; another build would overwrite it.
int originate(const ffc_ops_intf_s *ops, const u8 *own_mac, u8 cmd, u16 seq, std::initializer_list<Span> data,
              const u8 *dst)
{
    const u16 len = build(1, cmd, seq, data);
    if (len == 0) {
        return OPRT_COM_ERROR;
    }
    return ops->send_frame(built(), len, own_mac, dst);
}

// Padding adds 1 to 16 bytes, which limits the plaintext: 239 bytes become 240 and a 254-byte
// frame, while 240 become 256, which build refuses, and the result is -1.
int originate_sealed(const ffc_ops_intf_s *ops, const u8 *own_mac, const u8 key[16], u8 cmd, u16 seq,
                     const u8 *plain, u32 n, const u8 *dst)
{
    u8 *cipher = nullptr;
    u32 cipher_len = 0;
    const i32 rc = encrypt(key, plain, n, &cipher, &cipher_len);
    if (rc != 0) {
        PR_ERR("ffc aes encrypt failed. %d", rc);
        return OPRT_COM_ERROR;
    }
    const int sent = originate(ops, own_mac, cmd, seq, {{cipher, cipher_len}}, dst);
    // The frame holds its own copy of the ciphertext, so this one can go whatever the send
    // returned.
    aes_free_data(cipher);
    return sent;
}

bool wrap_mask(const Handshake &h, u8 type, u8 out[16])
{
    if (type == 2) {
        md5_of({{h.id_digest, kKeyLen}, {h.master_nonce, kKeyLen}, {h.join_nonce, kKeyLen}}, out);
        return true;
    }
    // Byte by byte, for example 0x0F ^ 0xF0 ^ 0x55 = 0xAA. An unknown type leaves out untouched.
    if (type == 1) {
        for (u32 i = 0; i < kKeyLen; ++i) {
            out[i] = static_cast<u8>(h.id_digest[i] ^ h.master_nonce[i] ^ h.join_nonce[i]);
        }
        return true;
    }
    return false;
}

bool proof(const Handshake &h, const u8 ctrl_key[16], u8 type, u8 out[16])
{
    // Cleared first: type 3 fills only four bytes and relies on the other twelve being zero.
    memset(out, 0, kKeyLen);
    if (type == 3) {
        u32 crc = hash_crc32i_init();
        // One running CRC over the four 16-byte parts, equal to the CRC of the 64 bytes joined in
        // this order.
        for (const u8 *part : {h.id_digest, h.master_nonce, h.join_nonce, ctrl_key}) {
            crc = hash_crc32i_update(crc, part, kKeyLen);
        }
        crc = hash_crc32i_finish(crc);
        out[0] = static_cast<u8>(crc >> 24);
        out[1] = static_cast<u8>(crc >> 16);
        out[2] = static_cast<u8>(crc >> 8);
        out[3] = static_cast<u8>(crc);
        return true;
    }
    if (type == 4) {
        md5_of({{h.id_digest, kKeyLen}, {h.master_nonce, kKeyLen}, {h.join_nonce, kKeyLen}, {ctrl_key, kKeyLen}},
               out);
        return true;
    }
    return false;
}

}  // namespace vexo::ffc

extern "C" {

VEXO_API u32 fnv1a_hash_byte(u8 byte, u32 hash)
{
    // FNV-1a mixes the byte in before multiplying; the product wraps modulo 2^32 as the algorithm
    // expects.
    return (hash ^ byte) * kFnvPrime;
}

// Passing the result for one piece as start for the next gives the hash of both pieces joined.
VEXO_API u32 fnv1a_hash_stream(const u8 *data, u32 len, u32 start)
{
    u32 h = start;
    for (u32 i = 0; i < len; ++i) {
        h = fnv1a_hash_byte(data[i], h);
    }
    return h;
}

VEXO_API int ffc_frame_verify(const u8 *frame, u16 len)
{
    // Has to be the first check: it makes the fixed head readable for those that follow.
    if (frame == nullptr || len < FFC_FRAME_OVERHEAD) {
        PR_DEBUG("frame len is too small. %d", len);
        return OPRT_INVALID_PARM;
    }
    if (memcmp(frame, kMagic, sizeof(kMagic)) != 0) {
        PR_NOTICE("magic not match %s", "FFC");
        return OPRT_INVALID_PARM;
    }
    if (frame[3] != kVersion) {
        PR_ERR("version not match %d -> %d", frame[3], kVersion);
        return OPRT_INVALID_PARM;
    }
    if (frame[4] == 0) {
        PR_DEBUG("hip is zero. ignore");
        return OPRT_INVALID_PARM;
    }
    if (frame[5] >= FFC_CMD_MAX) {
        PR_ERR("command [%d] is unknown. ignore", frame[5]);
        return OPRT_INVALID_PARM;
    }
    const u32 n = data_len(frame);
    // Bounds the hash and tail reads below. A data length of 20 needs 34 bytes, so len 30 is
    // refused; the sum is 32 bits wide and cannot wrap.
    if (n > FFC_FRAME_DATA_MAX || len < n + FFC_FRAME_OVERHEAD) {
        PR_ERR("frame len -> [%d] or data len -> [%d] is too long. ignore", static_cast<int>(n + FFC_FRAME_OVERHEAD),
               static_cast<int>(n));
        return OPRT_INVALID_PARM;
    }
    const u8 *tail = frame + FFC_FRAME_HEAD_LEN + n;
    const u32 stored = (static_cast<u32>(tail[0]) << 24) | (static_cast<u32>(tail[1]) << 16) |
                       (static_cast<u32>(tail[2]) << 8) | tail[3];
    // The hop byte is covered too, so whoever changes it in a frame must write the hash again.
    const u32 computed = fnv1a_hash_stream(frame, FFC_FRAME_HEAD_LEN + n, kFnvOffset);
    if (stored != computed) {
        PR_ERR("frame hash verify failed %08x -> %08x", stored, computed);
        return OPRT_INVALID_PARM;
    }
    return 0;
}

VEXO_API u8 *ffc_frame_send_buffer_get(void)
{
    u8 *buf = g_send_buffer.load(std::memory_order_acquire);
    if (buf != nullptr) {
        return buf;
    }
    auto *fresh = static_cast<u8 *>(Malloc(FFC_SEND_BUFFER_LEN));
    if (fresh == nullptr) {
        return nullptr;
    }
    memset(fresh, 0, FFC_SEND_BUFFER_LEN);
    // Two contexts may both allocate; the loser frees its block and returns the winner's, which
    // the failed exchange put in buf. A weak exchange could fail with buf still NULL.
    if (!g_send_buffer.compare_exchange_strong(buf, fresh, std::memory_order_acq_rel)) {
        Free(fresh);
        return buf;
    }
    return fresh;
}

VEXO_API u8 *ffc_frame_head_set(u8 *buf, u8 hop, u8 cmd, u16 seq)
{
    if (buf == nullptr) {
        return nullptr;
    }
    memcpy(buf, kMagic, sizeof(kMagic));
    buf[3] = kVersion;
    buf[4] = hop;
    buf[5] = cmd;
    vexo::ffc::put_be16(buf + 6, seq);
    // Length 0 starts a new frame in a used buffer: the next ffc_frame_data_set writes right
    // behind the head.
    vexo::ffc::put_be16(buf + 8, 0);
    return buf;
}

// The write position comes from the length field, so the head must be set first. With 16 bytes
// present, 32 more go to offset 26 and the length becomes 48.
VEXO_API u8 *ffc_frame_data_set(u8 *buf, const void *data, u16 len)
{
    if (buf == nullptr || (data == nullptr && len > 0)) {
        return nullptr;
    }
    const u32 n = data_len(buf);
    if (n + len > FFC_FRAME_DATA_MAX) {
        return nullptr;
    }
    if (len > 0) {
        memcpy(buf + FFC_FRAME_HEAD_LEN + n, data, len);
    }
    vexo::ffc::put_be16(buf + 8, static_cast<u16>(n + len));
    return buf;
}

VEXO_API void ffc_frame_hash_set(u8 *buf)
{
    if (buf == nullptr) {
        return;
    }
    // The clamp keeps the hash within 270 bytes, inside the 288-byte send buffer, whatever the
    // length field says.
    const u32 n = data_len(buf) > FFC_FRAME_DATA_MAX ? FFC_FRAME_DATA_MAX : data_len(buf);
    const u32 h = fnv1a_hash_stream(buf, FFC_FRAME_HEAD_LEN + n, kFnvOffset);
    u8 *tail = buf + FFC_FRAME_HEAD_LEN + n;
    tail[0] = static_cast<u8>(h >> 24);
    tail[1] = static_cast<u8>(h >> 16);
    tail[2] = static_cast<u8>(h >> 8);
    tail[3] = static_cast<u8>(h);
}

VEXO_API u16 ffc_frame_current_len_get(const u8 *buf)
{
    return buf == nullptr ? 0 : static_cast<u16>(data_len(buf) + FFC_FRAME_OVERHEAD);
}

// The sequence is part of the hashed bytes, so call ffc_frame_hash_set afterwards.
VEXO_API void ffc_frame_seq_set(u8 *buf, u16 seq)
{
    if (buf != nullptr) {
        vexo::ffc::put_be16(buf + 6, seq);
    }
}

// Changes only the field: no data move and no limit is applied. The hash has to be written again,
// at its new place.
VEXO_API void ffc_frame_data_len_set(u8 *buf, u16 len)
{
    if (buf != nullptr) {
        vexo::ffc::put_be16(buf + 8, len);
    }
}

VEXO_API void ffc_frame_printf(const u8 *frame)
{
    if (frame == nullptr) {
        return;
    }
    const u32 n = data_len(frame) > FFC_FRAME_DATA_MAX ? FFC_FRAME_DATA_MAX : data_len(frame);
    printf("\n--------------ffc frame--------------");
    printf("\nhead -> ");
    for (u32 i = 0; i < FFC_FRAME_HEAD_LEN; ++i) {
        printf("%02x ", frame[i]);
    }
    printf("\ndata -> ");
    for (u32 i = 0; i < n; ++i) {
        printf("%02x ", frame[FFC_FRAME_HEAD_LEN + i]);
        if ((i + 1) % 16 == 0) {
            printf("\n        ");
        }
    }
    // After a full row the cursor stands behind eight spaces, which the backspaces take back. With
    // no data they take back the eight characters of the "data -> " label instead.
    if (n % 16 == 0) {
        printf("\b\b\b\b\b\b\b\btail -> ");
    } else {
        printf("\ntail -> ");
    }
    for (u32 i = 0; i < FFC_FRAME_HASH_LEN; ++i) {
        printf("%02x ", frame[FFC_FRAME_HEAD_LEN + n + i]);
    }
    printf("\n-------------------------------------\n");
    fflush(stdout);
}

VEXO_API void ffc_seed(u32 value)
{
    g_random_state.store(value, std::memory_order_relaxed);
}

// Concurrent callers each take their own step of the sequence: a failed exchange reloads cur and
// computes again. From state 1 the next state is 1103527590 and the value 16838 (0x41C6).
VEXO_API u32 ffc_random(void)
{
    u32 cur = g_random_state.load(std::memory_order_relaxed);
    u32 next = 0;
    do {
        next = cur * 1103515245u + 12345u;
    } while (!g_random_state.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return (next >> 16) & 0x7FFFu;
}

VEXO_API void ffc_random_data(u8 *buf, u16 len)
{
    if (buf == nullptr) {
        return;
    }
    for (u16 i = 0; i < len; ++i) {
        // Takes one generator step per byte and keeps its low eight bits: 0x41C6 gives 0xC6.
        buf[i] = static_cast<u8>(ffc_random());
    }
}

VEXO_API u32 ffc_random_range(u32 lo, u32 hi)
{
    if (hi < lo) {
        return lo;
    }
    // For 10 to 20, the value 16838 gives 10 + 16838 % 11 = 18. Values end at 32767, so nothing
    // above lo + 32767 comes out of a wider range.
    return lo + ffc_random() % (hi - lo + 1);
}

}  // extern "C"
