// The open file key-value store: write, read, prefix read, delete, prefix
// delete, format, factory reset and the status dump. Every change is made
// in a scratch copy of the header and committed through the journal, so the
// in-memory header always equals the one in the data file.
#include <strings.h>

#include <atomic>

#include "db_file_io.h"
#include "lazy_mutex.h"
#include "mem_pool.h"
#include "simplekv.h"
#include "simplekv_priv.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_guard.h"

namespace vexo::kvs {

UDB_S *udb = nullptr;

namespace {
std::atomic<mutex_handle> g_store_lock{nullptr};
}  // namespace

mutex_handle store_lock() { return lazy_mutex(g_store_lock); }

namespace {

constexpr u32 kMaxKeyArg = 1000;
constexpr i32 kNoRoom = -100;

// The open store, or nullptr (also after a factory reset). Lock held.
UDB_S *usable()
{
    if (udb == nullptr || udb->fd < 0) {
        PR_DEBUG("not inited");
        return nullptr;
    }
    return udb;
}

// Wipes a buffer that held plain text, then releases it.
void secure_free(u8 *buf, u32 len)
{
    volatile u8 *b = buf;
    for (u32 i = 0; i < len; ++i) {
        b[i] = 0;
    }
    Free(buf);
}

// Any non-zero mark is live, as start-up checks it: a record is never
// readable and free at once.
bool live(const MAG_REC_S &r) { return r.valid != 0; }

// key fits (key_fits).
i32 find_exact(const HdImage &img, const char *key)
{
    const size_t len = strlen(key);
    for (u32 i = 0; i < img.hd.mag_rec_cnt; ++i) {
        if (live(img.rec[i]) && record_key_is(img.rec[i], key, len)) {
            return static_cast<i32>(i);
        }
    }
    return -1;
}

bool prefix_match(const MAG_REC_S &r, const char *prefix, size_t len)
{
    return live(r) && strncasecmp(r.key, prefix, len) == 0;
}

// The nth prefix match (0 and 1 both the first), or -1.
i32 find_prefix(const HdImage &img, const char *prefix, u32 nth)
{
    const size_t len = strlen(prefix);
    u32 seen = 0;
    for (u32 i = 0; i < img.hd.mag_rec_cnt; ++i) {
        if (!prefix_match(img.rec[i], prefix, len)) {
            continue;
        }
        ++seen;
        PR_TRACE("Fuzzy Find %s %s %u and skipIdx:%u", prefix, img.rec[i].key, i, nth);
        if (seen >= nth) {
            return static_cast<i32>(i);
        }
    }
    return -1;
}

// Stores the encrypted bytes under key: in place when the key's slot holds
// them, else in the first freed slot that does, else in a new slot.
i32 write_raw(UDB_S &db, const char *key, const u8 *stored, u32 len)
{
    PR_TRACE("write key:%s And Value Len:%u", key, len);
    HdImage &next = *db.next;
    memcpy(&next, db.hd, kHdSize);
    const u32 cnt = next.hd.mag_rec_cnt;

    const i32 old = find_exact(next, key);
    i32 target = -1;
    if (old >= 0) {
        if (next.rec[old].size >= len) {
            target = old;
            PR_DEBUG("%d key same AND size old %u >= new %u", old, next.rec[old].size, len);
        } else {
            PR_DEBUG("%d key same BUT size old %u < new %u need find new hd", old, next.rec[old].size, len);
        }
    }
    for (u32 i = 0; target < 0 && i < cnt; ++i) {
        if (!live(next.rec[i]) && next.rec[i].size >= len) {
            target = static_cast<i32>(i);
            PR_DEBUG("%u valid is false AND size old %u >= new %u", i, next.rec[i].size, len);
        }
    }

    bool new_slot = false;
    if (target < 0) {
        const u64 start = slots_end(next);
        const u32 size = slot_size_for(len);
        if (cnt >= next.hd.mag_rec_max || cnt >= kRecMax || start + size > UINT32_MAX) {
            PR_DEBUG("No Available Space %u %u!!", cnt, next.hd.mag_rec_max);
            show_status_locked(db);
            return kNoRoom;
        }
        target = static_cast<i32>(cnt);
        memset(&next.rec[target], 0, sizeof(MAG_REC_S));
        next.rec[target].size = size;
        next.rec[target].start = static_cast<u32>(start);
        next.hd.mag_rec_cnt = cnt + 1;
        new_slot = true;
        PR_DEBUG("new space %d startpos:%u size:%u", target, next.rec[target].start, size);
    }
    if (old >= 0 && old != target) {
        next.rec[old].valid = 0;
    }
    MAG_REC_S &r = next.rec[target];
    r.valid = 1;
    memset(r.key, 0, sizeof(r.key));
    memcpy(r.key, key, strlen(key));
    r.datalen = static_cast<u16>(len);
    r.reserved = 0;
    r.crc32 = hash_crc32i_total(stored, len);

    const Piece piece{r.start, stored, len, new_slot ? r.size - len : 0};
    if (journal_commit(db, &piece, 1) != 0) {
        PR_DEBUG("fwrite fails %d, change undone", target);
        return kErrUndone;
    }
    start_backup_timer(db);
    PR_DEBUG("write success");
    return 0;
}

// Reads, checks and decrypts record idx in one buffer, which it hands out:
// the plain text with its padding, then a NUL. A value whose bytes fail
// their CRC or whose padding is not PKCS#7 is damaged (-6), never a length.
i32 read_raw(UDB_S &db, i32 idx, u8 **value, u32 *len)
{
    const MAG_REC_S &r = db.hd->rec[idx];
    if (r.datalen == 0 || r.datalen % AES_BLOCK_LEN != 0) {
        PR_DEBUG("key[%s] stored length %u invalid", r.key, r.datalen);
        return -6;
    }
    auto *buf = static_cast<u8 *>(Malloc(r.datalen + 1U));
    if (buf == nullptr) {
        PR_DEBUG("malloc failed %u", r.datalen);
        return -4;
    }
    const i32 rd = dbio::read_at(db.fd, r.start, buf, r.datalen);
    if (rd != 0) {
        PR_DEBUG("read data fails %d %u", rd, r.datalen);
        Free(buf);
        return -5;
    }
    const u32 crc = hash_crc32i_total(buf, r.datalen);
    if (crc != r.crc32) {
        PR_DEBUG("data crc32 check fails %u %u", crc, r.crc32);
        Free(buf);
        return -6;
    }
    const i32 dec = db.aes.decrypt(buf, r.datalen, buf);
    buf[r.datalen] = '\0';
    const i32 actual = dec == 0 ? aes_get_actual_length(buf, static_cast<i32>(r.datalen)) : -1;
    if (actual < 0) {
        if (dec != 0) {
            PR_DEBUG("aes128_ecb_decode fail. %d", dec);
        } else {
            PR_DEBUG("key[%s] padding invalid", r.key);
        }
        secure_free(buf, r.datalen);
        return -6;
    }
    *value = buf;
    *len = static_cast<u32>(actual);
    return 0;
}

i32 read_locked(const char *key, bool fuzzy, u32 nth, u8 **value, u32 *len)
{
    UDB_S *db = usable();
    if (db == nullptr || !key_fits(key)) {
        return -2;
    }
    *value = nullptr;
    *len = 0;
    journal_settle(*db);
    PR_TRACE("read key:%s isFuzzy:%d skipCnt:%u", key, fuzzy, nth);
    const i32 idx = fuzzy ? find_prefix(*db->hd, key, nth) : find_exact(*db->hd, key);
    if (idx < 0) {
        PR_DEBUG("no key find");
        return -3;
    }
    const i32 rc = read_raw(*db, idx, value, len);
    if (rc != 0) {
        PR_DEBUG("__read_kv_raw fail. %d", rc);
    }
    return rc;
}

i32 delete_kv(const char *key, bool fuzzy)
{
    PR_TRACE("delete key:%s isFuzzy:%d", key != nullptr ? key : "", fuzzy);
    if (key == nullptr || !key_fits(key)) {
        return -1;
    }
    MutexGuard lock(store_lock());
    UDB_S *db = usable();
    if (db == nullptr) {
        return -2;
    }
    HdImage &next = *db->next;
    memcpy(&next, db->hd, kHdSize);
    const size_t len = strlen(key);
    u32 found = 0;
    for (u32 i = 0; i < next.hd.mag_rec_cnt; ++i) {
        const bool hit = fuzzy ? prefix_match(next.rec[i], key, len)
                               : live(next.rec[i]) && record_key_is(next.rec[i], key, len);
        if (hit) {
            next.rec[i].valid = 0;
            ++found;
            PR_DEBUG("Delete key:%u %s", i, next.rec[i].key);
            if (!fuzzy) {
                break;
            }
        }
    }
    if (found == 0) {
        PR_DEBUG("key:%s not find", key);
        return 0;
    }
    if (journal_commit(*db, nullptr, 0) != 0) {
        PR_DEBUG("write header fails");
        PR_DEBUG("Delete FAIL");
        return -2;
    }
    start_backup_timer(*db);
    PR_DEBUG("Delete success");
    return 0;
}

// Removes a file that may be absent; only a failure on an existing file
// counts.
i32 remove_if_present(const char *path)
{
    const dbio::FileOps &io = dbio::ops();
    if (io.exists(path) == 0) {
        return 0;
    }
    const i32 rc = io.remove(path);
    if (rc != 0) {
        PR_DEBUG("remove %s fail %d", path, rc);
    }
    return rc;
}

}  // namespace

void show_status_locked(const UDB_S &db)
{
    const DATA_HD_S &h = db.hd->hd;
    PR_DEBUG("file path:%s", db.path);
    PR_DEBUG("bak file path:%s", db.bak_path);
    PR_DEBUG("crc32:%u", h.crc32);
    PR_DEBUG("version:%u", h.version);
    PR_DEBUG("wr_count:%u", h.wr_count);
    PR_DEBUG("data_hd_size:%u", h.data_hd_size);
    PR_DEBUG("magic:0x%X", h.magic);
    PR_DEBUG("mag_rec_max:%u", h.mag_rec_max);
    PR_DEBUG("mag_rec_cnt:%u", h.mag_rec_cnt);
    PR_DEBUG("index\t\t valid\t\t key\t\t size\t\t start\t\t datalen\t\t crc32");
    for (u32 i = 0; i < h.mag_rec_cnt && i < kRecMax; ++i) {
        const MAG_REC_S &r = db.hd->rec[i];
        PR_DEBUG("%u\t\t %u\t\t %s\t\t %u\t\t 0x%X\t\t %u\t\t %u", i, r.valid, r.key, r.size, r.start,
                 r.datalen, r.crc32);
    }
}

}  // namespace vexo::kvs

