// The multicast credential decoder: each captured frame's destination
// 01:00:5E:b1:b2:b3 carries one packet of the "VXST01" format, three head
// packets, then SSID, password and token sections of numbered parts.
#include <string.h>

#include <array>

#include "ez_mc_format.h"
#include "mem_pool.h"
#include "netcfg_decoders.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_crc.h"

namespace
{

using namespace vexo::netcfg::mc;

constexpr i32 kBadArg = -2;
constexpr i32 kNotUsed = -1;
// Returned while head packets are being gathered. In the section state, ez_mc_parse reports
// unfinished work as kNotUsed instead.
constexpr i32 kCollecting = -2816;
constexpr u8 kChannels = 14;

enum State : u8 { kCollectHead = 0, kSections = 1, kComplete = 2 };

// Bit n of parts is set once part n has arrived. Part 0 carries the length, parts 1 and 2 the two
// halves of the CRC, and parts from 3 on two data bytes each.
struct Section {
    u8 code;
    u8 len;  // received length + 4; 0 before its length packet
    u32 crc;
    u32 parts;
};

// Sections in record order: SSID, password, token.
enum { kSsid = 0, kPassword = 1, kToken = 2 };

// One record runs through three states: collect_head gathers the head packets and picks the
// channel, collect_section fills cred part by part, and the next frame after completion hands cred
// to finish_cb. A zeroed record with its section codes set is the start state, so ez_mc_init is
// both the first start and the restart.
struct EzMc {
    u8 state;
    u8 head_flags;
    Section sections[3];
    u32 locked;
    // Head and section frames seen per channel; index c stands for channel c + 1.
    u16 chan_frames[kChannels];
    u8 bssid_ring[4][6];
    u8 ring_pos;
    u8 ring_fill;
    netcfg_lock_chan_cb lock_cb;
    netcfg_finish_cb finish_cb;
    u32 finished;
    netcfg_cred_s cred;
    u32 type;
};

// Entry n: the parts mask once part indexes 0..n have arrived.
constexpr auto kCodeCheckState = [] {
    std::array<u32, 32> t{};
    for (u32 n = 0; n < 32; ++n) {
        // Shifting a 32-bit one by 32 is undefined, so the full mask is written out. Entry 6, for
        // example, is 0x7F: parts 0 to 6.
        t[n] = n == 31 ? 0xFFFFFFFFu : (1u << (n + 1)) - 1;
    }
    return t;
}();

EzMc *ez_mc = nullptr;

// The buffer in the credentials that a section's data bytes go to, and how
// many bytes it holds. The password buffer first receives the ciphertext.
u8 *section_buffer(EzMc &d, int which, u32 *cap)
{
    switch (which) {
        case kSsid:
            *cap = kMaxSsid;
            return reinterpret_cast<u8 *>(d.cred.ssid);
        case kPassword:
            *cap = kMaxCipher;
            return reinterpret_cast<u8 *>(d.cred.passwd);
        default:
            *cap = kMaxToken;
            return reinterpret_cast<u8 *>(d.cred.token);
    }
}

void offer_bssid(EzMc &d, const u8 *src, const u8 *bssid, u8 channel);

// Picks the channel that has carried the most frames of this format rather than the one of the
// current frame, because a strong sender is also heard on neighbouring channels. A tie goes to the
// lower channel. With 3 frames on channel 1 and 7 on channel 6, best is 5 and channel 6 is chosen.
void lock_channel(EzMc &d, const u8 *src, const u8 *bssid, u8 channel)
{
    if (d.locked != 0) {
        return;
    }
    u8 best = 0;
    for (u8 c = 1; c < kChannels; ++c) {
        if (d.chan_frames[c] > d.chan_frames[best]) {
            best = c;
        }
    }
    const u8 chosen = d.chan_frames[best] == 0 ? channel : static_cast<u8>(best + 1);
    PR_DEBUG("EZ Lock Chan %d %d", channel, chosen);
    // Set before the callback, so that the second way to a lock, from a full ring or from a
    // complete head, finds it done and returns.
    d.locked = 1;
    d.lock_cb(NETCFG_DECODER_MULTICAST, src, bssid, chosen);
}

// Locks early, before the head is complete, once the last four counted frames share one BSSID.
// Frames are ignored here until one head packet has matched in full, so stray traffic with a
// similar first byte cannot fill the ring.
void offer_bssid(EzMc &d, const u8 *src, const u8 *bssid, u8 channel)
{
    if (d.locked != 0 || d.head_flags == 0) {
        return;
    }
    memcpy(d.bssid_ring[d.ring_pos], bssid, 6);
    d.ring_pos = static_cast<u8>((d.ring_pos + 1) & 3);
    if (d.ring_fill < 4) {
        ++d.ring_fill;
    }
    if (d.ring_fill == 4 && memcmp(d.bssid_ring[0], d.bssid_ring[1], 6) == 0 &&
        memcmp(d.bssid_ring[1], d.bssid_ring[2], 6) == 0 && memcmp(d.bssid_ring[2], d.bssid_ring[3], 6) == 0) {
        lock_channel(d, src, bssid, channel);
    }
}

i32 collect_head(EzMc &d, const u8 *pkt, const u8 *src, const u8 *bssid, u8 channel)
{
    const u8 b1 = pkt[0];
    if (b1 >= kHeadBase && b1 <= kHeadBase + 2) {
        // 0x78, 0x79 and 0x7A give 0, 1 and 2. For 1, the packet must carry 'T' and then 'S',
        // since the two characters travel in swapped order.
        const u8 s = b1 & 3;
        ++d.chan_frames[channel - 1];
        offer_bssid(d, src, bssid, channel);
        if ((d.head_flags & (1u << s)) == 0 && pkt[1] == kHead[2 * s + 1] && pkt[2] == kHead[2 * s]) {
            d.head_flags = static_cast<u8>(d.head_flags | 1u << s);
            PR_DEBUG("EZ Header Find. Seq:%02x flag:%02x", s, d.head_flags);
            // Three bits, one for each head packet, in whatever order they came. lock_channel does
            // nothing here if the ring has already locked.
            if (d.head_flags == 7) {
                PR_DEBUG("EZ Header Complete. Lock Chan:%d", channel);
                lock_channel(d, src, bssid, channel);
                return 0;
            }
        }
        return kCollecting;
    }
    // A section packet also votes for its channel once a head packet is known, as the sender may
    // already be past the head. Types 0 to 2 lie below 0x60; part index 31 is left out.
    if (d.head_flags != 0 && d.locked == 0 && b1 < 0x60 && (b1 & 0x1F) != 0x1F) {
        PR_DEBUG("EZ Pattern. Match");
        ++d.chan_frames[channel - 1];
        offer_bssid(d, src, bssid, channel);
    }
    return kCollecting;
}

bool section_complete(const Section &s)
{
    // The index of the last part a section needs. A length of 7 is stored as 11 and gives 6: parts
    // 0 to 2, then four data parts, the last one half used. An empty section is stored as 4 and
    // gives 2; the longest, 58, gives 31.
    const u32 n = (s.len + 1u) >> 1;
    return s.len != 0 && n < kCodeCheckState.size() && s.parts == kCodeCheckState[n];
}

// Decrypts the received password in place of its ciphertext; 0, or the
// decryption's failure.
i32 open_password(EzMc &d, u32 len, bool *crc_ok)
{
    // An empty password has no ciphertext to decrypt, and its CRC is not compared.
    if (len == 0) {
        PR_DEBUG("Password Len 0");
        memset(d.cred.passwd, 0, sizeof(d.cred.passwd));
        d.cred.passwd_len = 0;
        *crc_ok = true;
        return 0;
    }
    u8 key[16];
    multicast_key(key);
    u8 iv[16] = {};
    u8 *plain = nullptr;
    u32 plain_len = 0;
    const i32 rc =
        aes128_cbc_decode(reinterpret_cast<const u8 *>(d.cred.passwd), static_cast<i32>(len), key, iv, &plain,
                          &plain_len);
    // Wiped before the result is looked at, so both outcomes pass through it.
    memset(key, 0, sizeof(key));
    if (rc != 0) {
        PR_DEBUG("EZ Passwd AES Fail");
        return rc;
    }
    // The CRC covers the text up to the first zero byte, not the padding behind it.
    const size_t text_len = strnlen(reinterpret_cast<const char *>(plain), plain_len);
    *crc_ok = hash_crc32i_total(plain, static_cast<u32>(text_len)) == d.sections[kPassword].crc;
    // On a mismatch the ciphertext stays in passwd, so a later packet can run the decryption
    // again. Overwriting it earlier would make that impossible.
    if (*crc_ok) {
        memset(d.cred.passwd, 0, sizeof(d.cred.passwd));
        memcpy(d.cred.passwd, plain, text_len);
        d.cred.passwd_len = static_cast<u8>(text_len);
    }
    memset(plain, 0, plain_len);
    aes_free_data(plain);
    return 0;
}

// 0 when the credentials are complete, -1 while not, or a decryption error.
i32 collect_section(EzMc &d, const u8 *pkt)
{
    const u8 b1 = pkt[0];
    const u8 type_bits = b1 & 0x60;
    // Type 3 belongs to no section; head packets, which start at 0x78, fall in here while the
    // sender repeats them.
    if (type_bits == 0x60) {
        return kNotUsed;
    }
    int which = 0;
    // Ends within the array because the codes set by ez_mc_init are 0x00, 0x20 and 0x40, the three
    // values left after the check above.
    while (d.sections[which].code != type_bits) {
        ++which;
    }
    Section &s = d.sections[which];
    const u32 part = b1 & 0x1F;
    u32 cap = 0;
    u8 *buf = section_buffer(d, which, &cap);
    if (part == 0) {
        // A length beyond the section's buffer (or the 58 bytes the part
        // indexes can carry) is no length of this format.
        if (pkt[1] > cap || pkt[1] > kMaxSectionBytes) {
            return kNotUsed;
        }
        // The 4 stands for the CRC bytes and also keeps an empty section's len from being 0, which
        // means that no length has come.
        s.len = static_cast<u8>(pkt[1] + 4);
    } else if (part == 1) {
        s.crc |= static_cast<u32>(pkt[2]) | static_cast<u32>(pkt[1]) << 8;
    } else if (part == 2) {
        s.crc |= static_cast<u32>(pkt[2]) << 16 | static_cast<u32>(pkt[1]) << 24;
    } else {
        // Part 3 fills bytes 0 and 1, part 10 bytes 14 and 15. For the 16-byte token, part 11
        // would start at 16 and is refused.
        const u32 at = 2 * (part - 3);
        if (at + 1 >= cap) {
            return kNotUsed;
        }
        buf[at] = pkt[2];
        buf[at + 1] = pkt[1];
    }
    s.parts |= 1u << part;
    // Runs after each accepted part, so the sections may arrive in mixed order.
    for (const Section &each : d.sections) {
        if (!section_complete(each)) {
            return kNotUsed;
        }
    }
    const u8 ssid_len = static_cast<u8>(d.sections[kSsid].len - 4);
    const u8 token_len = static_cast<u8>(d.sections[kToken].len - 4);
    const u32 pwd_len = static_cast<u32>(d.sections[kPassword].len - 4);
    d.cred.ssid_len = ssid_len;
    d.cred.token_len = token_len;
    // The two plain sections are checked before the password is decrypted.
    if (hash_crc32i_total(d.cred.ssid, ssid_len) != d.sections[kSsid].crc ||
        hash_crc32i_total(d.cred.token, token_len) != d.sections[kToken].crc) {
        return kNotUsed;
    }
    // Holds the ciphertext's length until open_password puts the text's length in its place.
    d.cred.passwd_len = static_cast<u8>(pwd_len);
    bool crc_ok = false;
    const i32 rc = open_password(d, pwd_len, &crc_ok);
    if (rc != 0) {
        return rc;
    }
    return crc_ok ? 0 : kNotUsed;
}

}  // namespace

