// The data file's layout: a 28,700-byte header block (a 28-byte head and
// 512 records of 56 bytes) followed by the value slots. Integers are in the
// byte order of the machine, since the block is written as one image.
#pragma once

#include <string.h>

#include "vexo_crc.h"
#include "vexo_types.h"

namespace vexo::kvs {

constexpr u32 kHdSize = 28700;
constexpr u32 kHeadSize = 28;
constexpr u32 kRecSize = 56;
constexpr u32 kRecMax = 512;
constexpr u32 kMagic = 0x55AA55AA;
constexpr u32 kVersion = 2;
constexpr u32 kKeyMax = 32;     // characters
constexpr u32 kKeyField = 36;   // bytes, NUL included
constexpr u32 kMaxStored = 0xFFFF;  // the record's 16-bit length field
constexpr u32 kV0HdSize = 2048;

struct DATA_HD_S {
    u32 crc32;
    u32 version;
    u32 wr_count;
    u32 data_hd_size;
    u32 magic;
    u32 mag_rec_max;
    u32 mag_rec_cnt;
};

struct MAG_REC_S {
    u32 valid;
    char key[kKeyField];
    u32 size;
    u32 start;
    u16 datalen;
    u16 reserved;
    u32 crc32;
};

struct HdImage {
    DATA_HD_S hd;
    MAG_REC_S rec[kRecMax];
};

static_assert(sizeof(DATA_HD_S) == kHeadSize, "head layout");
static_assert(sizeof(MAG_REC_S) == kRecSize, "record layout");
static_assert(sizeof(HdImage) == kHdSize, "header block layout");

// Where record i lies in the header block.
constexpr u32 rec_offset(u32 i) { return kHeadSize + kRecSize * i; }

// The slot a value of `stored` bytes creates: room for later, longer values.
constexpr u32 slot_size_for(u32 stored) { return ((stored + 64) & ~3u) + 4; }

// CRC over the head after its CRC field and the records in use.
inline u32 header_crc(const HdImage &img)
{
    const u32 cnt = img.hd.mag_rec_cnt <= kRecMax ? img.hd.mag_rec_cnt : kRecMax;
    const auto *bytes = reinterpret_cast<const u8 *>(&img);
    return hash_crc32i_total(bytes + 4, kHeadSize - 4 + kRecSize * cnt);
}

inline void fresh_header(HdImage *img)
{
    memset(img, 0, sizeof(*img));
    img->hd.version = kVersion;
    img->hd.data_hd_size = kHdSize;
    img->hd.magic = kMagic;
    img->hd.mag_rec_max = kRecMax;
}

// Bumps the write counter and seals the image, as before every header write.
inline void seal_header(HdImage *img)
{
    img->hd.wr_count += 1;
    img->hd.crc32 = header_crc(*img);
}

inline bool key_fits(const char *key) { return strnlen(key, kKeyMax + 1) <= kKeyMax; }

// A record's key ends inside its field and is short enough to be matched.
inline bool record_key_ok(const MAG_REC_S &r) { return strnlen(r.key, kKeyField) <= kKeyMax; }

// Whether a record holds key, whose length (at most kKeyMax) the caller
// took once: the length decides before any byte is compared.
inline bool record_key_is(const MAG_REC_S &r, const char *key, size_t len)
{
    return r.key[len] == '\0' && memcmp(r.key, key, len) == 0;
}

// The end of the slot area (where the next new slot goes).
inline u64 slots_end(const HdImage &img)
{
    u64 end = kHdSize;
    for (u32 i = 0; i < img.hd.mag_rec_cnt && i < kRecMax; ++i) {
        const u64 e = static_cast<u64>(img.rec[i].start) + img.rec[i].size;
        if (e > end) {
            end = e;
        }
    }
    return end;
}

// The largest slot any value needs: a bigger one can only be damage (and
// would make the next new slot lie gigabytes out).
constexpr u32 kMaxSlot = slot_size_for(kMaxStored);

// Whether any two slots of the header share a byte (freed ones too: a freed
// slot is written again when reused).
inline bool slots_overlap(const HdImage &img)
{
    u16 order[kRecMax];
    const u32 cnt = img.hd.mag_rec_cnt <= kRecMax ? img.hd.mag_rec_cnt : kRecMax;
    // Insertion sort by start: records are mostly in slot order already.
    for (u32 i = 0; i < cnt; ++i) {
        u32 j = i;
        while (j > 0 && img.rec[order[j - 1]].start > img.rec[i].start) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = static_cast<u16>(i);
    }
    for (u32 k = 1; k < cnt; ++k) {
        const MAG_REC_S &prev = img.rec[order[k - 1]];
        if (static_cast<u64>(prev.start) + prev.size > img.rec[order[k]].start) {
            return true;
        }
    }
    return false;
}

// Why a header block of the given version (1 or 2, which share the layout)
// cannot be used; nullptr when it can. The sizes must be the format's own,
// the count within the maximum, the CRC right, every key must end within
// its field and every slot must lie behind the header and hold its value.
// A current-version header must also fit the file of file_size bytes: no
// slot bigger than any value needs, every value inside the file, and no two
// slots sharing a byte (else one key's write would destroy another's value).
inline const char *header_fault(const HdImage &img, u32 version, u64 file_size)
{
    const DATA_HD_S &h = img.hd;
    if (h.magic != kMagic) {
        return "magic";
    }
    if (h.version != version || h.data_hd_size != kHdSize || h.mag_rec_max != kRecMax) {
        return "sizes";
    }
    if (h.mag_rec_cnt > kRecMax) {
        return "count";
    }
    if (header_crc(img) != h.crc32) {
        return "crc";
    }
    for (u32 i = 0; i < h.mag_rec_cnt; ++i) {
        const MAG_REC_S &r = img.rec[i];
        if (!record_key_ok(r)) {
            return "key";
        }
        if (r.start < kHdSize || r.datalen > r.size || static_cast<u64>(r.start) + r.size > UINT32_MAX) {
            return "slot";
        }
    }
    // Version 1 files are rebuilt slot by slot into a new file, which lays
    // the slots out afresh; only the current layout is used in place.
    if (version != kVersion) {
        return nullptr;
    }
    for (u32 i = 0; i < h.mag_rec_cnt; ++i) {
        const MAG_REC_S &r = img.rec[i];
        if (r.size > kMaxSlot || static_cast<u64>(r.start) + r.datalen > file_size) {
            return "slot outside the file";
        }
    }
    return slots_overlap(img) ? "slots overlap" : nullptr;
}

}  // namespace vexo::kvs