using namespace vexo::kvs;

extern "C" {

VEXO_API i32 simplekv_write(const char *key, const u8 *value, u32 len)
{
    if (key == nullptr || value == nullptr) {
        return -1;
    }
    if (strnlen(key, kMaxKeyArg) >= kMaxKeyArg) {
        return -2;
    }
    // The stored length must fit the record's 16-bit length field.
    if (len == 0 || len > kMaxStored - AES_BLOCK_LEN) {
        PR_DEBUG("value length %u refused", len);
        return -2;
    }
    vexo::MutexGuard lock(store_lock());
    UDB_S *db = usable();
    if (db == nullptr) {
        return -3;
    }
    if (!key_fits(key)) {
        return -2;
    }
    // Padded and encrypted in place: the plain value never leaves the call.
    const u32 stored_len = len - len % AES_BLOCK_LEN + AES_BLOCK_LEN;
    auto *stored = static_cast<u8 *>(Malloc(stored_len));
    if (stored == nullptr) {
        PR_DEBUG("aes128_ecb_encode fail:%d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    memcpy(stored, value, len);
    aes_pkcs7padding_buffer(stored, static_cast<i32>(len));
    i32 rc = db->aes.encrypt(stored, stored_len, stored);
    if (rc != 0) {
        PR_DEBUG("aes128_ecb_encode fail:%d", rc);
        secure_free(stored, stored_len);
        return rc;
    }
    rc = write_raw(*db, key, stored, stored_len);
    Free(stored);
    if (rc != 0) {
        PR_DEBUG("write kv %s fail!!", key);
    }
    return rc;
}

VEXO_API i32 simplekv_read(const char *key, u8 **value, u32 *len)
{
    if (key == nullptr || value == nullptr || len == nullptr) {
        return -1;
    }
    vexo::MutexGuard lock(store_lock());
    const i32 rc = read_locked(key, false, 0, value, len);
    if (rc != 0) {
        PR_DEBUG("__read_kv_with_decode fail. %d", rc);
    }
    return rc;
}

VEXO_API i32 simplekv_fuzz_read(const char *prefix, u32 *index, u8 **value, u32 *len)
{
    if (prefix == nullptr || index == nullptr || value == nullptr || len == nullptr) {
        return -1;
    }
    vexo::MutexGuard lock(store_lock());
    const i32 rc = read_locked(prefix, true, *index, value, len);
    if (rc == 0) {
        *index += 1;
    }
    return rc;
}

VEXO_API i32 simplekv_delete(const char *key) { return delete_kv(key, false); }

VEXO_API i32 simplekv_fuzz_delete(const char *prefix) { return delete_kv(prefix, true); }

VEXO_API i32 simplekv_format(void)
{
    PR_DEBUG("format");
    vexo::MutexGuard lock(store_lock());
    UDB_S *db = usable();
    if (db == nullptr) {
        return -1;
    }
    fresh_header(db->next);
    if (journal_restart(*db) != 0 || journal_commit(*db, nullptr, 0) != 0) {
        PR_DEBUG("format fail %d", -2);
        return -2;
    }
    start_backup_timer(*db);
    PR_DEBUG("format success");
    return 0;
}

VEXO_API i32 simplekv_factory(void)
{
    vexo::MutexGuard lock(store_lock());
    UDB_S *db = usable();
    if (db == nullptr) {
        return -1;
    }
    // No timer or queued job may touch the store from here on.
    delete_backup_timer(*db);
    db->epoch += 1;
    const vexo::dbio::FileOps &io = vexo::dbio::ops();
    io.close(db->fd);
    io.close(db->jfd);
    db->fd = -1;
    db->jfd = -1;
    // The backup goes first: a data file left without it is still the store,
    // while a backup left without its data file would come back at start-up.
    i32 rc = remove_if_present(db->bak_path);
    if (rc == 0) {
        rc = remove_if_present(db->path);
    }
    if (rc == 0) {
        rc = remove_if_present(db->jnl_path);
    }
    vexo::dbio::sync_dir_of(db->path);
    return rc == 0 ? 0 : -1;
}

VEXO_API i32 simplekv_show_status(void)
{
    vexo::MutexGuard lock(store_lock());
    const UDB_S *db = usable();
    if (db == nullptr) {
        return -1;
    }
    show_status_locked(*db);
    return 0;
}

VEXO_API i32 simplekv_free_data(u8 *data)
{
    if (data == nullptr) {
        return -1;
    }
    Free(data);
    return 0;
}

}  // extern "C"
