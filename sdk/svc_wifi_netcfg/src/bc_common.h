// What the two length-coded broadcast decoders share: each frame's length
// minus a base learned per direction is one code value; a header of four
// lengths in fixed steps teaches the base, sliding windows of recent values
// find the fields, and a platform's undecoded ("mimo") frames can stand in
// for the to-DS direction.
#pragma once

#include <string.h>

#include <array>

#include "uni_log.h"
#include "vexo_crc.h"
#include "vexo_types.h"

namespace vexo
{
namespace netcfg
{
namespace bc
{

constexpr i32 kBadArg = -2;
constexpr i32 kUnused = -1;
constexpr i32 kCollecting = -2816;
// A base is a length the phone's frames carry besides the code value.
constexpr u16 kMaxBase = 128;
constexpr u8 kMaxChannel = 14;

using Steps = std::array<u16, 3>;

struct HeadRing {
    u16 lens[4];
    u8 pos;
    u8 fill;
};

// Stores v; false while fewer than four values are held.
inline bool ring_push(HeadRing &r, u16 v)
{
    r.lens[r.pos] = v;
    r.pos = static_cast<u8>((r.pos + 1) & 3);
    if (r.fill < 3) {
        ++r.fill;
        return false;
    }
    return true;
}

// x when the ring, read cyclically from slot 0, 3, 2 or 1, holds x and then
// x plus each step; -1 otherwise.
inline i32 ring_match(const u16 (&lens)[4], const Steps &steps)
{
    for (const int start : {0, 3, 2, 1}) {
        const u16 x = lens[start];
        bool match = true;
        for (int k = 0; k < 3 && match; ++k) {
            match = lens[(start + 1 + k) & 3] == static_cast<u16>(x + steps[k]);
        }
        if (match) {
            return x;
        }
    }
    return -1;
}

// The last N values of one kind, oldest first.
template <typename T, size_t N>
struct Window {
    T w[N];
    u8 fill;

