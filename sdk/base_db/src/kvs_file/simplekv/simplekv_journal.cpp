// Every change of the data file is first written whole to the journal
// ("vexo_user.db_jnl") and synced: that one sync commits it. Its slot bytes
// and new header then go into the data file without a sync of their own.
// The data file is synced only when the journal is full (a checkpoint),
// after which the journal is written over from its start again. A power cut
// while a record is written leaves it torn (it fails its CRC) and the
// change undone; a cut at any later moment is finished from the journal at
// the next start. So the data file always comes back with either the old or
// the new value of every key, and with every change reported done, even for
// a value rewritten in place.
//
// The journal is a run of records laid end to end, each: head, then per
// piece {u32 offset, u32 length, bytes}, then the new header block, then a
// CRC-32 over all of it. The head names the header the change was made on
// (write counter and CRC) and the header it makes; a record continues the
// run only when it was made on the header the one before it made. Written
// over in place, the file keeps its size, so a sync has no size to record.
// Records of an earlier run left beyond the current one never continue it:
// their write counters are lower. Where the counter starts over (at
// start-up, and by formatting) the journal is first emptied to no bytes.

#include <string.h>

#include "db_file_io.h"
#include "mem_pool.h"
#include "settings.h"
#include "simplekv_crc.h"
#include "simplekv_priv.h"
#include "uni_log.h"

namespace vexo::kvs {
namespace {

constexpr u32 kJnlMagic = 0x4A4B5856;  // "VXKJ"
constexpr u32 kMaxPieces = 2;
// The largest body: two pieces of a whole slot each, and the header block.
constexpr u32 kMaxBody = kMaxPieces * (8 + slot_size_for(kMaxStored)) + kHdSize;

struct JnlHead {
    u32 magic;
    u32 body_len;
    u32 base_wr;
    u32 base_crc;
    u32 new_wr;
    u32 new_crc;
    u32 pieces;
    u32 reserved;
};

struct PieceHead {
    u32 offset;
    u32 len;
};

const u8 kZeros[128] = {};

// Moves a register over a header block's worth of bytes.
constexpr u32 kImageShift = crc::x_pow_8n(kHdSize);

// Appends bytes to the journal and to its running CRC.
struct JnlWriter {
    i32 fd;
    u32 crc;
    i32 rc;

    void put(const void *data, u32 len)
    {
        if (write(data, len)) {
            crc = hash_crc32i_update(crc, data, len);
        }
    }

    // A header block whose register (from zero) is known: it extends the
    // CRC without a pass over its bytes.
    void put_image(const HdImage &img, u32 reg)
    {
        if (write(&img, kHdSize)) {
            crc = crc::mul(kImageShift, crc) ^ reg;
        }
    }

    bool write(const void *data, u32 len)
    {
        if (rc != 0 || len == 0) {
            return false;
        }
        const i32 n = dbio::ops().write(fd, data, len);
        if (n < 0 || static_cast<u32>(n) != len) {
            rc = n < 0 ? n : -1;
            return false;
        }
        return true;
    }

