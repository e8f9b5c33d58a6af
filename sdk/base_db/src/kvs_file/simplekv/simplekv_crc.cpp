// Header CRCs from what a change touched (see simplekv_crc.h).
#include "simplekv_crc.h"

namespace vexo::kvs::crc {
namespace {

const u8 *bytes(const HdImage &img) { return reinterpret_cast<const u8 *>(&img); }

// What the bytes [from, to) changing from a to b do to the register of a
// message that ends at end.
u32 delta(const HdImage &a, const HdImage &b, u32 from, u32 to, u32 end)
{
    u8 d[kRecSize];
    for (u32 i = from; i < to; ++i) {
        d[i - from] = bytes(a)[i] ^ bytes(b)[i];
    }
    return shift(hash_crc32i_update(0, d, to - from), end - to);
}

}  // namespace

u32 seal_from(const HdImage &cur, u32 cur_reg, HdImage *next, Touched *out)
{
    next->hd.wr_count += 1;
    Touched local;
    Touched &t = out != nullptr ? *out : local;
    u32 *touched = t.index;
    u32 &n = t.count;
    bool &many = t.many;
    n = 0;
    many = next->hd.mag_rec_cnt < cur.hd.mag_rec_cnt || next->hd.mag_rec_cnt > kRecMax;
    for (u32 i = 0; i < kRecMax && !many; ++i) {
        if (memcmp(&cur.rec[i], &next->rec[i], kRecSize) == 0) {
            continue;
        }
        if (n == kMaxTouched) {
            many = true;
        } else {
            touched[n++] = i;
        }
    }
    if (many) {
        next->hd.crc32 = header_crc(*next);
        return image_reg(*next);
    }
    // The header CRC covers [4, end of the records in use); a grown count
    // extends it by the new records.
    const u32 old_end = rec_offset(cur.hd.mag_rec_cnt);
    const u32 new_end = rec_offset(next->hd.mag_rec_cnt);
    u32 reg = ~cur.hd.crc32 ^ delta(cur, *next, 4, kHeadSize, old_end);
    for (u32 k = 0; k < n; ++k) {
        if (touched[k] < cur.hd.mag_rec_cnt) {
            reg ^= delta(cur, *next, rec_offset(touched[k]), rec_offset(touched[k] + 1), old_end);
        }
    }
    reg = hash_crc32i_update(reg, bytes(*next) + old_end, new_end - old_end);
    next->hd.crc32 = ~reg;
    // The whole block, its CRC field included.
    u32 whole = cur_reg ^ delta(cur, *next, 0, kHeadSize, kHdSize);
    for (u32 k = 0; k < n; ++k) {
        whole ^= delta(cur, *next, rec_offset(touched[k]), rec_offset(touched[k] + 1), kHdSize);
    }
    return whole;
}

}  // namespace vexo::kvs::crc
