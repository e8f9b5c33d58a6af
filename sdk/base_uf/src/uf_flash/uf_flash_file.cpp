// The flash file system core: mount, the directory block and its swap copy,
// sector allocation, and the file operations over them.
//
// Every directory change is written to the swap sector first and to the
// manage sector second, and a mount finishes a change whose swap copy is
// complete, so a power cut leaves the old directory or the new one. File
// contents go to fresh sectors before the directory names them; the sectors
// they replace are handed back to the allocator only once the directory no
// longer names them, so a failed change never lets them be overwritten.
#include "uf_flash_file.h"

#include <cstring>

#include "byte_order.h"
#include "mem_pool.h"
#include "uni_log.h"

namespace
{

// Block header: magic, checksum, update counter, sector id, entry count.
constexpr u32 kOffMagic = 0;
constexpr u32 kOffChecksum = 4;
constexpr u32 kOffCounter = 8;
constexpr u32 kOffId = 12;
constexpr u32 kOffCount = 14;
constexpr u32 kHeaderSize = 16;
constexpr u32 kChecksumFrom = kOffCounter;

// Directory entry: name, size, sector ids.
constexpr u32 kEntrySize = 100;
constexpr u32 kEntryOffSize = 32;
constexpr u32 kEntryOffIds = 36;
static_assert(sizeof(uf_file_info_s) == kEntrySize, "the handle carries a whole directory entry");

// A sector must hold the header and one entry; the checksum's length is 16
// bits; sector ids are 16 bits.
constexpr u32 kMinSectorSize = kHeaderSize + kEntrySize;
constexpr u32 kMaxSectorSize = 0xFFFFu + kChecksumFrom;
constexpr u32 kMaxSectors = 0xFFFFu;
constexpr u32 kMinSectors = 4;

enum BlockKind : u8 { kData = 0, kManage = 1, kSwap = 2 };

using vexo::get_be16;
using vexo::get_be32;
using vexo::put_be16;
using vexo::put_be32;
using vexo::sum32;

// ceil(size / s) without the overflow of size + s - 1.
u32 sectors_of(u32 size, u32 s)
{
    return size / s + (size % s != 0 ? 1u : 0u);
}
u32 max_entries(u32 s)
{
    return (s - kHeaderSize) / kEntrySize;
}
u32 max_file_size(u32 s)
{
    return UF_FILE_SECTOR_MAX * s;
}
bool mode_can_read(u8 mode)
{
    return (mode & 1u) != 0 || mode == UF_MODE_R;
}
bool mode_can_write(u8 mode)
{
    return mode != UF_MODE_R;
}

// A buffer from the library's allocator, released on every path out.
class SectorBuf
{
   public:
    explicit SectorBuf(u32 size) : p_(size != 0 ? static_cast<u8 *>(Malloc(size)) : nullptr) {}
    ~SectorBuf() { Free(p_); }
    SectorBuf(const SectorBuf &) = delete;
    SectorBuf &operator=(const SectorBuf &) = delete;
    u8 *get() const { return p_; }

