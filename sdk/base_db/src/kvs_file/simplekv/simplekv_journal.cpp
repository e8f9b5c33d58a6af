// Every change of the data file is first written whole to the journal
// ("vexo_user.db_jnl") and synced; only then are its slot bytes and the new
// header written into the data file. A power cut while the journal is
// written leaves the data file untouched (the torn journal fails its CRC);
// a cut while the data file is written is finished from the journal at the
// next start. So the data file always comes back with either the old or the
// new value of every key, even for a value rewritten in place.
//
// Journal: head, then per piece {u32 offset, u32 length, bytes}, then the
// new header block, then a CRC-32 over all of it. The head names the header
// the change was made on (write counter and CRC) and the header it makes.
#include <string.h>

#include "db_file_io.h"
#include "mem_pool.h"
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

// Appends bytes to the journal and to its running CRC.
struct JnlWriter {
    i32 fd;
    u32 crc;
    i32 rc;

    void put(const void *data, u32 len)
    {
        if (rc != 0 || len == 0) {
            return;
        }
        const i32 n = dbio::ops().write(fd, data, len);
        if (n < 0 || static_cast<u32>(n) != len) {
            rc = n < 0 ? n : -1;
            return;
        }
        crc = hash_crc32i_update(crc, data, len);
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

i32 write_journal(UDB_S &db, const Piece *pieces, u32 count)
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

    if (dbio::ops().seek(db.jfd, 0, dbio::kSeekSet) < 0) {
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
    w.put(db.next, kHdSize);
    const u32 crc = hash_crc32i_finish(w.crc);
    w.put(&crc, sizeof(crc));
    if (w.rc != 0) {
        return w.rc;
    }
    return dbio::sync_file(db.jfd);
}

i32 write_piece(i32 fd, const Piece &p)
{
    const i32 rc = dbio::write_at(fd, p.offset, p.data, p.len);
    return rc != 0 ? rc : dbio::write_zeros_at(fd, static_cast<u64>(p.offset) + p.len, p.zero_fill);
}

// Writes the pieces and then the header into the data file and syncs it.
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
        return rc;
    }
    return dbio::sync_file(fd);
}

// A journal read back and checked: its pieces point into body.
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

// 0 and a whole journal; 1 when there is none (empty, torn or foreign);
// negative when it cannot be read.
i32 load_journal(const UDB_S &db, Journal *j)
{
    memset(j, 0, sizeof(*j));
    const i32 rc = dbio::read_at(db.jfd, 0, &j->head, sizeof(j->head));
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
    const i32 rd = dbio::read_at(db.jfd, sizeof(h), j->body, h.body_len + sizeof(u32));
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
    u32 at = 0;
    for (u32 i = 0; i < h.pieces; ++i) {
        PieceHead ph{};
        if (h.body_len - at < sizeof(ph) + kHdSize) {
            release(*j);
            return 1;
        }
        memcpy(&ph, j->body + at, sizeof(ph));
        at += sizeof(ph);
        if (ph.len > h.body_len - at - kHdSize) {
            release(*j);
            return 1;
        }
        j->pieces[i] = Piece{ph.offset, j->body + at, ph.len, 0};
        at += ph.len;
    }
    if (h.body_len - at != kHdSize) {
        release(*j);
        return 1;
    }
    j->hd = reinterpret_cast<const HdImage *>(j->body + at);
    return 0;
}

// Writes the journal's change into the data file again. 0 when done.
i32 redo(UDB_S &db)
{
    Journal j;
    const i32 rc = load_journal(db, &j);
    if (rc != 0) {
        return rc > 0 ? -1 : rc;
    }
    const i32 applied = apply(db.fd, j.pieces, j.head.pieces, *j.hd);
    release(j);
    return applied;
}

}  // namespace

i32 journal_reset(UDB_S &db)
{
    const JnlHead empty{};
    const i32 rc = dbio::write_at(db.jfd, 0, &empty, sizeof(empty));
    return rc != 0 ? rc : dbio::sync_file(db.jfd);
}

i32 journal_settle(UDB_S &db)
{
    if (!db.redo_pending) {
        return 0;
    }
    const i32 rc = redo(db);
    if (rc == 0) {
        db.redo_pending = false;
    }
    return rc;
}

i32 journal_commit(UDB_S &db, const Piece *pieces, u32 count)
{
    // A change must never be journaled over one that is not yet finished.
    if (journal_settle(db) != 0) {
        PR_ERR("an earlier change is still unfinished; change refused");
        return kErrUndone;
    }
    seal_header(db.next);
    const i32 jrc = write_journal(db, pieces, count);
    if (jrc != 0) {
        // Nothing reached the data file. Spoil the torn journal so that it is
        // never taken for a committed one.
        PR_DEBUG("write journal fails %d", jrc);
        journal_reset(db);
        return kErrUndone;
    }
    // Committed: the journal alone brings the change back from here on.
    i32 rc = apply(db.fd, pieces, count, *db.next);
    if (rc != 0) {
        PR_DEBUG("write data fail, ret = %d", rc);
        rc = redo(db);
    }
    memcpy(db.hd, db.next, kHdSize);
    if (rc != 0) {
        // Later operations finish it first; the next start does in any case.
        PR_ERR("change committed but the data file could not be written: %d", rc);
        db.redo_pending = true;
    }
    return 0;
}

void journal_recover(UDB_S &db)
{
    Journal j;
    if (load_journal(db, &j) != 0) {
        return;
    }
    HdImage *cur = db.next;
    const bool read = dbio::read_at(db.fd, 0, cur, kHdSize) == 0;
    const bool whole = read && cur->hd.crc32 == header_crc(*cur);
    const bool applied = whole && cur->hd.wr_count == j.head.new_wr && cur->hd.crc32 == j.head.new_crc;
    const bool base = whole && cur->hd.wr_count == j.head.base_wr && cur->hd.crc32 == j.head.base_crc;
    // A torn header can only come from the change the journal holds: headers
    // are written nowhere else, and only over a current-version file (even
    // torn, its first fields are those of the old or the new header).
    const bool current = !read || (cur->hd.version == kVersion && cur->hd.data_hd_size == kHdSize);
    // A new header on the medium does not prove that the slot bytes written
    // before it got there too: both went out under one sync, and the system
    // may write a file's pages back in any order. Writing the change again
    // is harmless, since nothing touches the data file after it.
    if (current && (base || applied || !whole)) {
        PR_NOTICE("finishing the last change from the journal");
        const i32 rc = apply(db.fd, j.pieces, j.head.pieces, *j.hd);
        if (rc != 0) {
            PR_ERR("finishing the last change failed: %d", rc);
        }
    }
    release(j);
}

}  // namespace vexo::kvs
