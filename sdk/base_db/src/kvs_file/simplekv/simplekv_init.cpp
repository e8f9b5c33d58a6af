// Opening and closing the file store: the key file, the choice between the
// data file and its backup, the checks of the header and of every value,
// the conversion of version 0 and 1 files, and a fresh store when nothing is
// usable.
//
// Whatever is repaired is rebuilt into a temporary file that replaces the
// data file in one rename; a damaged data file is first kept as
// "vexo_user.db_bad" and a damaged backup renamed to "vexo_user.db_bak_bad",
// so no recovery step ever overwrites the only copy of a value.
#include <errno.h>
#include <stdio.h>

#include <atomic>

#include "db_file_io.h"
#include "mem_pool.h"
#include "simplekv.h"
#include "simplekv_crc.h"
#include "simplekv_priv.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_guard.h"

namespace vexo::kvs {
namespace {

constexpr u32 kMaxDirLen = 128 - 14;

// The key file holds the data key in this byte order, the same on every
// device: key file byte i is key byte kKeyPerm[i].
constexpr u8 kKeyPerm[kKeyLen] = {11, 4, 14, 1, 8, 15, 2, 9, 0, 13, 6, 3, 12, 7, 10, 5};

std::atomic<u32> g_epoch{0};

// out (PATH_MAX bytes) = a followed by b; false when it does not fit.
bool path_cat(char *out, const char *a, const char *b)
{
    const int n = snprintf(out, PATH_MAX, "%s%s", a, b);
    return n > 0 && n < PATH_MAX;
}

void key_to_file(const u8 *key, u8 *out)
{
    for (u32 i = 0; i < kKeyLen; ++i) {
        out[i] = key[kKeyPerm[i]];
    }
}

void key_from_file(const u8 *in, u8 *key)
{
    for (u32 i = 0; i < kKeyLen; ++i) {
        key[kKeyPerm[i]] = in[i];
    }
}

enum class KeyFile { Absent, Ok, Damaged };

KeyFile read_key_file(const char *path, u8 *key)
{
    const dbio::FileOps &io = dbio::ops();
    const i32 ex = io.exists(path);
    if (ex == 0) {
        return KeyFile::Absent;
    }
    const i32 fd = ex > 0 ? io.open(path, dbio::kOpenRead) : -1;
    if (fd < 0) {
        PR_DEBUG("file open failed [%s]", path);
        return KeyFile::Damaged;
    }
    u8 buf[kKeyLen + 1];
    const i32 n = io.read(fd, buf, sizeof(buf));
    io.close(fd);
    if (n != static_cast<i32>(kKeyLen)) {
        PR_DEBUG("read db enc key fails");
        return KeyFile::Damaged;
    }
    key_from_file(buf, key);
    return KeyFile::Ok;
}

i32 write_key_file(const UDB_S &db)
{
    u8 buf[kKeyLen];
    key_to_file(db.key, buf);
    auto *tmp = static_cast<char *>(Malloc(PATH_MAX));
    if (tmp == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    const i32 rc = path_cat(tmp, db.key_path, ".tmp") ? dbio::replace_file(db.key_path, tmp, buf, sizeof(buf)) : -1;
    Free(tmp);
    if (rc != 0) {
        PR_DEBUG("write key file fails %d", rc);
    }
    return rc;
}

void new_key(u8 *key)
{
    for (u32 i = 0; i < kKeyLen; ++i) {
        key[i] = static_cast<u8>(vexo_hal_get_random_data(256));
    }
}

// Settles the data key. The key file wins; without one, existing data was
// written before key files and uses the caller's key; with no data at all a
// new random key is made, and it must be on the medium before any data is.
// The caller's key is kept in a key file only once the data has proved to
// be under it (*keep_caller_key), so a wrong key never becomes permanent.
i32 settle_key(UDB_S &db, const u8 *caller_key, bool data_exists, bool *keep_caller_key)
{
    *keep_caller_key = false;
    switch (read_key_file(db.key_path, db.key)) {
    case KeyFile::Ok:
        return 0;
    case KeyFile::Damaged:
        if (data_exists) {
            PR_ERR("key file %s damaged (not %u readable bytes) while data exists: the store cannot be opened",
                   db.key_path, kKeyLen);
            return kErrKeyFile;
        }
        break;
    case KeyFile::Absent:
        if (data_exists) {
            memcpy(db.key, caller_key, kKeyLen);
            *keep_caller_key = true;
            return 0;
        }
        break;
    }
    new_key(db.key);
    if (write_key_file(db) != 0) {
        PR_ERR("new key file cannot be written");
        return kErrKeyWrite;
    }
    return 0;
}

// One file read and checked for use: its header in the version-2 layout and
// which of its live records passed their checks (those that did not are
// marked freed in img).
struct Candidate {
    i32 fd = -1;
    HdImage *img = nullptr;
    bool header_ok = false;
    bool plain = false;      // values stored without encryption (versions 0, 1)
    bool as_is = false;      // a version-2 file in the current layout
    u32 dropped = 0;
    u32 pad_ok = 0;
    u32 pad_bad = 0;
    AesEcbKey *aes = nullptr;  // the store key's schedules
    u8 damaged[kRecMax] = {};  // live records whose value failed its checks
};

// A value whose bytes pass their CRC but decrypt to bad padding was not
// written under this key: the store never writes one. (A wrong key yields
// valid padding about once in 256 values, so a single bad one tells.)
bool wrong_key(const Candidate &c) { return c.header_ok && !c.plain && c.pad_bad > 0; }

// Reads a version 0 header block (or any block of 2048 bytes) into the
// version-2 image, bounded by the block and the file.
bool load_v0_header(Candidate &c, const DATA_HD_S &head, i64 file_size)
{
    const u32 old = head.data_hd_size;
    PR_DEBUG("curr db is V0 %u %u. Upgrade to V1", head.version, old);
    if (old < kHeadSize || old > kHdSize || static_cast<i64>(old) > file_size) {
        return false;
    }
    const u32 cnt = head.mag_rec_cnt;
    if (cnt > (old - kHeadSize) / kRecSize) {
        return false;
    }
    memset(c.img, 0, kHdSize);
    if (dbio::read_at(c.fd, 0, c.img, old) != 0) {
        return false;
    }
    DATA_HD_S &h = c.img->hd;
    c.plain = head.version < kVersion;
    h.version = kVersion;
    h.data_hd_size = kHdSize;
    h.magic = kMagic;
    h.mag_rec_max = kRecMax;
    for (u32 i = 0; i < cnt; ++i) {
        if (!record_key_ok(c.img->rec[i])) {
            return false;
        }
    }
    return true;
}

bool load_header(Candidate &c, i64 file_size)
{
    DATA_HD_S head{};
    if (dbio::read_at(c.fd, 0, &head, sizeof(head)) != 0) {
        PR_DEBUG("fread error %d", -4);
        return false;
    }
    if (head.version > kVersion) {
        PR_DEBUG("undefined version %x", head.version);
        return false;
    }
    if (head.version == 0 || head.data_hd_size == kV0HdSize) {
        return load_v0_header(c, head, file_size);
    }
    if (head.version == 1) {
        PR_DEBUG("curr db is V1 %u %u. Upgrade to V2", head.version, head.data_hd_size);
    } else {
        PR_DEBUG("curr db is V2. No need to upgrade");
    }
    if (dbio::read_at(c.fd, 0, c.img, kHdSize) != 0) {
        PR_DEBUG("fread error %d %u", -10, kHdSize);
        return false;
    }
    const char *fault = header_fault(*c.img, head.version, static_cast<u64>(file_size));
    if (fault != nullptr) {
        PR_DEBUG("__check_hd_valid error: %s", fault);
        return false;
    }
    c.plain = head.version == 1;
    c.as_is = head.version == kVersion;
    PR_DEBUG("read and check head success");
    return true;
}

// Reads the slot area a window at a time: the values of a store lie one
// after the other, so checking them all takes a few reads instead of one
// per value. A value that does not fit the window is read alone.
class SlotReader {
public:
    static constexpr u32 kWindow = 128 * 1024;
    static_assert(kWindow >= kMaxStored, "a window holds any value");

    SlotReader(i32 fd, i64 file_size) : fd_(fd), file_size_(file_size) {}
    ~SlotReader() { Free(buf_); }
    SlotReader(const SlotReader &) = delete;
    SlotReader &operator=(const SlotReader &) = delete;

    bool ready()
    {
        buf_ = buf_ != nullptr ? buf_ : static_cast<u8 *>(Malloc(kWindow));
        return buf_ != nullptr;
    }
    // The len bytes at offset (which lie in the file), or nullptr when they
    // cannot be read.
    const u8 *get(u32 offset, u32 len)
    {
        if (offset < at_ || static_cast<u64>(offset) + len > static_cast<u64>(at_) + filled_) {
            const i64 rest = file_size_ - offset;
            const u32 want = rest < static_cast<i64>(kWindow) ? static_cast<u32>(rest) : kWindow;
            filled_ = 0;
            if (want < len || dbio::read_at(fd_, offset, buf_, want) != 0) {
                return nullptr;
            }
            at_ = offset;
            filled_ = want;
        }
        return buf_ + (offset - at_);
    }

private:
    i32 fd_;
    i64 file_size_;
    u8 *buf_ = nullptr;
    u32 at_ = 0;
    u32 filled_ = 0;
};

// Whether a stored value may be used: its bytes lie in the file, pass their
// CRC and, when encrypted, end in valid padding of a non-empty value.
bool value_ok(Candidate &c, const MAG_REC_S &r, i64 file_size, SlotReader &slots)
{
    if (r.datalen == 0 || static_cast<i64>(r.start) + r.datalen > file_size) {
        return false;
    }
    if (!c.plain && r.datalen % AES_BLOCK_LEN != 0) {
        return false;
    }
    // Encrypted, it would no longer fit the record's length field: it is
    // left out of the converted store (the old file is kept aside).
    if (c.plain && r.datalen > kMaxStored - AES_BLOCK_LEN) {
        PR_ERR("value of key %s is too long to be converted: %u", r.key, r.datalen);
        return false;
    }
    const u8 *buf = slots.get(r.start, r.datalen);
    if (buf == nullptr) {
        PR_DEBUG("read data fails %u", r.datalen);
        return false;
    }
    const u32 crc = hash_crc32i_total(buf, r.datalen);
    if (crc != r.crc32) {
        PR_DEBUG("key[%s] data crc32 check fails %u %u", r.key, crc, r.crc32);
        return false;
    }
    if (c.plain) {
        return true;
    }
    // ECB blocks stand alone: the last one holds the padding.
    u8 last[AES_BLOCK_LEN];
    const u8 *tail = buf + r.datalen - AES_BLOCK_LEN;
    const i32 rest = c.aes->decrypt(tail, AES_BLOCK_LEN, last) == 0
                         ? aes_get_actual_length(last, AES_BLOCK_LEN)
                         : -1;
    const bool ok = rest >= 0 && r.datalen - AES_BLOCK_LEN + static_cast<u32>(rest) > 0;
    (ok ? c.pad_ok : c.pad_bad) += 1;
    return ok;
}

// Reads and checks a file. 0 (c.header_ok tells whether it is usable), or
// -4 when memory ran out: that is no verdict on the file.
i32 load(Candidate &c, const char *name)
{
    const i64 file_size = dbio::file_size(c.fd);
    c.header_ok = file_size >= static_cast<i64>(kHeadSize) && load_header(c, file_size);
    if (!c.header_ok) {
        PR_ERR("%s: header unusable", name);
        return 0;
    }
    SlotReader slots(c.fd, file_size);
    if (!slots.ready()) {
        PR_DEBUG("malloc failed %u", SlotReader::kWindow);
        return -4;
    }
    for (u32 i = 0; i < c.img->hd.mag_rec_cnt; ++i) {
        MAG_REC_S &r = c.img->rec[i];
        if (r.valid == 0) {
            PR_TRACE("key %s is invaild, don't crc check", r.key);
            continue;
        }
        if (!value_ok(c, r, file_size, slots)) {
            r.valid = 0;
            c.damaged[i] = 1;
            c.dropped += 1;
        }
    }
    // Under a wrong key every value fails: the key file is the cause, which
    // the caller tells in one line.
    for (u32 i = 0; i < c.img->hd.mag_rec_cnt && !wrong_key(c); ++i) {
        if (c.damaged[i] != 0) {
            PR_ERR("%s: value of key %s is damaged", name, c.img->rec[i].key);
        }
    }
    return 0;
}

// Writes good live values into a new data file, encrypting plain ones: the
// values of `main`, and for each key whose value in main is damaged, that
// key's value in `spare` when it is good there. Freed slots are left out,
// so no old plain value survives a conversion.
struct Rebuild {
    const UDB_S *db;
    const Candidate *main;
    const Candidate *spare;
    u8 *buf;
    u32 at;
};

i32 find_live(const HdImage &img, const char *key)
{
    for (u32 i = 0; i < img.hd.mag_rec_cnt; ++i) {
        if (img.rec[i].valid != 0 && strncmp(img.rec[i].key, key, kKeyField) == 0) {
            return static_cast<i32>(i);
        }
    }
    return -1;
}

i32 copy_value(i32 fd, Rebuild &rb, const Candidate &src, const MAG_REC_S &r, MAG_REC_S &o)
{
    i32 rc = dbio::read_at(src.fd, r.start, rb.buf, r.datalen);
    u8 *stored = rb.buf;
    u32 len = r.datalen;
    if (rc == 0 && src.plain) {
        PR_DEBUG("Upgrade key:%s", r.key);
        rc = aes128_ecb_encode(rb.buf, static_cast<i32>(r.datalen), &stored, &len, rb.db->key);
        if (rc == 0 && len > kMaxStored) {
            rc = -2;
        }
    }
    if (rc == 0) {
        // Keep the slot's room for longer values unless it is absurd.
        const u32 size = r.size >= len && r.size <= slot_size_for(kMaxStored) ? r.size : slot_size_for(len);
        o.valid = 1;
        memcpy(o.key, r.key, sizeof(o.key));
        o.size = size;
        o.start = rb.at;
        o.datalen = static_cast<u16>(len);
        o.crc32 = hash_crc32i_total(stored, len);
        rc = dbio::write_at(fd, rb.at, stored, len);
        if (rc == 0) {
            rc = dbio::write_zeros_at(fd, static_cast<u64>(rb.at) + len, size - len);
        }
        rb.at += size;
    }
    if (stored != rb.buf) {
        Free(stored);
    }
    return rc;
}

i32 fill_rebuilt(i32 fd, void *ctx)
{
    auto &rb = *static_cast<Rebuild *>(ctx);
    const Candidate &main = *rb.main;
    HdImage &out = *rb.db->next;
    fresh_header(&out);
    out.hd.wr_count = main.as_is ? main.img->hd.wr_count : 0;
    rb.buf = static_cast<u8 *>(Malloc(kMaxStored));
    if (rb.buf == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    rb.at = kHdSize;
    u32 n = 0;
    i32 rc = 0;
    for (u32 i = 0; rc == 0 && i < main.img->hd.mag_rec_cnt; ++i) {
        const MAG_REC_S &r = main.img->rec[i];
        if (r.valid != 0) {
            rc = copy_value(fd, rb, main, r, out.rec[n++]);
            continue;
        }
        const i32 j = main.damaged[i] != 0 && rb.spare != nullptr ? find_live(*rb.spare->img, r.key) : -1;
        if (j >= 0) {
            PR_ERR("value of key %s taken from the backup", r.key);
            rc = copy_value(fd, rb, *rb.spare, rb.spare->img->rec[j], out.rec[n++]);
        }
    }
    Free(rb.buf);
    if (rc != 0) {
        return rc;
    }
    out.hd.mag_rec_cnt = n;
    seal_header(&out);
    return dbio::write_at(fd, 0, &out, kHdSize);
}

i32 fill_fresh(i32 fd, void *ctx)
{
    HdImage &out = *static_cast<const UDB_S *>(ctx)->next;
    fresh_header(&out);
    seal_header(&out);
    return dbio::write_at(fd, 0, &out, kHdSize);
}

// Keeps a copy of a damaged data file, replacing an older one.
void keep_damaged_data(const UDB_S &db)
{
    auto *bad = static_cast<char *>(Malloc(2 * PATH_MAX));
    if (bad == nullptr) {
        return;
    }
    char *bad_tmp = bad + PATH_MAX;
    const i32 rc = path_cat(bad, db.path, "_bad") && path_cat(bad_tmp, db.path, "_bad.tmp")
                       ? dbio::replace_file_from(bad, bad_tmp, db.fd)
                       : -1;
    PR_ERR("damaged data file kept as %s: %d", bad, rc);
    Free(bad);
}

void set_damaged_backup_aside(const UDB_S &db)
{
    auto *bad = static_cast<char *>(Malloc(PATH_MAX));
    if (bad == nullptr) {
        return;
    }
    i32 rc = path_cat(bad, db.bak_path, "_bad") ? dbio::ops().rename(db.bak_path, bad) : -1;
    // Else a power cut brings the damaged backup back under its name.
    if (rc == 0) {
        rc = dbio::sync_dir_of(db.bak_path);
    }
    PR_ERR("damaged backup file kept as %s: %d", bad, rc);
    Free(bad);
}

// Replaces the data file with the good values of main (and of spare for
// keys damaged in main), or with a fresh store when main is nullptr; opens
// it and reads its header back.
i32 install(UDB_S &db, const Candidate *main, const Candidate *spare)
{
    const dbio::FileOps &io = dbio::ops();
    // The journal names changes of the file being replaced.
    if (journal_reset(db) != 0) {
        PR_WARN("journal cannot be reset");
    }
    // The old data file may be the source: it is closed once replaced.
    Rebuild rb{&db, main, spare, nullptr, 0};
    i32 rc = main != nullptr ? dbio::replace_file_with(db.path, db.tmp_path, fill_rebuilt, &rb)
                             : dbio::replace_file_with(db.path, db.tmp_path, fill_fresh, &db);
    if (db.fd >= 0) {
        io.close(db.fd);
        db.fd = -1;
    }
    if (rc != 0) {
        PR_DEBUG("__write_data_hd error:%d", rc);
        return -5;
    }
    db.fd = io.open(db.path, dbio::kOpenReadWrite);
    if (db.fd < 0) {
        PR_DEBUG("open file fails");
        return -3;
    }
    rc = dbio::read_at(db.fd, 0, db.hd, kHdSize);
    const i64 size = dbio::file_size(db.fd);
    if (rc != 0 || size < 0 || header_fault(*db.hd, kVersion, static_cast<u64>(size)) != nullptr) {
        PR_ERR("new data file does not read back: %d", rc);
        return -5;
    }
    return 0;
}

// Files that cannot be opened refuse the start (-3); a read-only medium or
// missing permission is the usual cause, and the log says which.
i32 open_existing(const char *path, u32 flags, i32 *fd)
{
    *fd = dbio::ops().open(path, flags);
    if (*fd < 0) {
        const i32 err = -*fd;
        const char *how = (flags & dbio::kOpenReadWrite) != 0 ? "for writing" : "for reading";
        if (err == EROFS) {
            PR_ERR("storage file %s cannot be opened %s: the storage is read-only", path, how);
        } else if (err == EACCES || err == EPERM) {
            PR_ERR("storage file %s cannot be opened %s: no permission", path, how);
        } else {
            PR_ERR("storage file %s cannot be opened %s: error %d", path, how, *fd);
        }
        return -3;
    }
    return 0;
}

// One line for values that do not decrypt: the key file is lost, damaged or
// belongs to other data.
void log_wrong_key(const UDB_S &db, const char *what)
{
    if (dbio::ops().exists(db.key_path) == 0) {
        PR_ERR("key file %s is missing and the %s does not decrypt under the caller's key", db.key_path, what);
    } else {
        PR_ERR("the %s does not decrypt under the key in key file %s (damaged or of other data)", what,
               db.key_path);
    }
}

// Picks what the store opens from: the data file as it is when it is whole;
// else the data file's good values (with the backup's for keys whose value
// is damaged in the data file) when its header is usable; else the
// backup's good values; else a fresh store.
i32 recover(UDB_S &db, bool data_exists, bool bak_exists)
{
    Candidate data;
    data.fd = db.fd;
    data.img = db.hd;
    data.aes = &db.aes;
    if (data_exists) {
        PR_DEBUG("read from normal file");
        if (load(data, "data file") != 0) {
            return -4;
        }
        if (wrong_key(data)) {
            log_wrong_key(db, "data file");
            return kErrKeyFile;
        }
        if (data.header_ok && data.as_is && data.dropped == 0) {
            PR_DEBUG("read from normal file success");
            return 0;
        }
    }
    Candidate bak;
    bak.aes = &db.aes;
    i32 rc = 0;
    const bool need_bak = !(data.header_ok && data.dropped == 0);
    if (need_bak && bak_exists && open_existing(db.bak_path, dbio::kOpenRead, &bak.fd) == 0) {
        bak.img = static_cast<HdImage *>(Malloc(kHdSize));
        rc = bak.img == nullptr ? -4 : load(bak, "backup file");
        if (rc == 0 && wrong_key(bak)) {
            log_wrong_key(db, "backup file");
            rc = kErrKeyFile;
        }
    }
    if (rc == 0) {
        const Candidate *main = data.header_ok ? &data : bak.header_ok ? &bak : nullptr;
        const Candidate *spare = main == &data && bak.header_ok ? &bak : nullptr;
        if (main == &bak) {
            PR_DEBUG("restore from bak file");
        } else if (main == nullptr) {
            PR_DEBUG("init NEW normal file");
        }
        if (data_exists && (main != &data || data.dropped > 0)) {
            keep_damaged_data(db);
        }
        rc = install(db, main, spare);
        if (rc == 0 && bak.fd >= 0 && !(bak.header_ok && bak.dropped == 0)) {
            dbio::ops().close(bak.fd);
            bak.fd = -1;
            set_damaged_backup_aside(db);
        }
    }
    if (bak.fd >= 0) {
        dbio::ops().close(bak.fd);
    }
    Free(bak.img);
    return rc;
}

void close_files(UDB_S &db)
{
    const dbio::FileOps &io = dbio::ops();
    if (db.fd >= 0) {
        io.close(db.fd);
    }
    if (db.jfd >= 0) {
        io.close(db.jfd);
    }
    db.fd = -1;
    db.jfd = -1;
}

void release_store(UDB_S *db)
{
    close_files(*db);
    db->aes.wipe();
    memset(db->key, 0, sizeof(db->key));
    Free(db->hd);
    Free(db->next);
    Free(db);
}

}  // namespace

i32 open_files(UDB_S &db, const u8 *caller_key)
{
    const dbio::FileOps &io = dbio::ops();
    const i32 data_ex = io.exists(db.path);
    const i32 bak_ex = io.exists(db.bak_path);
    if (data_ex < 0 || bak_ex < 0) {
        PR_ERR("storage directory of %s cannot be read: %d", db.path, data_ex < 0 ? data_ex : bak_ex);
        return -3;
    }
    // An existing data file that cannot be opened stops here, before any
    // key file is written.
    if (data_ex == 1 && open_existing(db.path, dbio::kOpenReadWrite, &db.fd) != 0) {
        return -3;
    }
    if (data_ex == 0 && bak_ex == 0) {
        PR_DEBUG("both file not exist %s", db.path);
    }
    bool keep_caller_key = false;
    i32 rc = settle_key(db, caller_key, data_ex == 1 || bak_ex == 1, &keep_caller_key);
    if (rc != 0) {
        return rc;
    }
    if (db.aes.prepare(db.key) != 0) {
        PR_ERR("store key cannot be prepared");
        return -4;
    }
    const i32 jnl_ex = io.exists(db.jnl_path);
    if (open_existing(db.jnl_path, dbio::kOpenReadWrite | dbio::kOpenCreate, &db.jfd) != 0) {
        return -3;
    }
    if (data_ex == 1) {
        journal_recover(db);
    }
    rc = recover(db, data_ex == 1, bak_ex == 1);
    // The write counter may start over from here (a rebuilt file): no record
    // of an earlier run may stay to be taken for a later one.
    if (rc == 0 && journal_reset(db) != 0) {
        PR_WARN("journal cannot be reset");
        if (db.jfd < 0) {
            rc = -3;
        }
    }
    // A journal just made must outlive a power cut by name, or the first
    // change's torn bytes could not be redone.
    if (rc == 0 && jnl_ex != 1 && dbio::sync_dir_of(db.jnl_path) != 0) {
        PR_WARN("storage directory cannot be synced");
    }
    if (rc == 0) {
        db.hd_reg = crc::image_reg(*db.hd);
    }
    if (rc == 0 && keep_caller_key && write_key_file(db) != 0) {
        // The caller's key serves again at the next start.
        PR_DEBUG("get enc key failed");
    }
    return rc;
}

}  // namespace vexo::kvs

using namespace vexo::kvs;

extern "C" {

VEXO_API i32 simplekv_init(const char *dir, const u8 *key, u32 key_len)
{
    // Held over the whole opening, so that two callers never open the store
    // twice, and no operation sees it half made.
    const mutex_handle lock_handle = store_lock();
    if (lock_handle == nullptr) {
        PR_DEBUG("store lock cannot be made");
        return -7;
    }
    vexo::MutexGuard lock(lock_handle);
    if (udb != nullptr) {
        PR_DEBUG("has inited");
        return 0;
    }
    if (key == nullptr || key_len != kKeyLen) {
        PR_DEBUG("encrypt_key_len:%u or key is invalid.", key_len);
        return -8;
    }
    if (dir == nullptr || strlen(dir) > kMaxDirLen) {
        PR_DEBUG("path %s invalid", dir != nullptr ? dir : "(null)");
        return -1;
    }
    // The path is a prefix of the file names; a directory named without its
    // "/" still means the files inside it.
    char dir_slash[kMaxDirLen + 2];
    const size_t dir_len = strlen(dir);
    if (dir_len > 0 && dir[dir_len - 1] != '/' && vexo::dbio::is_dir(dir)) {
        memcpy(dir_slash, dir, dir_len);
        dir_slash[dir_len] = '/';
        dir_slash[dir_len + 1] = '\0';
        dir = dir_slash;
    }
    PR_DEBUG("path:%s", dir);
    auto *db = static_cast<UDB_S *>(Malloc(sizeof(UDB_S)));
    if (db == nullptr) {
        PR_DEBUG("malloc fail");
        return -2;
    }
    memset(db, 0, sizeof(*db));
    db->fd = -1;
    db->jfd = -1;
    db->jnl_limit = journal_limit();
    db->jnl_last = kNoRecord;
    // The directory is short enough (checked above) for every name.
    path_cat(db->path, dir, "vexo_user.db");
    path_cat(db->bak_path, dir, "vexo_user.db_bak");
    path_cat(db->key_path, dir, "vexo_enckey.db");
    path_cat(db->jnl_path, dir, "vexo_user.db_jnl");
    path_cat(db->tmp_path, dir, "vexo_user.db.tmp");
    path_cat(db->bak_tmp_path, dir, "vexo_user.db_bak.tmp");

    db->hd = static_cast<HdImage *>(Malloc(kHdSize));
    db->next = static_cast<HdImage *>(Malloc(kHdSize));
    if (db->hd == nullptr || db->next == nullptr) {
        PR_DEBUG("malloc fails %u", kHdSize);
        release_store(db);
        return -4;
    }
    fresh_header(db->hd);
    PR_DEBUG("create data hd success");

    i32 rc = open_files(*db, key);
    if (rc == 0) {
        db->epoch = g_epoch.fetch_add(1) + 1;
        rc = create_backup_timer(*db);
        if (rc != 0) {
            PR_DEBUG("sys_add_timer error:%d", rc);
            rc = -6;
        }
    }
    if (rc != 0) {
        release_store(db);
        return rc;
    }
    udb = db;
    PR_DEBUG("init from normal file success.");
    return 0;
}

VEXO_API i32 simplekv_deinit(void)
{
    UDB_S *db = nullptr;
    {
        vexo::MutexGuard lock(store_lock());
        db = udb;
        udb = nullptr;
        if (db != nullptr) {
            delete_backup_timer(*db);
            if (db->fd >= 0) {
                journal_close(*db);
            }
        }
    }
    if (db == nullptr) {
        PR_DEBUG("not inited");
        return 0;
    }
    release_store(db);
    return 0;
}

}  // extern "C"