    void zeros(u32 len)
    {
        while (len > 0 && rc == 0) {
            const u32 n = len < sizeof(kZeros) ? len : static_cast<u32>(sizeof(kZeros));
            put(kZeros, n);
            len -= n;
        }
    }
};

u64 record_len(const JnlHead &h) { return sizeof(JnlHead) + static_cast<u64>(h.body_len) + sizeof(u32); }

JnlHead make_head(const UDB_S &db, const Piece *pieces, u32 count)
{
    JnlHead head{};
    head.magic = kJnlMagic;
    head.body_len = kHdSize;
    for (u32 i = 0; i < count; ++i) {
        head.body_len += sizeof(PieceHead) + pieces[i].len + pieces[i].zero_fill;
    }
    head.base_wr = db.hd->hd.wr_count;
    head.base_crc = db.hd->hd.crc32;
    head.new_wr = db.next->hd.wr_count;
    head.new_crc = db.next->hd.crc32;
    head.pieces = count;
    return head;
}

// Writes the record at the end of the run and syncs it: the commit.
// next_reg is the register of db.next.
i32 write_journal(UDB_S &db, const JnlHead &head, const Piece *pieces, u32 count, u32 next_reg)
{
    if (dbio::ops().seek(db.jfd, db.jnl_end, dbio::kSeekSet) < 0) {
        return -1;
    }
    JnlWriter w{db.jfd, hash_crc32i_init(), 0};
    w.put(&head, sizeof(head));
    for (u32 i = 0; i < count; ++i) {
        const PieceHead ph{pieces[i].offset, pieces[i].len + pieces[i].zero_fill};
        w.put(&ph, sizeof(ph));
        w.put(pieces[i].data, pieces[i].len);
        w.zeros(pieces[i].zero_fill);
    }
    w.put_image(*db.next, next_reg);
    const u32 crc = hash_crc32i_finish(w.crc);
    w.put(&crc, sizeof(crc));
    if (w.rc != 0) {
        return w.rc;
    }
    return dbio::sync_data(db.jfd);
}

i32 write_piece(i32 fd, const Piece &p)
{
    const i32 rc = dbio::write_at(fd, p.offset, p.data, p.len);
    return rc != 0 ? rc : dbio::write_zeros_at(fd, static_cast<u64>(p.offset) + p.len, p.zero_fill);
}

// Writes the pieces and then the header into the data file (unsynced).
i32 apply(i32 fd, const Piece *pieces, u32 count, const HdImage &hd)
{
    for (u32 i = 0; i < count; ++i) {
        const i32 rc = write_piece(fd, pieces[i]);
        if (rc != 0) {
            return rc;
        }
    }
    const i32 rc = dbio::write_at(fd, 0, &hd, kHdSize);
    if (rc != 0) {
        PR_DEBUG("write head fails %d len[%u]", rc, kHdSize);
    }
    return rc;
}

// A record read back and checked: its pieces point into body.
struct Journal {
    JnlHead head;
    u8 *body;
    Piece pieces[kMaxPieces];
    const HdImage *hd;
};

void release(Journal &j)
{
    Free(j.body);
    j.body = nullptr;
}

// 0 and a whole record at offset at; 1 when there is none (empty, torn or
// foreign); negative when it cannot be read.
i32 load_record(const UDB_S &db, u64 at, Journal *j)
{
    memset(j, 0, sizeof(*j));
    const i32 rc = dbio::read_at(db.jfd, at, &j->head, sizeof(j->head));
    if (rc == dbio::kShortRead) {
        return 1;
    }
    if (rc != 0) {
        return rc;
    }
    const JnlHead &h = j->head;
    if (h.magic != kJnlMagic || h.body_len < kHdSize || h.body_len > kMaxBody || h.pieces > kMaxPieces) {
        return 1;
    }
    j->body = static_cast<u8 *>(Malloc(h.body_len + sizeof(u32)));
    if (j->body == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    const i32 rd = dbio::read_at(db.jfd, at + sizeof(h), j->body, h.body_len + sizeof(u32));
    if (rd != 0) {
        release(*j);
        return rd == dbio::kShortRead ? 1 : rd;
    }
    u32 stored = 0;
    memcpy(&stored, j->body + h.body_len, sizeof(stored));
    u32 crc = hash_crc32i_update(hash_crc32i_init(), &h, sizeof(h));
    crc = hash_crc32i_finish(hash_crc32i_update(crc, j->body, h.body_len));
    if (crc != stored) {
        release(*j);
        return 1;
    }
    u32 at_body = 0;
    for (u32 i = 0; i < h.pieces; ++i) {
        PieceHead ph{};
        if (h.body_len - at_body < sizeof(ph) + kHdSize) {
            release(*j);
            return 1;
        }
        memcpy(&ph, j->body + at_body, sizeof(ph));
        at_body += sizeof(ph);
        if (ph.len > h.body_len - at_body - kHdSize) {
            release(*j);
            return 1;
        }
        j->pieces[i] = Piece{ph.offset, j->body + at_body, ph.len, 0};
        at_body += ph.len;
    }
    if (h.body_len - at_body != kHdSize) {
        release(*j);
        return 1;
    }
    j->hd = reinterpret_cast<const HdImage *>(j->body + at_body);
    return 0;
}

// Hands each record of the run that starts below limit to visit, in order.
// 0 and *end, the offset after the last one; negative when the journal
// cannot be read, or what visit returned when it failed.
template <typename Visit>
i32 walk(const UDB_S &db, u64 limit, Visit visit, u64 *end)
{
    u64 at = 0;
    JnlHead prev{};
    for (u32 n = 0; at < limit; ++n) {
        Journal j;
        const i32 rc = load_record(db, at, &j);
        if (rc < 0) {
            return rc;
        }
        const bool continues = rc == 0 && (n == 0 || (j.head.base_wr == prev.new_wr && j.head.base_crc == prev.new_crc));
        if (!continues) {
            release(j);
            break;
        }
        const i32 v = visit(j);
        prev = j.head;
        at += record_len(j.head);
        release(j);
        if (v != 0) {
            return v;
        }
    }
    *end = at;
    return 0;
}

// Writes the changes of the run up to end into the data file again, in
// order. 0 when all of them were.
i32 replay(UDB_S &db, u64 end)
{
    u64 done = 0;
    const i32 rc = walk(
        db, end, [&db](const Journal &j) { return apply(db.fd, j.pieces, j.head.pieces, *j.hd); }, &done);
    return rc != 0 ? rc : done == end ? 0 : -1;
}

// Marks the record at the end of the run as none, so that a change that
// was not committed is never taken for one.
void spoil(UDB_S &db)
{
    const JnlHead empty{};
    if (dbio::write_at(db.jfd, db.jnl_end, &empty, sizeof(empty)) == 0) {
        dbio::sync_data(db.jfd);
    }
}

bool names(const HdImage &img, u32 wr, u32 crc) { return img.hd.wr_count == wr && img.hd.crc32 == crc; }

}  // namespace

u32 journal_limit()
{
    const i64 bytes = settings::num(settings::Key::KvsJournalMaxBytes);
    return bytes >= 0 && bytes <= INT32_MAX ? static_cast<u32>(bytes) : 1048576;
}

i32 journal_reset(UDB_S &db)
{
    db.jnl_end = 0;
    db.jnl_last = kNoRecord;
    db.redo_pending = false;
    const dbio::FileOps &io = dbio::ops();
    if (db.jfd >= 0 && dbio::file_size(db.jfd) == 0) {
        return 0;
    }
    if (db.jfd >= 0) {
        io.close(db.jfd);
    }
    db.jfd = io.open(db.jnl_path, dbio::kOpenReadWrite | dbio::kOpenCreate | dbio::kOpenTruncate);
    return db.jfd < 0 ? db.jfd : dbio::sync_file(db.jfd);
}

i32 journal_settle(UDB_S &db)
{
    if (!db.redo_pending) {
        return 0;
    }
    const i32 rc = replay(db, db.jnl_end);
    if (rc == 0) {
        db.redo_pending = false;
    }
    return rc;
}

i32 journal_checkpoint(UDB_S &db)
{
    if (db.jnl_end == 0) {
        return 0;
    }
    i32 rc = journal_settle(db);
    if (rc == 0) {
        rc = dbio::sync_data(db.fd);
    }
    if (rc != 0) {
        PR_ERR("data file cannot be synced: %d", rc);
        return rc;
    }
    db.jnl_end = 0;
    return 0;
}

i32 journal_restart(UDB_S &db)
{
    const i32 rc = journal_checkpoint(db);
    return rc != 0 ? rc : journal_reset(db);
}

i32 journal_commit(UDB_S &db, const Piece *pieces, u32 count)
{
    // A change must never be journaled over one that is not yet finished.
    if (journal_settle(db) != 0) {
        PR_ERR("an earlier change is still unfinished; change refused");
        return kErrUndone;
    }
    const u32 next_reg = crc::seal_from(*db.hd, db.hd_reg, db.next);
    const JnlHead head = make_head(db, pieces, count);
    if (db.jnl_end > 0 && db.jnl_end + record_len(head) > db.jnl_limit && journal_checkpoint(db) != 0) {
        return kErrUndone;
    }
    const i32 jrc = write_journal(db, head, pieces, count, next_reg);
    if (jrc != 0) {
        // Nothing reached the data file.
        PR_DEBUG("write journal fails %d", jrc);
        spoil(db);
        return kErrUndone;
    }
    // Committed: the journal alone brings the change back from here on.
    db.jnl_last = db.jnl_end;
    db.jnl_end += static_cast<u32>(record_len(head));
    i32 rc = apply(db.fd, pieces, count, *db.next);
    memcpy(db.hd, db.next, kHdSize);
    db.hd_reg = next_reg;
    if (rc != 0) {
        PR_DEBUG("write data fail, ret = %d", rc);
        rc = replay(db, db.jnl_end);
    }
    if (rc != 0) {
        // Later operations finish it first; the next start does in any case.
        PR_ERR("change committed but the data file could not be written: %d", rc);
        db.redo_pending = true;
    }
    return 0;
}

void journal_close(UDB_S &db)
{
    const u32 last = db.jnl_last;
    if (journal_checkpoint(db) != 0 || last == kNoRecord || last == 0) {
        return;
    }
    // A record made after the last one would be the only one to continue
    // it, and none is: what follows the copy ends the run.
    Journal j;
    if (load_record(db, last, &j) != 0) {
        return;
    }
    if (dbio::write_at(db.jfd, 0, &j.head, sizeof(j.head)) == 0 &&
        dbio::write_at(db.jfd, sizeof(j.head), j.body, j.head.body_len + sizeof(u32)) == 0) {
        dbio::sync_data(db.jfd);
    }
    release(j);
}

void journal_recover(UDB_S &db)
{
    HdImage *cur = db.next;
    const bool read = dbio::read_at(db.fd, 0, cur, kHdSize) == 0;
    const bool whole = read && cur->hd.crc32 == header_crc(*cur);
    // A torn header can only come from the changes the journal holds:
    // headers are written nowhere else, and only over a current-version file
    // (even torn, its first fields are those of an old or a new header).
    const bool current = !read || (cur->hd.version == kVersion && cur->hd.data_hd_size == kHdSize);
    // Whether the data file holds the header the run started on or one it
    // made: else the run belongs to another data file.
    bool known = false;
    u32 records = 0;
    u64 end = 0;
    const i32 rc = walk(
        db, UINT64_MAX,
        [&](const Journal &j) {
            known = known || (whole && ((records == 0 && names(*cur, j.head.base_wr, j.head.base_crc)) ||
                                        names(*cur, j.head.new_wr, j.head.new_crc)));
            ++records;
            return 0;
        },
        &end);
    if (rc != 0) {
        PR_ERR("journal cannot be read: %d", rc);
        return;
    }
    // A header on the medium does not prove that the slot bytes written
    // before it got there too: pages go out in any order. Writing the run
    // again is harmless, since nothing touches the data file after it.
    if (records == 0 || !current || (whole && !known)) {
        return;
    }
    PR_NOTICE("finishing the last %u changes from the journal", records);
    i32 done = replay(db, end);
    if (done == 0) {
        done = dbio::sync_file(db.fd);
    }
    if (done != 0) {
        PR_ERR("finishing the last changes failed: %d", done);
    }
}

}  // namespace vexo::kvs
