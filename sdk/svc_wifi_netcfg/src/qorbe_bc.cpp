// The step-coded broadcast decoder: AirKiss's mechanics with a stepped
// header, a self-checking magic field, a separate payload CRC and a payload
// that also carries the pairing token.
#include <string.h>

#include "bc_common.h"
#include "mem_pool.h"
#include "netcfg_decoders.h"

namespace
{

using namespace vexo::netcfg::bc;

constexpr Steps kHeaderSteps{2, 5, 9};
constexpr u8 kStateFields = 1;
constexpr u8 kStateDone = 3;
// 29 four-byte sequences; the masks are 32 bits wide.
constexpr u32 kSequences = 29;
// 116 bytes, the size of the payload buffer; parse_magic refuses a larger total.
constexpr u8 kMaxTotal = kSequences * 4;
constexpr u8 kMaxPassword = 64;
constexpr u8 kMaxToken = 16;
constexpr u8 kMaxSsid = 32;

// kCopies means that copies are held but no two agree yet, kAgreed that two are equal, and
// kVerified that the payload matched. After three different copies the state stays kCopies with a
// count of 0.
enum CrcState : u8 { kNoCopy = 0, kCopies = 1, kAgreed = 2, kVerified = 3 };

// The windows are kept per direction, since frames to and from the access point have their own
// lengths and would break up each other's runs. What they yield goes into the shared QrbBc record.
struct Direction {
    Head head;
    Window<u8, 4> magic;
    Window<u8, 6> crc;
    Window<u16, 6> data;
};

// Both directions, and the MIMO entry point, fill this one record. Its magic field gives the
// total, and from that the number of sequences; data sequences set bits in recv_mask until it
// equals finish_mask; the payload is then split into cred and compared with the collected CRC
// copies.
struct QrbBc {
    Mimo mimo;
    netcfg_lock_chan_cb lock_cb;
    netcfg_finish_cb finish_cb;
    u32 finished;
    u32 type;
    Direction dirs[2];
    u32 magic_done;
    u8 total;
    u8 total_crc;
    u8 need_seq;
    u32 finish_mask;
    u32 recv_mask;
    u32 data_done;
    u8 crc_copies[3];
    u8 crc_count;
    u8 crc;
    u8 crc_state;
    u8 data[kSequences * 4];
    netcfg_cred_s cred;
};

QrbBc *s_qrb_bc = nullptr;

// total and check of a magic field; whether the check is the total's CRC-8.
bool magic_checks(const u8 *w, u8 *total)
{
    *total = nibbles(w[0], w[1]);
    return nibbles(w[2], w[3]) == crc8(total, 1);
}

// Returns 0 just once, for the value that completes a good field; after that magic_done turns it
// off for both directions.
i32 parse_magic(QrbBc &d, Direction &dir, u16 v)
{
    if (d.magic_done != 0 || v < 0x10 || v > 0x4F) {
        return kUnused;
    }
    if (!dir.magic.push(static_cast<u8>(v))) {
        return kUnused;
    }
    const u8 *w = dir.magic.w;
    PR_DEBUG("mgk data:%04x %04x %04x %04x", w[0], w[1], w[2], w[3]);
    // The window is kept here, as the run may merely be out of step. A run in the right order that
    // fails its check is emptied below, so the next attempt starts with fresh values.
    if (!high_nibbles(w, 4, 1)) {
        return kUnused;
    }
    u8 total = 0;
    // A total beyond the payload buffer cannot be collected: its sequence
    // count would not even fit the masks.
    if (!magic_checks(w, &total) || total > kMaxTotal) {
        dir.magic.fill = 0;
        return kUnused;
    }
    d.total = total;
    d.total_crc = nibbles(w[2], w[3]);
    // Rounds up: a total of 30 needs 8 sequences, which gives the mask 0xFF. The largest total,
    // 116, needs 29, so the shift stays below 32.
    d.need_seq = static_cast<u8>(total / 4 + (total % 4 != 0 ? 1 : 0));
    d.finish_mask = (1u << d.need_seq) - 1;
    PR_DEBUG("t_len check ok.Need Seq:%d Flag:%x", d.need_seq, d.finish_mask);
    dir.magic.fill = 0;
    d.magic_done = 1;
    return 0;
}

// Takes a six-value field that repeats the magic field and adds the payload's CRC. The CRC has no
// check of its own, so copies are gathered until two agree.
i32 parse_crc(QrbBc &d, Direction &dir, u16 v)
{
    // Once verified there is nothing left to learn, and three held copies
    // fill the record.
    if (d.crc_state == kAgreed || d.crc_state == kVerified) {
        return 0;
    }
    if (v < 0x10 || v > 0x6F) {
        return kUnused;
    }
    if (!dir.crc.push(static_cast<u8>(v))) {
        return kUnused;
    }
    const u8 *w = dir.crc.w;
    if (!high_nibbles(w, 4, 1)) {
        return kUnused;
    }
    u8 total = 0;
    if (!magic_checks(w, &total) || (w[4] >> 4) != 5 || (w[5] >> 4) != 6) {
        dir.crc.fill = 0;
        return kUnused;
    }
    // The index stays within 0 to 2: a third copy either brings agreement, after which this point
    // is not reached, or sets the count back to 0.
    d.crc_copies[d.crc_count++] = nibbles(w[4], w[5]);
    dir.crc.fill = 0;
    PR_DEBUG("crc_da:%02x %02x %02x %02x %02x %02x", w[0], w[1], w[2], w[3], w[4], w[5]);
    d.crc_state = kCopies;
    if (d.crc_count == 1) {
        return 0;
    }
    if (d.crc_count == 2) {
        // Two different copies leave the choice to the third.
        if (d.crc_copies[0] == d.crc_copies[1]) {
            d.crc = d.crc_copies[0];
            d.crc_state = kAgreed;
        }
        return 0;
    }
    // The first two are known to differ here, so the third decides: after 3A, 7C, 3A the CRC is
    // 3A.
    if (d.crc_copies[0] == d.crc_copies[2] || d.crc_copies[1] == d.crc_copies[2]) {
        d.crc = d.crc_copies[2];
        d.crc_state = kAgreed;
        PR_DEBUG("qrb_bc->crc:%02x", d.crc);
        return 0;
    }
    d.crc_count = 0;
    PR_DEBUG("qrb_bc->crc err: %02x %02x %02x", d.crc_copies[0], d.crc_copies[1], d.crc_copies[2]);
    return kCollecting;
}

// Reads the credentials out of the whole payload; false when a length is
// out of range (the payload is then collected again).
bool read_payload(QrbBc &d)
{
    // The payload is a password length, the password, a token length, the token, and then the
    // SSID, which has no length of its own.
    const u8 pwd_len = d.data[0];
    PR_DEBUG("Parse Passwd Len:%d", pwd_len);
    if (pwd_len > kMaxPassword) {
        return false;
    }
    // With the password held to 64 bytes, this reads at most index 65 of the 116-byte buffer.
    const u8 tok_len = d.data[1 + pwd_len];
    PR_DEBUG("Parse Token Len:%d", tok_len);
    if (tok_len > kMaxToken) {
        return false;
    }
    // What is left after the two length bytes and the fields: total 30 with an 8-byte password and
    // an 8-byte token leaves 12. Lengths that exceed the total wrap to a large value, such as 10 -
    // 8 - 8 - 2 giving 248, and fail the limit below.
    const u8 ssid_len = static_cast<u8>(d.total - pwd_len - tok_len - 2);
    PR_DEBUG("Parse SSID Len:%d", ssid_len);
    if (ssid_len > kMaxSsid) {
        return false;
    }
    memset(d.cred.passwd, 0, sizeof(d.cred.passwd));
    memcpy(d.cred.passwd, d.data + 1, pwd_len);
    d.cred.passwd_len = pwd_len;
    memset(d.cred.token, 0, sizeof(d.cred.token));
    memcpy(d.cred.token, d.data + 2 + pwd_len, tok_len);
    d.cred.token_len = tok_len;
    memset(d.cred.ssid, 0, sizeof(d.cred.ssid));
    memcpy(d.cred.ssid, d.data + 2 + pwd_len + tok_len, ssid_len);
    d.cred.ssid_len = ssid_len;
    PR_DEBUG("Parse SSID:%s", d.cred.ssid);
    return true;
}

// A sequence is six values: check, index, then four payload bytes. The first two lie in 0x80 to
// 0xFF and the bytes in 0x100 to 0x1FF, which shows where a sequence begins.
i32 parse_data(QrbBc &d, Direction &dir, u8 direction, u16 v)
{
    if (v < 0x80 || v > 0x1FF) {
        return kUnused;
    }
    // Reports success again, so that parse_fields goes on to check_payload when a CRC copy came
    // after the data.
    if (d.data_done != 0) {
        return 0;
    }
    if (!dir.data.push(v)) {
        return kUnused;
    }
    const u16 *w = dir.data.w;
    if (w[0] < 0x80 || w[0] > 0xFF || w[1] < 0x80 || w[1] > 0xFF) {
        return kUnused;
    }
    for (int k = 2; k < 6; ++k) {
        if (w[k] < 0x100 || w[k] > 0x1FF) {
            return kUnused;
        }
    }
    // Seven bits can name 128 sequences; those past 28 would lie outside both the buffer and the
    // masks.
    const u8 index = w[1] & 0x7F;
    if (index >= kSequences) {
        dir.data.fill = 0;
        return kUnused;
    }
    if ((d.recv_mask & (1u << index)) == 0) {
        // The casts drop the 0x100 marker: 0x161 carries the byte 0x61.
        const u8 bytes[5] = {index, static_cast<u8>(w[2]), static_cast<u8>(w[3]), static_cast<u8>(w[4]),
                             static_cast<u8>(w[5])};
        // Only seven bits are compared, because the top bit of the check value is its marker. The
        // index is part of the sum, so a sequence with a damaged index fails too.
        if ((crc8(bytes, 5) & 0x7F) != (w[0] & 0x7F)) {
            dir.data.fill = 0;
            return kUnused;
        }
        memcpy(d.data + 4 * index, bytes + 1, 4);
        d.recv_mask |= 1u << index;
        dir.data.fill = 0;
        PR_DEBUG("from:%d index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x\n", direction, index, d.finish_mask,
                 d.recv_mask);
    }
    // Sequences can come before the magic field, when finish_mask is still 0. Once it is known, a
    // bit beyond it makes recv_mask the larger number, as 0x101 against 0xFF, and collecting
    // starts again.
    if (d.finish_mask != 0 && d.recv_mask > d.finish_mask) {
        d.recv_mask = 0;
    }
    if (d.recv_mask != d.finish_mask || d.recv_mask == 0) {
        return kCollecting;
    }
    PR_DEBUG("ALL Rev Finish");
    // Taken back below if the lengths are out of range; the magic field is kept, so just the
    // sequences are gathered anew.
    d.data_done = 1;
    if (!read_payload(d)) {
        d.recv_mask = 0;
        d.data_done = 0;
        return kUnused;
    }
    return 0;
}

i32 check_payload(QrbBc &d)
{
    if (d.data_done == 0) {
        return kCollecting;
    }
    // Covers the total alone, not the unused tail of the last sequence.
    const u8 crc = crc8(d.data, d.total);
    switch (d.crc_state) {
        case kAgreed:
            if (crc == d.crc) {
                PR_DEBUG("data crc is success, crc_cnt:%d", d.crc_count);
                d.crc_state = kVerified;
                return 0;
            }
            PR_DEBUG("data crc is failed %02X %02X", crc, d.crc);
            // Payload and CRC copies are dropped together, since a mismatch does not tell which of
            // them was wrong.
            d.recv_mask = 0;
            d.crc_count = 0;
            d.crc_state = kNoCopy;
            d.data_done = 0;
            return kUnused;
        case kCopies:
            // The count can be 0 in this state, after three different copies. crc_copies[0] is
            // then stale and must not be compared.
            if (d.crc_count != 0) {
                PR_DEBUG("total_len: %02X ", d.total);
                if (crc == d.crc_copies[0]) {
                    PR_DEBUG("data crc is success, crc_cnt:%d", d.crc_count);
                    d.crc_state = kVerified;
                    return 0;
                }
            }
            return kCollecting;
        default:
            return 0;
    }
}

// The CRC parser comes first because its field opens with the same values as the magic field.
// Called second, it would miss the value that completes the magic field, as this method returns
// there.
i32 parse_fields(QrbBc &d, Direction &dir, u8 direction, u16 v)
{
    (void)parse_crc(d, dir, v);
    if (parse_magic(d, dir, v) == 0) {
        return kCollecting;
    }
    i32 rc = parse_data(d, dir, direction, v);
    if (rc == 0) {
        rc = check_payload(d);
        if (rc == 0) {
            dir.head.state = kStateDone;
        }
    }
    return rc;
}

// Both directions can end up here; the shared finished flag holds the callback to one call per
// qrb_bc_init. entry appears only in the log.
i32 finish(QrbBc &d, const char *entry)
{
    if (d.finish_cb != nullptr && d.finished == 0) {
        d.finished = 1;
        PR_DEBUG("<%s> start mode:%d", entry, d.type);
        d.finish_cb(&d.cred, d.type);
    }
    return 0;
}

}  // namespace

