// The LAN frame as pure functions over byte spans, its payload encryption
// and keys: the one implementation behind every LAN user (control server,
// discovery, soft-AP pairing, cluster datagrams).
#pragma once

#include <stddef.h>
#include <string.h>

#include "lan_protocol.h"
#include "vexo_types.h"

namespace vexo::lan
{

inline u32 rd32(const u8 *p)
{
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

inline void wr32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

// Writes the gateway form around n payload bytes into out (n + 28 bytes).
void write_gw_frame(u8 *out, u32 fr_num, u32 fr_type, u32 ret, const u8 *payload, u32 n);

// One complete app frame found in a received stream. The payload lies in
// the stream's own buffer and ends in a NUL (written over the CRC).
struct AppFrame {
    u32 fr_num;
    u32 fr_type;
    u8 *payload;
    u32 len;
};

// What the scan met besides frames; the server logs them.
enum class ScanEvent { LengthOutOfRange, BadTail };

// Scans len received bytes for app frames: bytes before a prefix are
// skipped, a header whose length lies outside 24..4095 is not a frame (the
// scan resumes one byte later), a frame with a bad suffix resumes the scan
// at its start + L - 7. Calls frame(AppFrame&) for each complete frame in
// order and event(ScanEvent, u32 value) for each refusal. Returns how many
// leading bytes are done with; the rest is the start of a frame still
// incomplete (or fewer than 24 bytes) and must be kept for the next read.
template <typename OnFrame, typename OnEvent>
size_t scan_app_frames(u8 *buf, size_t len, OnFrame &&frame, OnEvent &&event)
{
    size_t off = 0;
    while (len - off >= LAN_APP_FRAME_OVERHEAD) {
        u8 *p = buf + off;
        if (rd32(p) != LAN_FRAME_PREFIX) {
            ++off;
            continue;
        }
        const u64 flen = static_cast<u64>(rd32(p + 12)) + 16;
        if (flen < LAN_APP_FRAME_OVERHEAD || flen > LAN_FRAME_MAX) {
            event(ScanEvent::LengthOutOfRange, static_cast<u32>(flen));
            ++off;
            continue;
        }
        const size_t l = static_cast<size_t>(flen);
        if (l > len - off) {
            break;
        }
        const u32 tail = rd32(p + l - 4);
        if (tail != LAN_FRAME_SUFFIX) {
            event(ScanEvent::BadTail, tail);
            off += l - 7;
            continue;
        }
        off += l;
        AppFrame f{rd32(p + 4), rd32(p + 8), p + 16, static_cast<u32>(l - LAN_APP_FRAME_OVERHEAD)};
        p[l - 8] = 0;
        frame(f);
    }
    if (len - off < LAN_APP_FRAME_OVERHEAD) {
        // Keep only what may still become a frame: from the first byte that
        // could begin a prefix.
        while (off < len && buf[off] != 0) {
            ++off;
        }
    }
    return off;
}

// The reassembly buffer of one client: reads go into space(), commit()
// delivers every frame completed by them exactly once, however the stream
// was split, and keeps the incomplete rest.
class FrameStream
{
   public:
    u8 *space() { return buf_ + have_; }
    u32 room() const { return static_cast<u32>(sizeof(buf_)) - have_; }
    u32 held() const { return have_; }
    void reset() { have_ = 0; }

    template <typename OnFrame, typename OnEvent>
    void commit(u32 n, OnFrame &&frame, OnEvent &&event)
    {
        have_ += n;
        const size_t done = scan_app_frames(buf_, have_, frame, event);
        if (done > 0) {
            memmove(buf_, buf_ + done, have_ - done);
            have_ -= static_cast<u32>(done);
        }
    }

   private:
    u8 buf_[LAN_FRAME_MAX];
    u32 have_ = 0;
};

// The 16-byte key of commands and replies: the local key once activated,
// else app_key3.
void command_key(u8 key[16]);
// Runs fn(key) with the command key and wipes the key afterwards; fn's
// result.
template <typename Fn>
auto with_command_key(Fn &&fn)
{
    u8 key[16];
    command_key(key);
    auto result = fn(static_cast<const u8 *>(key));
    memset(key, 0, sizeof(key));
    return result;
}
// Writes the MD5 of text (its first 16 characters) into key.
void derive_key(const char *text, u8 key[16]);

}  // namespace vexo::lan

// Builds a gateway-form frame in a new Malloc'd buffer of n + 28 bytes
// (release with Free); NULL without memory.
u8 *__mlp_gw_send_da(u32 fr_num, u32 fr_type, u32 ret, const u8 *data, i32 n, u32 *out_len);
// AES-128-ECB with PKCS#7 into a new buffer (release with Free).
i32 encrpt_lan_msg(const u8 *text, i32 len, u8 **out, u32 *out_len, const u8 *key);
// AES-128-ECB of whole blocks into a new NUL-terminated buffer of len bytes.
i32 decrpt_lan_msg(const u8 *cipher, i32 len, u8 **out, i32 *out_len, const u8 *key);
// Decrypts and cuts the text behind its last "}"; -1 when there is none.
i32 __lan_parse_data(const u8 *cipher, i32 len, const u8 *key, char **out);
void make_key2_encode(void);
void make_key3_encode(void);
// The decryption step before a command: 0 with the JSON text (7 and 13:
// no text), else the error after the "parse data error" reply.
i32 __lan_encryption_pre_handle(i32 socket, u32 fr_num, u32 fr_type, const u8 *data, u32 len, char **out);
