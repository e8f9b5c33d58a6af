// The host's file API: mounts one flash file system over the platform's
// areas, checks every flash access against them before the platform sees
// it, parses fopen-style mode texts and folds the core's codes into 0 / -1.
#include "uf_flash_file_app.h"

#include <cstdio>
#include <cstring>

#include "uf_flash_file_app_priv.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace vexo::uf
{

uf_fs_s *uf_flash_desc = nullptr;

namespace
{

// Both are negative on purpose: a valid mode code is told from an error by its sign in
// uf_file_open, and lseek and tell return a position where no error applies.
constexpr i32 kFail = -1;
constexpr i32 kBadArg = -2;

// The description's record holds three areas; anything it claims beyond
// them is not ours to read.
u32 usable_areas(const uf_area_desc_s *desc)
{
    return desc->area_cnt < UF_AREA_MAX ? desc->area_cnt : UF_AREA_MAX;
}

// One past the last byte, in 64 bits so that an area reaching the top of the address space does
// not wrap: start 0xFFFFF000 with size 0x1000 ends at 0x100000000, not 0.
u64 area_end(const uf_area_s &a)
{
    return u64{a.start_addr} + a.size;
}

// Logs two layouts, the platform's current description and the copy held by the mounted file
// system, so a mismatch shows up. Either may be absent: a refused access can come before anything
// is mounted.
void dump_layout(const uf_area_desc_s *desc)
{
    if (desc != nullptr) {
        PR_DEBUG("uf desc: sector %u, %u areas", desc->sector_size, desc->area_cnt);
        for (u32 i = 0; i < usable_areas(desc); ++i) {
            PR_DEBUG("uf desc area %u: start 0x%x size %u", i, desc->area[i].start_addr, desc->area[i].size);
        }
    }
    const uf_fs_s *fs = uf_flash_desc;
    if (fs == nullptr) {
        return;
    }
    PR_DEBUG("uf fs: %u sectors, %u free, sector %u", fs->total_sectors, fs->free_sectors,
             fs->cfg.sector_size);
    for (u32 i = 0; i < fs->cfg.area_cnt; ++i) {
        PR_DEBUG("uf fs area %u: start 0x%x size %u", i, fs->cfg.area[i].start_addr, fs->cfg.area[i].size);
    }
    constexpr u32 kPerLine = 16;
    for (u32 i = 0; i < fs->bitmap_len; i += kPerLine) {
        // Three characters per byte plus the NUL. Each snprintf starts on the NUL left by the one
        // before, and the last, at offset 45, has exactly the 4 bytes it needs.
        char line[kPerLine * 3 + 1] = {};
        for (u32 j = 0; j < kPerLine && i + j < fs->bitmap_len; ++j) {
            snprintf(line + 3 * j, sizeof(line) - 3 * j, "%02x ", fs->bitmap[i + j]);
        }
        PR_DEBUG("uf bitmap %u: %s", i, line);
    }
}

// The order matters: op runs only once the range has passed. Any non-zero platform code becomes
// UF_ERR_FLASH, so the original value survives only in the log.
template <typename Op>
i32 flash_access(u32 addr, u32 len, const char *what, Op op)
{
    if (check_addr_size(addr, len) != 0) {
        return UF_ERR_FLASH;
    }
    const i32 rc = op();
    if (rc != 0) {
        PR_ERR("flash %s err %d", what, rc);
        return UF_ERR_FLASH;
    }
    return UF_OK;
}

// "w", "r", "a" or "x"; then "+", "b" or "t"; then "b" or "t".
i32 _get_file_mode_code(const char *mode)
{
    if (mode == nullptr) {
        return kBadArg;
    }
    // Looks at no more than 4 characters, enough to tell that a text is too long without walking
    // an unterminated one.
    const size_t n = strnlen(mode, 4);
    if (n == 0 || n > 3) {
        return kBadArg;
    }
    i32 code = 0;
    switch (mode[0]) {
        case 'w':
            code = UF_MODE_W;
            break;
        case 'r':
            code = UF_MODE_R;
            break;
        case 'a':
            code = UF_MODE_A;
            break;
        case 'x':
            code = UF_MODE_X;
            break;
        default:
            return kBadArg;
    }
    // A plus mode is its base code plus one, and the plus counts only in second place: "r+b" gives
    // UF_MODE_R + 1, while "rb+" is refused.
    for (size_t i = 1; i < n; ++i) {
        if (mode[i] == '+' && i == 1) {
            code += 1;
        } else if (mode[i] != 'b' && mode[i] != 't') {
            return kBadArg;
        }
    }
    return code;
}

// The -2 that callers can see comes from the API functions' own argument tests, never from here.
i32 to_api(i32 rc)
{
    return rc == UF_OK ? 0 : kFail;
}

}  // namespace

i32 check_addr_size(u32 addr, u32 len)
{
    const uf_area_desc_s *desc = vexo_hal_uf_get_desc();
    if (desc != nullptr) {
        const u32 n = usable_areas(desc);
        // Summed in 64 bits; in 32 bits a large len could wrap to a small end and pass the test
        // below.
        const u64 end = u64{addr} + len;
        u32 i = 0;
        while (i < n && !(desc->area[i].start_addr <= addr && addr <= area_end(desc->area[i]))) {
            ++i;
        }
        // Walks on from the area holding addr while the next table entry starts where this one
        // ends, so adjoining areas must be listed in address order. With areas 0x1000-0x2000 and
        // 0x2000-0x3000, 0x200 bytes at 0x1F00 end at 0x2100: past the first area, but within the
        // second.
        for (; i < n; ++i) {
            if (end <= area_end(desc->area[i])) {
                return 0;
            }
            if (i + 1 >= n || desc->area[i + 1].start_addr != area_end(desc->area[i])) {
                break;
            }
        }
    }
    PR_ERR("operate addr:%x  size:%d is out of range", addr, static_cast<i32>(len));
    dump_layout(desc);
    return kFail;
}

i32 uni_file_read(u32 addr, u8 *buf, u32 len)
{
    if (buf == nullptr) {
        return UF_ERR_PARAM;
    }
    return flash_access(addr, len, "read", [&] { return vexo_hal_flash_read(addr, buf, len); });
}

i32 uni_file_write(u32 addr, const u8 *data, u32 len)
{
    if (data == nullptr) {
        return UF_ERR_PARAM;
    }
    return flash_access(addr, len, "write", [&] { return vexo_hal_flash_write(addr, data, len); });
}

// Checks the range only; sector alignment of addr and len is not tested here.
i32 uni_file_erase(u32 addr, u32 len)
{
    return flash_access(addr, len, "erase", [&] { return vexo_hal_flash_erase(addr, len); });
}

}  // namespace vexo::uf

