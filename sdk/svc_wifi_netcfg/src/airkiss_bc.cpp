// The AirKiss broadcast decoder: a phone on the home network sends
// broadcasts whose lengths carry the password, a random byte and the SSID;
// the gateway, not yet associated, sees only their lengths.
#include <string.h>

#include <atomic>

#include "bc_common.h"
#include "mem_pool.h"
#include "netcfg_decoders.h"

namespace
{

using namespace vexo::netcfg::bc;

// Four consecutive lengths make a header: 37, 38, 39, 40 match with x = 37 and teach base 36, so
// the code values start at 1.
constexpr Steps kHeaderSteps{1, 2, 3};
constexpr u8 kStateFields = 1;
constexpr u8 kStateDone = 4;
// The payload holds 25 four-byte sequences: 98 bytes at most.
constexpr u32 kSequences = 25;
// (98 + 3) >> 2 is 25, so an accepted total keeps the sequence masks within 32 bits and the
// payload within data.
constexpr u8 kMaxTotal = 98;
constexpr u8 kMaxPassword = 64;
constexpr u8 kMaxSsid = 32;

// The base and the sliding windows are kept per direction, because to-DS and from-DS frames may
// add different lengths. Completed fields go into the shared AkBc, so both directions fill one
// payload.
struct Direction {
    Head head;
    Window<u8, 4> magic;
    Window<u8, 4> prefix;
    Window<u16, 6> data;
};

struct MagicField {
    u8 total;
    u8 ssid_crc;
};

struct AkBc {
    Mimo mimo;
    netcfg_lock_chan_cb lock_cb;
    netcfg_finish_cb finish_cb;
    u32 finished;
    Direction dirs[2];
    u32 magic_done;
    MagicField magic[2];
    u8 magic_count;
    u32 prefix_done;
    u8 pwd_len;
    u8 pwd_crc;
    u8 random;
    u8 last_seq;
    u32 finish_mask;
    // Bit i stands for sequence i; the payload is complete when this equals finish_mask.
    u32 recv_mask;
    u8 data[kSequences * 4];
    netcfg_cred_s cred;
};

AkBc *s_ak_bc = nullptr;
// The random byte, or -1 without a record: the gateway core reads it from
// another thread than the sniffer's. A delivered payload's byte outlives the
// record: pairing stops (and frees the decoder) as soon as the credentials
// are delivered, and the gateway binds the token, which sends the byte back
// to the phone, only once it has joined the network.
std::atomic<i32> s_random{-1};
// Lets ak_bc_uninit tell a decoded random byte from the initial 0. A plain bool is enough as long
// as init, parse and uninit stay serialised.
bool s_assembled = false;

// Looks for four values with high nibbles 0 to 3; their low nibbles form two bytes. 0x01, 0x1C,
// 0x2A, 0x35 give total 0x1C (28) and ssid_crc 0xA5. Two equal readings are needed before the
// total is used.
i32 parse_magic(AkBc &d, Direction &dir, u16 v)
{
    if (d.magic_done != 0 || ((v >> 4) & 0x1F) >= 4) {
        return kCollecting;
    }
    if (!dir.magic.push(static_cast<u8>(v))) {
        return kCollecting;
    }
    u8 w[4];
    memcpy(w, dir.magic.w, sizeof(w));
    if (!high_nibbles(w, 4, 0)) {
        return kCollecting;
    }
    PR_DEBUG("mgk_parse Temp Buf :%02x %02x %02x %02x", w[0], w[1], w[2], w[3]);
    // A high nibble of 8 would mean a total of at least 128, over the limit, so it is read as 0:
    // 0x08, 0x1C give 12.
    if (w[0] == 0x08) {
        w[0] = 0x00;
    }
    MagicField &m = d.magic[d.magic_count];
    m.total = nibbles(w[0], w[1]);
    m.ssid_crc = nibbles(w[2], w[3]);
    dir.magic.fill = 0;
    if (m.total > kMaxTotal) {
        return kCollecting;
    }
    if (++d.magic_count < 2) {
        return kCollecting;
    }
    if (d.magic[0].total != d.magic[1].total || d.magic[0].ssid_crc != d.magic[1].ssid_crc) {
        d.magic_count = 0;
        return kCollecting;
    }
    // Rounds up to whole sequences: total 30 gives n = 8, mask 0xFF and last_seq 7. Setting
    // magic_done also stops further writes through magic_count, which now stands past the array.
    const u32 n = (d.magic[0].total + 3u) >> 2;
    d.finish_mask = (1u << n) - 1;
    d.last_seq = static_cast<u8>(n - 1);
    d.magic_done = 1;
    PR_DEBUG("Rev mgk Success,totalLen %02x, finish_flag:%x need_seq:%d", d.magic[0].total, d.finish_mask, n);
    return 0;
}

// Same scheme with high nibbles 4 to 7: a 10-character password starts 0x40, 0x5A. One reading is
// enough here, since the second byte is the CRC of the length.
i32 parse_prefix(AkBc &d, Direction &dir, u16 v)
{
    const u32 kind = (v >> 4) & 0x1F;
    if (d.prefix_done != 0 || kind < 4 || kind > 7) {
        return kUnused;
    }
    if (!dir.prefix.push(static_cast<u8>(v))) {
        return kUnused;
    }
    const u8(&w)[4] = dir.prefix.w;
    if (!high_nibbles(w, 4, 4)) {
        return kUnused;
    }
    const u8 len = nibbles(w[0], w[1]);
    const u8 crc = nibbles(w[2], w[3]);
    if (len > kMaxPassword || crc != crc8(&len, 1)) {
        dir.prefix.fill = 0;
        return kUnused;
    }
    PR_DEBUG("mgk_prefix Temp Buf :%02x %02x %02x %02x", w[0], w[1], w[2], w[3]);
    d.pwd_len = len;
    d.pwd_crc = crc;
    dir.prefix.fill = 0;
    d.prefix_done = 1;
    PR_DEBUG("Rev mgk_prefix Success,p_len %02x, finish_flag:%x", d.pwd_len, d.finish_mask);
    return 0;
}

// Copies the payload into the credentials; false when its lengths cannot
// be an AirKiss payload (the announced total is then not trusted).
bool assemble(AkBc &d)
{
    const u8 total = d.magic[0].total;
    // Total 28 with a 10-byte password leaves the random byte at data[10] and a 17-byte SSID from
    // data[11]. The first test is needed because a negative SSID length would pass the second one.
    if (d.pwd_len + 1 > total || total - d.pwd_len - 1 > kMaxSsid) {
        return false;
    }
    memset(d.cred.passwd, 0, sizeof(d.cred.passwd));
    memcpy(d.cred.passwd, d.data, d.pwd_len);
    d.cred.passwd_len = d.pwd_len;
    d.random = d.data[d.pwd_len];
    s_random.store(d.random, std::memory_order_release);
    s_assembled = true;
    memset(d.cred.ssid, 0, sizeof(d.cred.ssid));
    d.cred.ssid_len = static_cast<u8>(total - d.pwd_len - 1);
    memcpy(d.cred.ssid, d.data + d.pwd_len + 1, d.cred.ssid_len);
    PR_DEBUG("Rev Data Success ssid:%s random:%d", d.cred.ssid, d.random);
    return true;
}

// A sequence is 0x80 + 7 CRC bits, 0x80 + index, then up to four values of 0x100 + byte. Sequences
// may arrive in any order, also before the other fields are known.
i32 parse_data(AkBc &d, Direction &dir, u16 v)
{
    if (v < 0x80 || v > 0x1FF) {
        return kUnused;
    }
    if (!dir.data.push(v)) {
        return kUnused;
    }
    const u16(&w)[6] = dir.data.w;
    if (w[0] < 0x80 || w[0] > 0xFF || w[1] < 0x80 || w[1] > 0xFF) {
        return kUnused;
    }
    const u8 index = w[1] & 0x7F;
    const u8 crc_part = w[0] & 0x7F;
    const u8 total = d.magic[0].total;
    // The last sequence may be short: total 30 leaves two bytes, so four values are checked. The
    // window must still hold six, and the two after them are ignored.
    const u32 frames = index == d.last_seq && total % 4 != 0 ? total % 4 + 2u : 6u;
    for (u32 k = 2; k < frames; ++k) {
        if (w[k] < 0x100 || w[k] > 0x1FF) {
            return kUnused;
        }
    }
    // The payload buffer ends at sequence 24: a later index is no sequence
    // of any payload this decoder accepts.
    if (index >= kSequences) {
        dir.data.fill = 0;
        return kUnused;
    }
    // A repeated sequence is not stored again but still reaches the completion test below. That is
    // how a payload completes when its lengths arrive after all of its data.
    if ((d.recv_mask & (1u << index)) == 0) {
        u8 bytes[5] = {index};
        for (u32 k = 2; k < frames; ++k) {
            bytes[k - 1] = static_cast<u8>(w[k]);
        }
        if ((crc8(bytes, static_cast<u16>(frames - 1)) & 0x7F) != crc_part) {
            dir.data.fill = 0;
            return kUnused;
        }
        PR_ERR("index:%d", index);
        // Clearing the window also wipes w, which refers to it; from here on only the copy in
        // bytes is usable.
        dir.data = Window<u16, 6>{};
        d.recv_mask |= 1u << index;
        PR_DEBUG("index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x\n", index, d.finish_mask, d.recv_mask);
        memcpy(d.data + 4 * index, bytes + 1, frames - 2);
    }
    if (d.recv_mask != d.finish_mask || d.prefix_done == 0 || d.magic_done == 0) {
        return kCollecting;
    }
    if (!assemble(d)) {
        PR_DEBUG("payload lengths do not fit: total %d password %d", total, d.pwd_len);
        d.recv_mask = 0;
        return kUnused;
    }
    return 0;
}

i32 parse_fields(AkBc &d, Direction &dir, u16 v)
{
    // A finished field is reported as still collecting, because 0 is kept for the whole payload
    // and moves this direction to delivery.
    if (parse_magic(d, dir, v) == 0 || parse_prefix(d, dir, v) == 0) {
        return kCollecting;
    }
    const i32 rc = parse_data(d, dir, v);
    if (rc == 0) {
        dir.head.state = kStateDone;
    }
    return rc;
}

i32 finish(AkBc &d)
{
    // Both directions can reach delivery, so finished limits it to one call. The credentials live
    // in the record: the pointer is good only until the next init or uninit. Nothing here touches
    // the record after the callback.
    if (d.finish_cb != nullptr && d.finished == 0) {
        d.finished = 1;
        d.finish_cb(&d.cred, NETCFG_AIRKISS_RESULT);
    }
    return 0;
}

void log_lock(u8 channel)
{
    PR_DEBUG("Capture Success. Curr best channel:%d ", channel);
    PR_DEBUG("Lock channel:%d", channel);
}

}  // namespace