    // Shifts v in; false until N values are held.
    bool push(T v)
    {
        memmove(w, w + 1, sizeof(T) * (N - 1));
        w[N - 1] = v;
        if (fill < N - 1) {
            ++fill;
            return false;
        }
        return true;
    }
};

// How a direction learns its base.
struct Head {
    u8 state;
    HeadRing ring;
    u8 captures;
    u16 base[2];
};

inline void forget_ring(HeadRing &r)
{
    r = HeadRing{};
}

// Header detection of one direction on the raw length; 0 once two captures
// agree. on_first runs at the first capture (it locks the channel).
template <typename OnFirst>
i32 detect_header(Head &d, u8 direction, u16 length, const Steps &steps, OnFirst on_first)
{
    if (!ring_push(d.ring, length)) {
        return kUnused;
    }
    const i32 x = ring_match(d.ring.lens, steps);
    if (x < 0 || d.captures > 1) {
        return kUnused;
    }
    const u16 base = static_cast<u16>(x - 1);
    d.base[d.captures] = base;
    if (base < kMaxBase) {
        PR_DEBUG("from:%d Captrue hd %d %d %d %d BasicVal[%d]:%d", direction, d.ring.lens[0], d.ring.lens[1],
                 d.ring.lens[2], d.ring.lens[3], d.captures, base);
        forget_ring(d.ring);
        if (d.captures == 0) {
            on_first();
        }
        ++d.captures;
    }
    if (d.captures < 2) {
        return kCollecting;
    }
    if (d.base[0] != d.base[1]) {
        PR_DEBUG("from:%d Capture Not Equal i:%d %d-%d", direction, 0, d.base[0], d.base[1]);
        forget_ring(d.ring);
        d.captures = 0;
        return kCollecting;
    }
    return 0;
}

// A platform-reported frame's header ring, one per frame type.
struct MimoRec {
    u16 lens[4];
    u8 pos;
    u8 fill;
    s8 rssis[4];
    u8 chans[4];
};

struct Mimo {
    s8 rssi;
    u8 type;
    u8 chan;
    MimoRec recs[4];
};

constexpr u32 kMimoTypes = 4;
constexpr int kMimoRssiSpan = 15;

// Mimo header detection into direction record 0; 0 once two captures agree
// (the mimo filter is then set). Types beyond the four records are refused.
template <typename OnFirst>
i32 detect_mimo_header(Mimo &m, Head &d, s8 rssi, u32 type, u16 length, u8 channel, const Steps &steps,
                       OnFirst on_first)
{
    if (type >= kMimoTypes) {
        return kUnused;
    }
    MimoRec &rec = m.recs[type];
    rec.lens[rec.pos] = length;
    rec.rssis[rec.pos] = rssi;
    rec.chans[rec.pos] = channel;
    rec.pos = static_cast<u8>((rec.pos + 1) & 3);
    if (rec.fill < 3) {
        ++rec.fill;
        return kUnused;
    }
    if (rec.chans[0] != rec.chans[1] || rec.chans[1] != rec.chans[2] || rec.chans[2] != rec.chans[3] ||
        d.captures >= 2) {
        return kUnused;
    }
    const i32 x = ring_match(rec.lens, steps);
    if (x < 0) {
        return kUnused;
    }
    const u16 base = static_cast<u16>(x - 1);
    d.base[d.captures] = base;
    if (base < kMaxBase) {
        PR_DEBUG("Captrue hd %d %d %d %d BasicVal[%d]:%d", rec.lens[0], rec.lens[1], rec.lens[2], rec.lens[3],
                 d.captures, base);
        const std::array<s8, 4> rssis{rec.rssis[0], rec.rssis[1], rec.rssis[2], rec.rssis[3]};
        memset(rec.lens, 0, sizeof(rec.lens));
        rec.pos = 0;
        rec.fill = 0;
        if (d.captures == 0) {
            on_first();
        }
        ++d.captures;
        if (d.captures == 2 && d.base[0] == d.base[1]) {
            m.type = static_cast<u8>(type);
            m.rssi = static_cast<s8>((rssis[0] + rssis[1] + rssis[2] + rssis[3]) / 4);
            m.chan = channel;
            PR_DEBUG("[mimo lock] type:%d rssi:%d chan:%d", m.type, m.rssi, m.chan);
            return 0;
        }
    }
    if (d.captures < 2) {
        return kCollecting;
    }
    PR_DEBUG("Capture Not Equal i:%d %d-%d", 0, d.base[0], d.base[1]);
    memset(rec.lens, 0, sizeof(rec.lens));
    rec.pos = 0;
    rec.fill = 0;
    d.captures = 0;
    return kCollecting;
}

// Whether a mimo frame passes the filter its header locked.
inline bool mimo_admits(const Mimo &m, s8 rssi, u32 type)
{
    return type == m.type && rssi >= m.rssi - kMimoRssiSpan && rssi <= m.rssi + kMimoRssiSpan;
}

inline bool channel_ok(u8 channel)
{
    return channel != 0 && channel <= kMaxChannel;
}

inline u8 crc8(const u8 *bytes, u16 len)
{
    return get_crc_8(bytes, len);
}

// A byte from the low nibbles of two code values.
inline u8 nibbles(u8 hi, u8 lo)
{
    return static_cast<u8>((hi & 0x0F) << 4 | (lo & 0x0F));
}

// Whether the count values carry the high nibbles first, first + 1, ...
inline bool high_nibbles(const u8 *w, u8 count, u8 first)
{
    for (u8 k = 0; k < count; ++k) {
        if ((w[k] >> 4) != first + k) {
            return false;
        }
    }
    return true;
}

// The states every direction goes through: the header (0), the fields,
// then delivery on the next frame.
template <typename Detect, typename Fields, typename Deliver>
i32 run_direction(Head &head, u8 fields_state, u8 done_state, Detect detect, Fields fields, Deliver deliver)
{
    if (head.state == 0) {
        const i32 rc = detect();
        if (rc == 0) {
            head.state = fields_state;
        }
        return rc;
    }
    if (head.state == fields_state) {
        return fields();
    }
    return head.state == done_state ? deliver() : kUnused;
}

}  // namespace bc
}  // namespace netcfg
}  // namespace vexo