extern "C" {

// A repeated call keeps the allocation and clears the rest, including half-filled windows of both
// directions.
VEXO_API i32 qrb_bc_init(netcfg_lock_chan_cb lock_cb, netcfg_finish_cb finish_cb, u32 type)
{
    if (lock_cb == nullptr || finish_cb == nullptr) {
        return kBadArg;
    }
    if (s_qrb_bc == nullptr) {
        s_qrb_bc = static_cast<QrbBc *>(Malloc(sizeof(QrbBc)));
        if (s_qrb_bc == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
    }
    memset(s_qrb_bc, 0, sizeof(QrbBc));
    s_qrb_bc->lock_cb = lock_cb;
    s_qrb_bc->finish_cb = finish_cb;
    s_qrb_bc->type = type;
    return 0;
}

VEXO_API i32 qrb_bc_parse(const u8 *src, const u8 *bssid, u16 length, u8 channel, u8 direction)
{
    QrbBc *d = s_qrb_bc;
    if (d == nullptr || !channel_ok(channel) || direction > 1) {
        return kBadArg;
    }
    Direction &dir = d->dirs[direction];
    // run_direction gets the header search, the field parser and the finish as lambdas and works
    // on this direction's Head. The field values are frame lengths less base[0]; a frame shorter
    // than that wraps, 20 - 60 giving 65496, and the parsers' range checks refuse it.
    return run_direction(
        dir.head, kStateFields, kStateDone,
        [&] {
            return detect_header(dir.head, direction, length, kHeaderSteps, [&] {
                PR_DEBUG("Capture Success. Curr best channel:%d, Lock it.", channel);
                d->lock_cb(NETCFG_DECODER_STEP_CODED, src, bssid, channel);
            });
        },
        [&] { return parse_fields(*d, dir, direction, static_cast<u16>(length - dir.head.base[0])); },
        [&] { return finish(*d, "__qrb_bc_parse"); });
}

// Uses direction 0 of the record that qrb_bc_parse also uses.
VEXO_API i32 mimo_qrb_bc_parse(s8 rssi, u32 type, u8 unused, u16 length, u8 channel)
{
    (void)unused;
    QrbBc *d = s_qrb_bc;
    if (d == nullptr || !channel_ok(channel)) {
        return kBadArg;
    }
    Direction &dir = d->dirs[0];
    return run_direction(
        dir.head, kStateFields, kStateDone,
        [&] {
            return detect_mimo_header(d->mimo, dir.head, rssi, type, length, channel, kHeaderSteps, [&] {
                PR_DEBUG("Capture Success. Curr best channel:%d, lock it.", channel);
                // These records carry no addresses, so the lock callback has to accept null for
                // both.
                d->lock_cb(NETCFG_DECODER_STEP_CODED, nullptr, nullptr, channel);
            });
        },
        [&] {
            return mimo_admits(d->mimo, rssi, type)
                       ? parse_fields(*d, dir, 0, static_cast<u16>(length - dir.head.base[0]))
                       : kUnused;
        },
        [&] { return finish(*d, "__mimo_qrb_bc_parse"); });
}

VEXO_API void qrb_bc_uninit(void)
{
    QrbBc *d = s_qrb_bc;
    // Cleared before the wipe, so a later parse call finds no record and returns kBadArg.
    s_qrb_bc = nullptr;
    if (d != nullptr) {
        // The record held the password and the token.
        memset(d, 0, sizeof(*d));
        Free(d);
    }
}

}  // extern "C"
