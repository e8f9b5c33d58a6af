// Every change of the data file is first written to the journal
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
// piece {u32 offset, u32 length, bytes}, then the new header, then a CRC-32
// over all of it. The head names the header the change was made on (write
// counter and CRC) and the header it makes; a record continues the run only
// when it was made on the header the one before it made. The new header is
// either the whole block ("VXKJ" records, the only kind earlier versions
// wrote) or, after the first record of a run, only the parts of it the
// change touched, as pieces of the block ("VXKD"): the block is 28,700
// bytes, a change touches a few dozen of them, and the bytes a commit syncs
// are what it costs. A run is read from its first record, which is always
// whole, each later header rebuilt on the one before and checked against the
// CRC its record names. Written over in place, the file keeps its size, so
// a sync has no size to record; it grows ahead of the run by a run of zeros
// (no record) in steps, so that only a step's sync has one. Records of an
// earlier run left beyond the current one never continue it: their write
// counters are lower. Where the counter starts over (at start-up, and by
// formatting) the journal is first emptied to no bytes.

#include <string.h>

#include "db_file_io.h"
#include "mem_pool.h"
#include "settings.h"
#include "simplekv_crc.h"
#include "simplekv_priv.h"
#include "uni_log.h"

namespace vexo::kvs {
namespace {

constexpr u32 kJnlMagic = 0x4A4B5856;    // "VXKJ": the whole new header
constexpr u32 kDeltaMagic = 0x444B5856;  // "VXKD": the parts that changed
constexpr u32 kMaxPieces = 2;
constexpr u32 kGrowStep = 65536;
// Records up to this size are assembled in memory and written at once.
constexpr u32 kBufferedMax = 8192;
// Header parts closer than this go into the data file as one span.
constexpr u32 kSpanGap = 512;
// The head of the block, and each record a change touched.
constexpr u32 kMaxHdParts = 1 + crc::kMaxTouched;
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
    u32 hd_parts;  // parts of the header ("VXKD"); 0 in "VXKJ" records
};

struct PieceHead {
    u32 offset;
    u32 len;
};

const u8 kZeros[128] = {};

// Moves a register over a header block's worth of bytes.
constexpr u32 kImageShift = crc::x_pow_8n(kHdSize);

const u8 *bytes_of(const HdImage &img) { return reinterpret_cast<const u8 *>(&img); }

// A record to write: the pieces, and the new header whole (parts 0) or the
// parts of it listed.
struct Record {
    JnlHead head;
    const Piece *pieces;  // head.pieces of them
    const HdImage *hd;
    Piece parts[kMaxHdParts];
};

// Appends bytes to the journal and to its running CRC; with a buffer, a
// record that fits goes out in one write (a system call per field would
// cost a commit more than its sync's share on some machines).
struct JnlWriter {
    i32 fd;
    u32 crc;
    i32 rc;
    u8 *buf;
    u32 cap;
    u32 used;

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

    void put_pieces(const Piece *pieces, u32 count)
    {
        for (u32 i = 0; i < count; ++i) {
            const PieceHead ph{pieces[i].offset, pieces[i].len + pieces[i].zero_fill};
            put(&ph, sizeof(ph));
            put(pieces[i].data, pieces[i].len);
            zeros(pieces[i].zero_fill);
        }
    }

    bool write(const void *data, u32 len)
    {
        if (rc != 0 || len == 0) {
            return false;
        }
        if (buf != nullptr && cap - used >= len) {
            memcpy(buf + used, data, len);
            used += len;
            return true;
        }
        return flush() && direct(data, len);
    }

    bool flush()
    {
        const u32 n = used;
        used = 0;
        return n == 0 || direct(buf, n);
    }