extern "C" {

VEXO_API i32 ak_bc_init(netcfg_lock_chan_cb lock_cb, netcfg_finish_cb finish_cb, u32 type)
{
    (void)type;
    if (lock_cb == nullptr || finish_cb == nullptr) {
        return kBadArg;
    }
    if (s_ak_bc == nullptr) {
        s_ak_bc = static_cast<AkBc *>(Malloc(sizeof(AkBc)));
        if (s_ak_bc == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
    }
    memset(s_ak_bc, 0, sizeof(AkBc));
    s_ak_bc->lock_cb = lock_cb;
    s_ak_bc->finish_cb = finish_cb;
    // 0 means a record exists but no payload has been decoded yet, so a reader cannot take 0 as
    // proof of a received byte.
    s_random.store(0, std::memory_order_release);
    s_assembled = false;
    return 0;
}

VEXO_API i32 ak_bc_parse(const u8 *src, const u8 *bssid, u16 length, u8 channel, u8 direction)
{
    AkBc *d = s_ak_bc;
    if (d == nullptr || !channel_ok(channel) || direction > 1) {
        return kBadArg;
    }
    Direction &dir = d->dirs[direction];
    return run_direction(
        dir.head, kStateFields, kStateDone,
        [&] {
            // The lock callback runs at the first of two header captures, and again if they
            // disagree and detection restarts. It must not free or re-initialise the record, which
            // detection updates right after it.
            return detect_header(dir.head, direction, length, kHeaderSteps, [&] {
                log_lock(channel);
                d->lock_cb(NETCFG_DECODER_AIRKISS, src, bssid, channel);
            });
        },
        [&] { return parse_fields(*d, dir, static_cast<u16>(length - dir.head.base[0])); },
        [&] { return finish(*d); });
}

VEXO_API i32 mimo_ak_bc_parse(s8 rssi, u32 type, u8 unused, u16 length, u8 channel)
{
    (void)unused;
    AkBc *d = s_ak_bc;
    if (d == nullptr || !channel_ok(channel)) {
        return kBadArg;
    }
    // Undecoded frames carry no direction, so they share the to-DS record and its learned base.
    Direction &dir = d->dirs[0];
    return run_direction(
        dir.head, kStateFields, kStateDone,
        [&] {
            return detect_mimo_header(d->mimo, dir.head, rssi, type, length, channel, kHeaderSteps, [&] {
                log_lock(channel);
                d->lock_cb(NETCFG_DECODER_AIRKISS, nullptr, nullptr, channel);
            });
        },
        [&] {
            // Without addresses, the frame type and signal strength stand in for the sender: a
            // header averaging -50 admits -65 to -35 of the same type.
            return mimo_admits(d->mimo, rssi, type) ? parse_fields(*d, dir, static_cast<u16>(length - dir.head.base[0]))
                                                    : kUnused;
        },
        [&] { return finish(*d); });
}

VEXO_API i32 get_airkiss_random(void)
{
    return s_random.load(std::memory_order_acquire);
}

VEXO_API void ak_bc_uninit(void)
{
    AkBc *d = s_ak_bc;
    s_ak_bc = nullptr;
    if (!s_assembled) {
        s_random.store(-1, std::memory_order_release);
    }
    if (d != nullptr) {
        // The record held the password.
        memset(d, 0, sizeof(*d));
        Free(d);
    }
}

}  // extern "C"