extern "C" {

// Calling it again reuses the allocation and drops whatever had been collected, which is how a
// retry starts the decoder over.
VEXO_API i32 ez_mc_init(netcfg_lock_chan_cb lock_cb, netcfg_finish_cb finish_cb, u32 type)
{
    if (lock_cb == nullptr || finish_cb == nullptr) {
        return kBadArg;
    }
    if (ez_mc == nullptr) {
        ez_mc = static_cast<EzMc *>(Malloc(sizeof(EzMc)));
        if (ez_mc == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
    }
    memset(ez_mc, 0, sizeof(EzMc));
    ez_mc->sections[kSsid].code = kSectionSsid << 5;
    ez_mc->sections[kPassword].code = kSectionPassword << 5;
    ez_mc->sections[kToken].code = kSectionToken << 5;
    ez_mc->lock_cb = lock_cb;
    ez_mc->finish_cb = finish_cb;
    ez_mc->type = type;
    return 0;
}

// The channel must be 1 to 14, since it indexes chan_frames. A return of 0 marks the end of the
// head, the end of the sections, or a frame after completion, so it does not by itself mean that
// credentials were delivered.
VEXO_API i32 ez_mc_parse(const u8 *dst, const u8 *src, const u8 *bssid, u16 length, u8 channel)
{
    (void)length;
    EzMc *d = ez_mc;
    if (d == nullptr || dst == nullptr || src == nullptr || bssid == nullptr || channel == 0 ||
        channel > kChannels) {
        return kBadArg;
    }
    const u8 *pkt = dst + 3;
    switch (d->state) {
        case kCollectHead: {
            const i32 rc = collect_head(*d, pkt, src, bssid, channel);
            if (rc == 0) {
                d->state = kSections;
            }
            return rc;
        }
        case kSections: {
            const i32 rc = collect_section(*d, pkt);
            if (rc == 0) {
                d->state = kComplete;
            }
            // A decryption error is folded into kNotUsed; the state stays kSections and collecting
            // goes on.
            return rc == 0 ? 0 : kNotUsed;
        }
        case kComplete:
            if (d->finish_cb != nullptr && d->finished == 0) {
                // Set first, so the callback runs once per ez_mc_init. It receives a pointer into
                // this record, which ez_mc_uninit wipes and frees.
                d->finished = 1;
                PR_DEBUG("start mode:%d", d->type);
                d->finish_cb(&d->cred, d->type);
            }
            return 0;
        default:
            return kNotUsed;
    }
}

VEXO_API void ez_mc_uninit(void)
{
    EzMc *d = ez_mc;
    // Cleared before the wipe, so a later ez_mc_parse returns kBadArg.
    ez_mc = nullptr;
    if (d != nullptr) {
        // The record held the password and the token.
        memset(d, 0, sizeof(*d));
        Free(d);
    }
}

}  // extern "C"