    bool direct(const void *data, u32 len)
    {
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

u32 pieces_len(const Piece *pieces, u32 count)
{
    u32 len = 0;
    for (u32 i = 0; i < count; ++i) {
        len += sizeof(PieceHead) + pieces[i].len + pieces[i].zero_fill;
    }
    return len;
}

// Fills in the record's kind and body length from its pieces and parts.
void size_record(Record &r)
{
    const bool whole = r.head.hd_parts == 0;
    r.head.magic = whole ? kJnlMagic : kDeltaMagic;
    const u32 header_len = whole ? kHdSize : pieces_len(r.parts, r.head.hd_parts);
    r.head.body_len = pieces_len(r.pieces, r.head.pieces) + header_len;
}

// The record of the change from db.hd to db.next; the header goes whole
// when asked or when the change touched too much to list.
Record make_record(const UDB_S &db, const Piece *pieces, u32 count, const crc::Touched &touched, bool whole)
{
    Record r{};
    r.head.base_wr = db.hd->hd.wr_count;
    r.head.base_crc = db.hd->hd.crc32;
    r.head.new_wr = db.next->hd.wr_count;
    r.head.new_crc = db.next->hd.crc32;
    r.head.pieces = count;
    r.pieces = pieces;
    r.hd = db.next;
    if (!whole && !touched.many) {
        const u8 *img = bytes_of(*db.next);
        r.parts[0] = Piece{0, img, kHeadSize, 0};
        for (u32 i = 0; i < touched.count; ++i) {
            const u32 at = rec_offset(touched.index[i]);
            r.parts[1 + i] = Piece{at, img + at, kRecSize, 0};
        }
        r.head.hd_parts = 1 + touched.count;
    }
    size_record(r);
    return r;
}

// Writes the record at offset at, then zeros up to grow_to when that lies
// beyond it, and syncs: the commit. hd_reg is the register of the record's
// whole header.
i32 write_record(i32 fd, u64 at, const Record &r, u32 hd_reg, u64 grow_to = 0)
{
    if (dbio::ops().seek(fd, static_cast<i64>(at), dbio::kSeekSet) < 0) {
        return -1;
    }
    const u64 end = at + record_len(r.head);
    // Records of parts are small; a whole header goes out as it is.
    const u32 buffered = record_len(r.head) <= kBufferedMax ? static_cast<u32>(record_len(r.head)) : 0;
    JnlWriter w{fd, hash_crc32i_init(), 0, buffered > 0 ? static_cast<u8 *>(Malloc(buffered)) : nullptr,
                buffered, 0};
    w.put(&r.head, sizeof(r.head));
    w.put_pieces(r.pieces, r.head.pieces);
    if (r.head.hd_parts == 0) {
        w.put_image(*r.hd, hd_reg);
    } else {
        w.put_pieces(r.parts, r.head.hd_parts);
    }
    const u32 crc = hash_crc32i_finish(w.crc);
    w.put(&crc, sizeof(crc));
    if (w.rc == 0) {
        w.flush();
    }
    Free(w.buf);
    if (w.rc != 0) {
        return w.rc;
    }
    if (grow_to > end) {
        const i32 rc = dbio::write_zeros_at(fd, end, static_cast<u32>(grow_to - end));
        if (rc != 0) {
            return rc;
        }
    }
    return dbio::sync_data(fd);
}

i32 write_piece(i32 fd, const Piece &p)
{
    const i32 rc = dbio::write_at(fd, p.offset, p.data, p.len);
    return rc != 0 ? rc : dbio::write_zeros_at(fd, static_cast<u64>(p.offset) + p.len, p.zero_fill);
}

// Writes the pieces and then the header into the data file (unsynced): the
// parts given (in order, all of one image), else the whole block.
i32 apply(i32 fd, const Piece *pieces, u32 count, const HdImage &hd, const Piece *parts = nullptr,
          u32 nparts = 0)
{
    for (u32 i = 0; i < count; ++i) {
        const i32 rc = write_piece(fd, pieces[i]);
        if (rc != 0) {
            return rc;
        }
    }
    i32 rc = 0;
    for (u32 i = 0; i < nparts && rc == 0;) {
        // Neighbouring parts and the bytes between them, in one write.
        const Piece &first = parts[i];
        u32 end = first.offset + first.len;
        for (++i; i < nparts && parts[i].offset - end <= kSpanGap; ++i) {
            end = parts[i].offset + parts[i].len;
        }
        rc = dbio::write_at(fd, first.offset, first.data, end - first.offset);
    }
    if (nparts == 0) {
        rc = dbio::write_at(fd, 0, &hd, kHdSize);
    }
    if (rc != 0) {
        PR_DEBUG("write head fails %d len[%u]", rc, kHdSize);
    }
    return rc;
}

// A record read back and checked: its pieces and parts point into body.
struct Journal {
    JnlHead head;
    u8 *body;
    Piece pieces[kMaxPieces];
    Piece parts[kMaxHdParts];
    const HdImage *hd;  // "VXKJ": the whole header, in body
};

void release(Journal &j)
{
    Free(j.body);
    j.body = nullptr;
}

// Reads count pieces {offset, length, bytes} from body[*at, end) into out;
// false when they do not fit there or one would end beyond limit.
bool parse_pieces(const u8 *body, u32 *at, u32 end, u32 count, u64 limit, Piece *out)
{
    for (u32 i = 0; i < count; ++i) {
        PieceHead ph{};
        if (end - *at < sizeof(ph)) {
            return false;
        }
        memcpy(&ph, body + *at, sizeof(ph));
        *at += sizeof(ph);
        if (ph.len > end - *at || static_cast<u64>(ph.offset) + ph.len > limit) {
            return false;
        }
        out[i] = Piece{ph.offset, body + *at, ph.len, 0};
        *at += ph.len;
    }
    return true;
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
    const bool whole = h.magic == kJnlMagic;
    if ((!whole && h.magic != kDeltaMagic) || h.body_len > kMaxBody || h.pieces > kMaxPieces ||
        (whole ? h.hd_parts != 0 || h.body_len < kHdSize : h.hd_parts == 0 || h.hd_parts > kMaxHdParts)) {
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
    // A whole header ends the body; parts follow the pieces.
    const u32 data_end = whole ? h.body_len - kHdSize : h.body_len;
    u32 at_body = 0;
    bool ok = parse_pieces(j->body, &at_body, data_end, h.pieces, UINT64_MAX, j->pieces);
    if (whole) {
        ok = ok && at_body == data_end;
        j->hd = reinterpret_cast<const HdImage *>(j->body + at_body);
    } else {
        ok = ok && parse_pieces(j->body, &at_body, h.body_len, h.hd_parts, kHdSize, j->parts) &&
             at_body == h.body_len;
    }
    if (!ok) {
        release(*j);
        return 1;
    }
    return 0;
}

bool names(const HdImage &img, u32 wr, u32 crc) { return img.hd.wr_count == wr && img.hd.crc32 == crc; }

// Hands each record of the run that starts below limit to visit, in order,
// with its new header rebuilt whole in j.hd. 0 and *end, the offset after
// the last one; negative when the journal cannot be read, or what visit
// returned when it failed.
template <typename Visit>
i32 walk(const UDB_S &db, u64 limit, Visit visit, u64 *end)
{
    auto *img = static_cast<HdImage *>(Malloc(kHdSize));
    if (img == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    u64 at = 0;
    i32 rc = 0;
    JnlHead prev{};
    for (u32 n = 0; at < limit; ++n) {
        Journal j;
        rc = load_record(db, at, &j);
        if (rc < 0) {
            break;
        }
        rc = 0;
        bool continues = j.body != nullptr && (n == 0 || (j.head.base_wr == prev.new_wr &&
                                                           j.head.base_crc == prev.new_crc));
        if (continues && j.hd != nullptr) {
            memcpy(img, j.hd, kHdSize);
        } else if (continues) {
            // Parts rebuild the header made by the record before.
            continues = n > 0;
            for (u32 i = 0; continues && i < j.head.hd_parts; ++i) {
                memcpy(reinterpret_cast<u8 *>(img) + j.parts[i].offset, j.parts[i].data, j.parts[i].len);
            }
            continues = continues && names(*img, j.head.new_wr, j.head.new_crc) &&
                        header_crc(*img) == img->hd.crc32;
        }
        if (!continues) {
            release(j);
            break;
        }
        j.hd = img;
        rc = visit(j);
        prev = j.head;
        at += record_len(j.head);
        release(j);
        if (rc != 0) {
            break;
        }
    }
    Free(img);
    if (rc == 0) {
        *end = at;
    }
    return rc;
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

}  // namespace

u32 journal_limit()
{
    const i64 bytes = settings::num(settings::Key::KvsJournalMaxBytes);
    return bytes >= 0 && bytes <= INT32_MAX ? static_cast<u32>(bytes) : 1048576;
}

i32 journal_reset(UDB_S &db)
{
    db.jnl_end = 0;
    db.jnl_size = 0;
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
    crc::Touched touched{};
    const u32 next_reg = crc::seal_from(*db.hd, db.hd_reg, db.next, &touched);
    // A run starts with a whole header: parts need one to go on.
    Record rec = make_record(db, pieces, count, touched, db.jnl_end == 0);
    if (db.jnl_end > 0 && db.jnl_end + record_len(rec.head) > db.jnl_limit) {
        if (journal_checkpoint(db) != 0) {
            return kErrUndone;
        }
        rec = make_record(db, pieces, count, touched, true);
    }
    // Growing the file makes its sync record the size too: a step at a time.
    const u64 end = db.jnl_end + record_len(rec.head);
    u64 grow_to = 0;
    if (end > db.jnl_size) {
        const u64 step = (end + kGrowStep - 1) / kGrowStep * kGrowStep;
        grow_to = step <= db.jnl_limit ? step : db.jnl_limit > end ? db.jnl_limit : end;
    }
    const i32 jrc = write_record(db.jfd, db.jnl_end, rec, next_reg, grow_to);
    if (jrc != 0) {
        // Nothing reached the data file.
        PR_DEBUG("write journal fails %d", jrc);
        spoil(db);
        return kErrUndone;
    }
    // Committed: the journal alone brings the change back from here on.
    db.jnl_last = db.jnl_end;
    db.jnl_end = static_cast<u32>(end);
    if (grow_to > db.jnl_size) {
        db.jnl_size = static_cast<u32>(grow_to);
    }
    // The data file holds db.hd, so the parts alone make it db.next.
    i32 rc = apply(db.fd, pieces, count, *db.next, rec.parts, rec.head.hd_parts);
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
    // it, and none is: what follows the copy ends the run. The copy starts
    // a run, so its header goes whole: the one the checkpoint left in db.hd.
    Journal j;
    if (load_record(db, last, &j) != 0) {
        return;
    }
    Record r{};
    r.head = j.head;
    r.head.hd_parts = 0;
    r.pieces = j.pieces;
    r.hd = db.hd;
    size_record(r);
    if (names(*db.hd, r.head.new_wr, r.head.new_crc)) {
        write_record(db.jfd, 0, r, db.hd_reg);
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
        PR_ERR("journal %s cannot be read (%d): starting from the data file as it is", db.jnl_path, rc);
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