   private:
    u8 *p_;
};

u8 *entry_at(u8 *block, u32 i)
{
    return block + kHeaderSize + i * kEntrySize;
}
u16 entry_count(const u8 *block)
{
    return get_be16(block + kOffCount);
}

void entry_decode(const u8 *p, uf_file_info_s *e)
{
    std::memcpy(e->name, p, UF_FILE_NAME_MAX);
    e->size = get_be32(p + kEntryOffSize);
    for (u32 j = 0; j < UF_FILE_SECTOR_MAX; ++j) {
        e->sect_ids[j] = get_be16(p + kEntryOffIds + 2 * j);
    }
}

void entry_encode(u8 *p, const uf_file_info_s *e)
{
    std::memcpy(p, e->name, UF_FILE_NAME_MAX);
    put_be32(p + kEntryOffSize, e->size);
    for (u32 j = 0; j < UF_FILE_SECTOR_MAX; ++j) {
        put_be16(p + kEntryOffIds + 2 * j, e->sect_ids[j]);
    }
}

bool name_too_long(const char *name)
{
    return strnlen(name, UF_FILE_NAME_MAX + 1) > UF_FILE_NAME_MAX;
}

// ---- sector bitmap ----------------------------------------------------

bool in_use(const uf_fs_s *fs, u16 id)
{
    return (fs->bitmap[id / 8] >> (id % 8)) & 1u;
}

// Counts a sector once, so that an entry naming a directory sector cannot
// drive the free count below zero.
void mark_used(uf_fs_s *fs, u16 id)
{
    if (id < fs->total_sectors && !in_use(fs, id)) {
        fs->bitmap[id / 8] |= static_cast<u8>(1u << (id % 8));
        --fs->free_sectors;
    }
}

// Only data sectors go back to the allocator.
void release_sector(uf_fs_s *fs, u16 id)
{
    if (id >= fs->data_first && id <= fs->data_last && in_use(fs, id)) {
        fs->bitmap[id / 8] &= static_cast<u8>(~(1u << (id % 8)));
        ++fs->free_sectors;
    }
}

void release_file_sectors(uf_fs_s *fs, const uf_file_info_s *info)
{
    const u32 n = sectors_of(info->size, fs->cfg.sector_size);
    for (u32 j = 0; j < n && j < UF_FILE_SECTOR_MAX; ++j) {
        release_sector(fs, info->sect_ids[j]);
    }
}

bool in_kind_range(const uf_fs_s *fs, u16 id, u8 kind)
{
    switch (kind) {
        case kData:
            return id >= fs->data_first && id <= fs->data_last;
        case kManage:
            return id >= fs->manage_first && id <= fs->manage_last;
        case kSwap:
            return id >= fs->swap_first && id <= fs->swap_last;
        default:
            return false;
    }
}

// ---- sectors and blocks -----------------------------------------------

i32 _get_addr_form_sectorid(const uf_fs_s *fs, u16 id, u32 *addr)
{
    if (id >= fs->total_sectors) {
        return UF_ERR_PARAM;
    }
    const u32 s = fs->cfg.sector_size;
    u32 first = 0;
    for (u32 i = 0; i < fs->cfg.area_cnt; ++i) {
        const u32 n = fs->cfg.area[i].size / s;
        if (id < first + n) {
            *addr = fs->cfg.area[i].start_addr + (id - first) * s;
            return UF_OK;
        }
        first += n;
    }
    return UF_ERR_FLASH;
}

i32 check_dir_block(const uf_fs_s *fs, u16 id, const u8 *buf, u8 kind)
{
    const u32 s = fs->cfg.sector_size;
    if (get_be32(buf + kOffMagic) != UF_BLOCK_MAGIC) {
        return UF_ERR_BAD_BLOCK;
    }
    const u16 named = get_be16(buf + kOffId);
    if (kind == kManage ? named != id : !in_kind_range(fs, named, kManage)) {
        return UF_ERR_BAD_BLOCK;
    }
    const u32 sum = fs->cfg.checksum(buf + kChecksumFrom, static_cast<u16>(s - kChecksumFrom));
    if (get_be32(buf + kOffChecksum) != sum) {
        return UF_ERR_BAD_BLOCK;
    }
    const u32 n = entry_count(buf);
    if (n > max_entries(s)) {
        return UF_ERR_BAD_BLOCK;
    }
    // A sector named twice would be freed by a rewrite of one owner while
    // the other still holds it, so such a directory is damaged.
    SectorBuf named_before(fs->bitmap_len);
    if (named_before.get() == nullptr) {
        return UF_ERR_NO_MEM;
    }
    std::memset(named_before.get(), 0, fs->bitmap_len);
    for (u32 i = 0; i < n; ++i) {
        const u8 *e = buf + kHeaderSize + i * kEntrySize;
        const u32 size = get_be32(e + kEntryOffSize);
        const u32 cnt = sectors_of(size, s);
        if (cnt > UF_FILE_SECTOR_MAX) {
            PR_ERR("file(%.32s) size out of range(%d)", reinterpret_cast<const char *>(e),
                   static_cast<i32>(size));
            return UF_ERR_BAD_BLOCK;
        }
        for (u32 j = 0; j < cnt; ++j) {
            const u16 sid = get_be16(e + kEntryOffIds + 2 * j);
            if (sid >= fs->total_sectors) {
                PR_ERR("secidx : %d  totalcnt : %d", sid, fs->total_sectors);
                return UF_ERR_BAD_BLOCK;
            }
            u8 &byte = named_before.get()[sid / 8];
            const u8 bit = static_cast<u8>(1u << (sid % 8));
            if ((byte & bit) != 0) {
                PR_ERR("file(%.32s) shares sector %u", reinterpret_cast<const char *>(e), sid);
                return UF_ERR_BAD_BLOCK;
            }
            byte = static_cast<u8>(byte | bit);
        }
    }
    return UF_OK;
}

i32 __uf_block_read(const uf_fs_s *fs, u16 id, u8 *buf, u8 kind)
{
    if (fs == nullptr || buf == nullptr || kind > kSwap || !in_kind_range(fs, id, kind)) {
        return UF_ERR_PARAM;
    }
    u32 addr = 0;
    i32 rc = _get_addr_form_sectorid(fs, id, &addr);
    if (rc != UF_OK) {
        return rc;
    }
    rc = fs->cfg.read(addr, buf, fs->cfg.sector_size);
    if (rc != UF_OK || kind == kData) {
        return rc;
    }
    return check_dir_block(fs, id, buf, kind);
}

i32 __uf_block_write(const uf_fs_s *fs, u16 id, const u8 *buf)
{
    u32 addr = 0;
    i32 rc = _get_addr_form_sectorid(fs, id, &addr);
    if (rc == UF_OK) {
        rc = fs->cfg.erase(addr, fs->cfg.sector_size);
    }
    if (rc == UF_OK) {
        rc = fs->cfg.write(addr, buf, fs->cfg.sector_size);
    }
    return rc;
}

// Checksums the block, then writes it to the next swap sector and only then
// over the manage sector it names.
i32 store_dir_block(uf_fs_s *fs, u8 *buf)
{
    const u32 s = fs->cfg.sector_size;
    put_be32(buf + kOffChecksum, fs->cfg.checksum(buf + kChecksumFrom, static_cast<u16>(s - kChecksumFrom)));
    const u16 swap = fs->next_swap;
    fs->next_swap = swap >= fs->swap_last ? fs->swap_first : static_cast<u16>(swap + 1);
    const i32 rc = __uf_block_write(fs, swap, buf);
    if (rc != UF_OK) {
        return rc;
    }
    return __uf_block_write(fs, get_be16(buf + kOffId), buf);
}

i32 _uf_manage_block_write(uf_fs_s *fs, u8 *buf)
{
    put_be32(buf + kOffCounter, get_be32(buf + kOffCounter) + 1);
    return store_dir_block(fs, buf);
}

i32 format_manage_block(uf_fs_s *fs, u16 id, u8 *buf)
{
    std::memset(buf, 0, fs->cfg.sector_size);
    put_be32(buf + kOffMagic, UF_BLOCK_MAGIC);
    put_be32(buf + kOffCounter, 1);
    put_be16(buf + kOffId, id);
    put_be16(buf + kOffCount, 0);
    return store_dir_block(fs, buf);
}

// Finishes a directory rewrite whose swap copy was complete when it stopped.
i32 __swap_block_data_restore(uf_fs_s *fs, u8 *buf)
{
    for (u32 s = fs->swap_first; s <= fs->swap_last; ++s) {
        const u16 swap = static_cast<u16>(s);
        if (__uf_block_read(fs, swap, buf, kSwap) != UF_OK) {
            continue;
        }
        const u32 counter = get_be32(buf + kOffCounter);
        const u16 manage = get_be16(buf + kOffId);
        if (__uf_block_read(fs, manage, buf, kManage) == UF_OK && get_be32(buf + kOffCounter) >= counter) {
            continue;
        }
        PR_NOTICE("directory %u restored from swap sector %u", manage, swap);
        i32 rc = __uf_block_read(fs, swap, buf, kSwap);
        if (rc == UF_OK) {
            rc = __uf_block_write(fs, manage, buf);
        }
        if (rc != UF_OK) {
            return rc;
        }
    }
    return UF_OK;
}

i32 scan_directory(uf_fs_s *fs, u8 *buf)
{
    const u32 s = fs->cfg.sector_size;
    for (u32 m = fs->manage_first; m <= fs->manage_last; ++m) {
        const u16 id = static_cast<u16>(m);
        i32 rc = __uf_block_read(fs, id, buf, kManage);
        if (rc == UF_ERR_BAD_BLOCK) {
            PR_NOTICE("directory %u not valid, formatting it", id);
            rc = format_manage_block(fs, id, buf);
            if (rc != UF_OK) {
                return rc;
            }
            continue;
        }
        if (rc != UF_OK) {
            return rc;
        }
        for (u32 i = 0; i < entry_count(buf); ++i) {
            const u8 *e = entry_at(buf, i);
            const u32 n = sectors_of(get_be32(e + kEntryOffSize), s);
            for (u32 j = 0; j < n; ++j) {
                mark_used(fs, get_be16(e + kEntryOffIds + 2 * j));
            }
        }
    }
    return UF_OK;
}

void release_fs(uf_fs_s *fs)
{
    if (fs != nullptr) {
        Free(fs->bitmap);
        Free(fs);
    }
}

// ---- allocation and directory lookups ---------------------------------

u16 next_data_sector(const uf_fs_s *fs, u16 id)
{
    return id >= fs->data_last ? fs->data_first : static_cast<u16>(id + 1);
}

i32 _find_one_free_sector(uf_fs_s *fs, u16 *out)
{
    const u16 start = in_kind_range(fs, fs->alloc_hint, kData) ? fs->alloc_hint : fs->data_first;
    u16 id = start;
    while (in_use(fs, id)) {
        id = next_data_sector(fs, id);
        if (id == start) {
            return UF_ERR_FLASH;
        }
    }
    mark_used(fs, id);
    fs->alloc_hint = next_data_sector(fs, id);
    *out = id;
    return UF_OK;
}

// Reads the manage blocks in order into buf until one holds the name; on
// success buf holds that block and *index the entry.
i32 find_entry(const uf_fs_s *fs, const char *name, u8 *buf, u32 *index)
{
    for (u32 m = fs->manage_first; m <= fs->manage_last; ++m) {
        const i32 rc = __uf_block_read(fs, static_cast<u16>(m), buf, kManage);
        if (rc != UF_OK) {
            return rc;
        }
        for (u32 i = 0; i < entry_count(buf); ++i) {
            if (strncmp(reinterpret_cast<const char *>(entry_at(buf, i)), name, UF_FILE_NAME_MAX) == 0) {
                *index = i;
                return UF_OK;
            }
        }
    }
    return UF_ERR_NOT_FOUND;
}

i32 append_entry(uf_fs_s *fs, u8 *buf, const uf_file_info_s *info)
{
    const u32 room = max_entries(fs->cfg.sector_size);
    // buf holds the last block the search read; try it before the others.
    for (u32 m = fs->manage_first; entry_count(buf) >= room; ++m) {
        if (m > fs->manage_last) {
            return UF_ERR_DIR_FULL;
        }
        const i32 rc = __uf_block_read(fs, static_cast<u16>(m), buf, kManage);
        if (rc != UF_OK) {
            return rc;
        }
    }
    const u16 n = entry_count(buf);
    entry_encode(entry_at(buf, n), info);
    put_be16(buf + kOffCount, static_cast<u16>(n + 1));
    return _uf_manage_block_write(fs, buf);
}

i32 _update_manage_block_file_info(uf_fs_s *fs, const uf_file_s *file, u8 *buf)
{
    u32 index = 0;
    const i32 rc = find_entry(fs, file->info.name, buf, &index);
    if (rc != UF_OK) {
        return rc;
    }
    entry_encode(entry_at(buf, index), &file->info);
    return _uf_manage_block_write(fs, buf);
}

i32 data_sector_addr(const uf_fs_s *fs, const uf_file_s *file, u32 index, u32 *addr)
{
    if (index >= UF_FILE_SECTOR_MAX || !in_kind_range(fs, file->info.sect_ids[index], kData)) {
        return UF_ERR_PARAM;
    }
    return _get_addr_form_sectorid(fs, file->info.sect_ids[index], addr);
}

// ---- writes -----------------------------------------------------------

// What a write took and what it replaces: the sectors it took go back to
// the allocator if it fails before the directory names them, the ones it
// replaces once the directory no longer does.
struct WriteTxn {
    uf_file_s before;
    u16 taken[UF_FILE_SECTOR_MAX];
    u32 n_taken;
    u16 replaced[UF_FILE_SECTOR_MAX];
    u32 n_replaced;
};

void txn_begin(WriteTxn *txn, const uf_file_s *file)
{
    txn->before = *file;
    txn->n_taken = 0;
    txn->n_replaced = 0;
}

i32 txn_abort(uf_fs_s *fs, uf_file_s *file, const WriteTxn *txn, i32 rc)
{
    for (u32 i = 0; i < txn->n_taken; ++i) {
        release_sector(fs, txn->taken[i]);
    }
    *file = txn->before;
    return rc;
}

// Switches the directory over to the handle's entry. A failed rewrite may
// still have left a complete swap copy that the next mount finishes, so
// then both the old and the new sectors stay reserved.
i32 txn_commit(uf_fs_s *fs, uf_file_s *file, const WriteTxn *txn, u8 *buf)
{
    const i32 rc = _update_manage_block_file_info(fs, file, buf);
    if (rc != UF_OK) {
        return rc;
    }
    for (u32 i = 0; i < txn->n_replaced; ++i) {
        release_sector(fs, txn->replaced[i]);
    }
    return UF_OK;
}

u32 piece_at(u32 pos, u32 s, u32 left)
{
    const u32 room = s - pos % s;
    return left < room ? left : room;
}

// Writes the piece at the handle's position into a fresh sector that keeps
// the file's bytes in front of the position and is erased behind the piece.
i32 write_piece_copy(uf_fs_s *fs, uf_file_s *file, WriteTxn *txn, u8 *buf, const u8 *data, u32 len)
{
    const u32 s = fs->cfg.sector_size;
    const u32 off = file->pos % s;
    const u32 index = file->pos / s;
    std::memset(buf, 0xFF, s);
    if (off != 0) {
        const i32 rc = __uf_block_read(fs, file->info.sect_ids[index], buf, kData);
        if (rc != UF_OK) {
            return rc;
        }
        std::memset(buf + off, 0xFF, s - off);
    }
    u16 id = 0;
    i32 rc = _find_one_free_sector(fs, &id);
    if (rc != UF_OK) {
        return rc;
    }
    txn->taken[txn->n_taken++] = id;
    std::memcpy(buf + off, data, len);
    rc = __uf_block_write(fs, id, buf);
    if (rc != UF_OK) {
        return rc;
    }
    file->info.sect_ids[index] = id;
    file->pos += len;
    file->info.size = file->pos;
    return UF_OK;
}

bool all_erased(const u8 *p, u32 len)
{
    for (u32 i = 0; i < len; ++i) {
        if (p[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

// Appends the piece in place: into a freshly erased sector on a sector
// boundary, else into the erased tail of the last sector. A tail holding
// anything but erased bytes (left by a write cut short) would corrupt the
// piece, so that piece is copied to a fresh sector instead.
i32 write_piece_direct(uf_fs_s *fs, uf_file_s *file, WriteTxn *txn, u8 *buf, const u8 *data, u32 len)
{
    const u32 s = fs->cfg.sector_size;
    const u32 off = file->pos % s;
    const u32 index = file->pos / s;
    u32 addr = 0;
    i32 rc = UF_OK;
    if (off == 0) {
        u16 id = 0;
        rc = _find_one_free_sector(fs, &id);
        if (rc != UF_OK) {
            return rc;
        }
        txn->taken[txn->n_taken++] = id;
        file->info.sect_ids[index] = id;
        rc = _get_addr_form_sectorid(fs, id, &addr);
        if (rc == UF_OK) {
            rc = fs->cfg.erase(addr, s);
        }
    } else {
        rc = data_sector_addr(fs, file, index, &addr);
        if (rc == UF_OK) {
            rc = fs->cfg.read(addr + off, buf, s - off);
        }
        if (rc == UF_OK && !all_erased(buf, s - off)) {
            PR_NOTICE("tail of sector %u not erased, copying it", file->info.sect_ids[index]);
            txn->replaced[txn->n_replaced++] = file->info.sect_ids[index];
            return write_piece_copy(fs, file, txn, buf, data, len);
        }
    }
    if (rc == UF_OK) {
        rc = fs->cfg.write(addr + off, data, len);
    }
    if (rc != UF_OK) {
        return rc;
    }
    file->pos += len;
    file->info.size = file->pos;
    return UF_OK;
}

// Writes the data piece by piece at the handle's position, then switches
// the directory over. With cut_at_position (an ordinary write) the file ends
// after the new bytes, so every sector from the one holding the position on
// is replaced; a direct append replaces only what write_piece_direct copied.
using PieceWriter = i32 (*)(uf_fs_s *, uf_file_s *, WriteTxn *, u8 *, const u8 *, u32);

i32 write_pieces(uf_fs_s *fs, uf_file_s *file, const u8 *data, u32 len, u32 *written, PieceWriter write_piece,
                 bool cut_at_position)
{
    const u32 s = fs->cfg.sector_size;
    SectorBuf buf(s);
    if (buf.get() == nullptr) {
        return UF_ERR_NO_MEM;
    }
    WriteTxn txn;
    txn_begin(&txn, file);
    if (cut_at_position) {
        for (u32 j = file->pos / s; j < sectors_of(file->info.size, s); ++j) {
            txn.replaced[txn.n_replaced++] = file->info.sect_ids[j];
        }
        file->info.size = file->pos;
    }
    for (u32 done = 0; done < len;) {
        const u32 piece = piece_at(file->pos, s, len - done);
        const i32 rc = write_piece(fs, file, &txn, buf.get(), data + done, piece);
        if (rc != UF_OK) {
            return txn_abort(fs, file, &txn, rc);
        }
        done += piece;
    }
    const i32 rc = txn_commit(fs, file, &txn, buf.get());
    if (rc == UF_OK) {
        *written = len;
    }
    return rc;
}

// ---- reads ------------------------------------------------------------

i32 read_file(uf_fs_s *fs, uf_file_s *file, u8 *buf, u32 len, u32 *read_len, bool whole_sectors)
{
    if (fs == nullptr || file == nullptr || buf == nullptr || read_len == nullptr || len == 0) {
        return UF_ERR_PARAM;
    }
    *read_len = 0;
    if (!mode_can_read(file->mode)) {
        return UF_ERR_MODE;
    }
    const u32 s = fs->cfg.sector_size;
    const u32 avail = file->pos < file->info.size ? file->info.size - file->pos : 0;
    u32 left = len < avail ? len : avail;
    SectorBuf sector(whole_sectors && left > 0 ? s : 0);
    if (whole_sectors && left > 0 && sector.get() == nullptr) {
        return UF_ERR_NO_MEM;
    }
    while (left > 0) {
        const u32 piece = piece_at(file->pos, s, left);
        const u32 off = file->pos % s;
        const u32 index = file->pos / s;
        u32 addr = 0;
        i32 rc = data_sector_addr(fs, file, index, &addr);
        if (rc == UF_OK && whole_sectors) {
            rc = __uf_block_read(fs, file->info.sect_ids[index], sector.get(), kData);
            if (rc == UF_OK) {
                std::memcpy(buf + *read_len, sector.get() + off, piece);
            }
        } else if (rc == UF_OK) {
            rc = fs->cfg.read(addr + off, buf + *read_len, piece);
        }
        if (rc != UF_OK) {
            return rc;
        }
        file->pos += piece;
        *read_len += piece;
        left -= piece;
    }
    return UF_OK;
}

}  // namespace

extern "C" {

VEXO_API i32 uf_init(uf_fs_s **out, const uf_flash_cfg_s *cfg)
{
    if (out == nullptr || cfg == nullptr) {
        return UF_ERR_PARAM;
    }
    const u32 s = cfg->sector_size;
    if (cfg->read == nullptr || cfg->write == nullptr || cfg->erase == nullptr) {
        PR_ERR("uf mount: flash function missing");
        return UF_ERR_FLASH;
    }
    if (s < kMinSectorSize || s > kMaxSectorSize || cfg->area_cnt > UF_AREA_MAX) {
        PR_ERR("uf mount: sector size %u or area count %u not supported", s, cfg->area_cnt);
        return UF_ERR_FLASH;
    }
    u64 total = 0;
    for (u32 i = 0; i < cfg->area_cnt; ++i) {
        const uf_area_s &a = cfg->area[i];
        if (a.size < s || u64{a.start_addr} + a.size > u64{UINT32_MAX} + 1) {
            PR_ERR("uf mount: area %u (0x%x, %u bytes) not usable", i, a.start_addr, a.size);
            return UF_ERR_FLASH;
        }
        total += a.size / s;
    }
    if (total < kMinSectors || total > kMaxSectors) {
        PR_ERR("uf mount: %llu sectors not supported", static_cast<unsigned long long>(total));
        return UF_ERR_FLASH;
    }

    auto *fs = static_cast<uf_fs_s *>(Malloc(sizeof(uf_fs_s)));
    if (fs == nullptr) {
        return UF_ERR_NO_MEM;
    }
    std::memset(fs, 0, sizeof(*fs));
    fs->cfg = *cfg;
    if (fs->cfg.checksum == nullptr) {
        fs->cfg.checksum = sum32;
    }
    fs->total_sectors = static_cast<u16>(total);
    fs->free_sectors = fs->total_sectors;
    fs->bitmap_len = static_cast<u16>((total + 7) / 8);
    fs->bitmap = static_cast<u8 *>(Malloc(fs->bitmap_len));
    if (fs->bitmap == nullptr) {
        release_fs(fs);
        return UF_ERR_NO_MEM;
    }
    std::memset(fs->bitmap, 0, fs->bitmap_len);
    fs->manage_first = fs->manage_last = 0;
    mark_used(fs, 0);
    fs->swap_first = fs->swap_last = fs->next_swap = 1;
    mark_used(fs, 1);
    fs->data_first = 2;
    fs->data_last = static_cast<u16>(total - 1);
    fs->alloc_hint = fs->data_first;

    SectorBuf buf(s);
    if (buf.get() == nullptr) {
        release_fs(fs);
        return UF_ERR_NO_MEM;
    }
    i32 rc = __swap_block_data_restore(fs, buf.get());
    if (rc != UF_OK) {
        PR_ERR("uf mount: directory restore failed %d", rc);
        release_fs(fs);
        return rc;
    }
    rc = scan_directory(fs, buf.get());
    if (rc != UF_OK) {
        PR_ERR("uf mount: directory scan failed %d", rc);
        release_fs(fs);
        return UF_ERR_FLASH;
    }
    *out = fs;
    return UF_OK;
}

VEXO_API void uf_uninit(uf_fs_s **fs)
{
    if (fs != nullptr) {
        release_fs(*fs);
        *fs = nullptr;
    }
}

VEXO_API i32 uf_open(uf_fs_s *fs, const char *name, u8 mode, uf_file_s **out)
{
    if (fs == nullptr || name == nullptr || out == nullptr || mode > UF_MODE_X_PLUS || name_too_long(name)) {
        return UF_ERR_PARAM;
    }
    auto *file = static_cast<uf_file_s *>(Malloc(sizeof(uf_file_s)));
    if (file == nullptr) {
        return UF_ERR_NO_MEM;
    }
    std::memset(file, 0, sizeof(*file));
    file->mode = mode;
    SectorBuf buf(fs->cfg.sector_size);
    i32 rc = buf.get() == nullptr ? UF_ERR_NO_MEM : UF_OK;
    u32 index = 0;
    if (rc == UF_OK) {
        rc = find_entry(fs, name, buf.get(), &index);
    }
    if (rc == UF_ERR_NOT_FOUND) {
        if (mode == UF_MODE_R || mode == UF_MODE_R_PLUS) {
            rc = UF_ERR_NOT_EXIST;
        } else {
            std::memcpy(file->info.name, name, strnlen(name, UF_FILE_NAME_MAX));
            rc = append_entry(fs, buf.get(), &file->info);
        }
    } else if (rc == UF_OK) {
        entry_decode(entry_at(buf.get(), index), &file->info);
        if (mode == UF_MODE_X || mode == UF_MODE_X_PLUS) {
            rc = UF_ERR_EXIST;
        } else if (mode == UF_MODE_A || mode == UF_MODE_A_PLUS) {
            file->pos = file->info.size;
        } else if (mode == UF_MODE_W || mode == UF_MODE_W_PLUS) {
            const uf_file_info_s old = file->info;
            file->info.size = 0;
            std::memset(file->info.sect_ids, 0, sizeof(file->info.sect_ids));
            put_be32(entry_at(buf.get(), index) + kEntryOffSize, 0);
            rc = _uf_manage_block_write(fs, buf.get());
            if (rc == UF_OK) {
                release_file_sectors(fs, &old);
            }
        }
    }
    if (rc != UF_OK) {
        Free(file);
        return rc;
    }
    *out = file;
    return UF_OK;
}

VEXO_API void uf_close(uf_file_s **file)
{
    if (file != nullptr) {
        Free(*file);
        *file = nullptr;
    }
}

VEXO_API i32 uf_read(uf_fs_s *fs, uf_file_s *file, u8 *buf, u32 len, u32 *read_len)
{
    return read_file(fs, file, buf, len, read_len, true);
}

VEXO_API i32 uf_data_area_read(uf_fs_s *fs, uf_file_s *file, u8 *buf, u32 len, u32 *read_len)
{
    return read_file(fs, file, buf, len, read_len, false);
}

VEXO_API i32 uf_write(uf_fs_s *fs, uf_file_s *file, const u8 *data, u32 len, u32 *written)
{
    if (fs == nullptr || file == nullptr || data == nullptr || written == nullptr || len == 0) {
        return UF_ERR_PARAM;
    }
    *written = 0;
    if (!mode_can_write(file->mode)) {
        return UF_ERR_MODE;
    }
    // A position past the end would leave a hole of sectors the file never had.
    if (file->pos > file->info.size) {
        return UF_ERR_PARAM;
    }
    const u32 s = fs->cfg.sector_size;
    if (len > max_file_size(s) - file->pos) {
        return UF_ERR_FILE_TOO_BIG;
    }
    // A handle naming more sectors than an entry holds was not made here.
    if (sectors_of(file->info.size, s) > UF_FILE_SECTOR_MAX ||
        sectors_of(file->pos + len, s) - file->pos / s > fs->free_sectors) {
        return UF_ERR_FLASH;
    }
    return write_pieces(fs, file, data, len, written, write_piece_copy, true);
}

VEXO_API i32 uf_data_area_write_direct(uf_fs_s *fs, uf_file_s *file, const u8 *data, u32 len, u32 *written)
{
    if (fs == nullptr || file == nullptr || data == nullptr || written == nullptr || len == 0 ||
        file->pos != file->info.size) {
        return UF_ERR_PARAM;
    }
    *written = 0;
    if (!mode_can_write(file->mode)) {
        return UF_ERR_MODE;
    }
    const u32 s = fs->cfg.sector_size;
    if (len > max_file_size(s) - file->pos) {
        return UF_ERR_FILE_TOO_BIG;
    }
    if (sectors_of(file->pos + len, s) - sectors_of(file->pos, s) > fs->free_sectors) {
        return UF_ERR_NO_SPACE;
    }
    return write_pieces(fs, file, data, len, written, write_piece_direct, false);
}

VEXO_API i32 uf_delete(uf_fs_s *fs, const char *name)
{
    if (fs == nullptr || name == nullptr || name_too_long(name)) {
        return UF_ERR_PARAM;
    }
    const u32 s = fs->cfg.sector_size;
    SectorBuf buf(s);
    if (buf.get() == nullptr) {
        return UF_ERR_NO_MEM;
    }
    u32 index = 0;
    i32 rc = find_entry(fs, name, buf.get(), &index);
    if (rc != UF_OK) {
        return rc;
    }
    uf_file_info_s info;
    u8 *e = entry_at(buf.get(), index);
    entry_decode(e, &info);
    std::memmove(e, e + kEntrySize, static_cast<size_t>(buf.get() + s - (e + kEntrySize)));
    put_be16(buf.get() + kOffCount, static_cast<u16>(entry_count(buf.get()) - 1));
    rc = _uf_manage_block_write(fs, buf.get());
    if (rc == UF_OK) {
        release_file_sectors(fs, &info);
    }
    return rc;
}

VEXO_API i32 uf_get_size(uf_fs_s *fs, const char *name, u32 *size)
{
    if (fs == nullptr || name == nullptr || size == nullptr || name_too_long(name)) {
        return UF_ERR_PARAM;
    }
    SectorBuf buf(fs->cfg.sector_size);
    if (buf.get() == nullptr) {
        return UF_ERR_NO_MEM;
    }
    u32 index = 0;
    const i32 rc = find_entry(fs, name, buf.get(), &index);
    if (rc == UF_OK) {
        *size = get_be32(entry_at(buf.get(), index) + kEntryOffSize);
    }
    return rc;
}

}  // extern "C"