using vexo::uf::uf_flash_desc;

extern "C" {

// A repeated call returns 0 and keeps the existing mount. The areas are copied into the
// configuration, yet check_addr_size asks the platform for its description again on every access.
VEXO_API i32 uf_file_app_init(void)
{
    if (uf_flash_desc != nullptr) {
        return 0;
    }
    const uf_area_desc_s *desc = vexo_hal_uf_get_desc();
    if (desc == nullptr || desc->sector_size == 0) {
        PR_ERR("uf: no flash area description");
        return vexo::uf::kFail;
    }
    uf_flash_cfg_s cfg = {};
    cfg.sector_size = desc->sector_size;
    cfg.area_cnt = static_cast<u16>(vexo::uf::usable_areas(desc));
    if (desc->area_cnt > cfg.area_cnt) {
        PR_WARN("uf: %u areas described, using the first %u", desc->area_cnt, cfg.area_cnt);
    }
    for (u32 i = 0; i < cfg.area_cnt; ++i) {
        // The division is defined because a sector size of 0 was refused above.
        if (desc->area[i].start_addr % desc->sector_size != 0) {
            PR_ERR("uf: area %u start 0x%x not on a sector boundary", i, desc->area[i].start_addr);
            return vexo::uf::kFail;
        }
        cfg.area[i] = desc->area[i];
    }
    // The core gets the checked wrappers instead of the platform functions, so its own reads,
    // writes and erases go through check_addr_size too.
    cfg.read = vexo::uf::uni_file_read;
    cfg.write = vexo::uf::uni_file_write;
    cfg.erase = vexo::uf::uni_file_erase;
    const i32 rc = uf_init(&uf_flash_desc, &cfg);
    if (rc != UF_OK) {
        PR_ERR("uf_init err %d", rc);
        return vexo::uf::kFail;
    }
    return 0;
}

VEXO_API void uf_file_app_uninit(void)
{
    if (uf_flash_desc != nullptr) {
        uf_uninit(&uf_flash_desc);
    }
}

VEXO_API uf_file_s *uf_file_open(const char *name, const char *mode)
{
    const i32 code = vexo::uf::_get_file_mode_code(mode);
    if (code < 0) {
        PR_ERR("file mode invalid %s", mode != nullptr ? mode : "");
        return nullptr;
    }
    uf_file_s *file = nullptr;
    const i32 rc = uf_open(uf_flash_desc, name, static_cast<u8>(code), &file);
    if (rc != UF_OK) {
        PR_ERR("uf_open %s err %d", name != nullptr ? name : "", rc);
        return nullptr;
    }
    return file;
}

// Only the local copy of the pointer is handed to uf_close, so the caller's variable keeps its old
// value and must not be used afterwards.
VEXO_API i32 uf_file_close(uf_file_s *file)
{
    if (file == nullptr) {
        return vexo::uf::kBadArg;
    }
    uf_close(&file);
    return 0;
}

VEXO_API i32 uf_file_read(uf_file_s *file, u8 *buf, u32 len, u32 *read_len)
{
    const i32 rc = uf_data_area_read(uf_flash_desc, file, buf, len, read_len);
    if (rc != UF_OK) {
        PR_ERR("uf_read err %d", rc);
    }
    return vexo::uf::to_api(rc);
}

VEXO_API i32 uf_file_write(uf_file_s *file, const u8 *data, u32 len, u32 *written)
{
    const i32 rc = uf_write(uf_flash_desc, file, data, len, written);
    if (rc != UF_OK) {
        PR_ERR("uf_write err %d", rc);
    }
    return vexo::uf::to_api(rc);
}

// Origin 0 counts from the start, 1 from the current position, 2 from the end. The result is
// clamped to 0..size instead of failing, so a seek never extends the file: at position 90 of 100,
// origin 1 with offset 20 lands on 100, and origin 2 with offset -30 on 70.
VEXO_API i32 uf_file_lseek(uf_file_s *file, i32 offset, u8 origin)
{
    if (file == nullptr || origin > 2) {
        return vexo::uf::kBadArg;
    }
    const i64 size = file->info.size;
    i64 pos = offset;
    if (origin == 1) {
        // 64-bit arithmetic keeps position plus offset from overflowing before the clamp.
        pos = i64{file->pos} + offset;
    } else if (origin == 2) {
        pos = offset < 0 ? size + offset : size;
    }
    pos = pos < 0 ? 0 : (pos > size ? size : pos);
    file->pos = static_cast<u32>(pos);
    return static_cast<i32>(pos);
}

// Compares positions only, so unlike feof it needs no failed read first: an empty file, or one
// just sought to its end, reports 1 at once. NULL gives -2, which is also non-zero, so compare
// with 1.
VEXO_API i32 uf_file_eof(uf_file_s *file)
{
    if (file == nullptr) {
        return vexo::uf::kBadArg;
    }
    return file->pos == file->info.size ? 1 : 0;
}

VEXO_API i32 uf_file_tell(uf_file_s *file)
{
    if (file == nullptr) {
        return vexo::uf::kBadArg;
    }
    return static_cast<i32>(file->pos);
}

// Unlike read and write, this does not log the core's code before folding it into -1.
VEXO_API i32 uf_file_delete(const char *name)
{
    return vexo::uf::to_api(uf_delete(uf_flash_desc, name));
}

VEXO_API i32 uf_file_get_file_size(const char *name, u32 *size)
{
    return vexo::uf::to_api(uf_get_size(uf_flash_desc, name, size));
}

}  // extern "C"
