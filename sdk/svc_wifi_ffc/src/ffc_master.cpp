// The master role: binding windows in which nearby slaves authenticate and
// receive the control key, the hunt for the slaves' channel, and control
// commands confirmed by a slave's relay of them.
//
// Everything but the control send runs under the module lock (taken by the
// application layer or by the timer callbacks here). The control send takes
// the lock for each step and sleeps without it, polling the values the
// receive context leaves for it: ack_seq, channel and beacon_found.
#include <string.h>

#include <atomic>
#include <new>

#include "ct_equal.h"
#include "ffc_internal.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_crc.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"

namespace
{

using vexo::ffc::Deferred;
using vexo::ffc::Lock;
using vexo::ffc::Span;

// Each binding window starts from an emptied table, so this limits how many distinct MACs one
// window can take in.
constexpr int kSlaveMax = 26;
// These bits combine: a bound master keeps kBound while a new window is open and hunting. kBound
// is the one that counts after a restart, as ffc_master_init drops the others.
constexpr u8 kWindowOpen = 1u << 0;
constexpr u8 kBound = 1u << 1;
constexpr u8 kHunting = 1u << 2;
// The hop timer callback reads these. kModeTune goes together with either of the other two; if
// both of those were set, kModeProbe would win over kModeBeacon.
constexpr u8 kModeTune = 1u << 0;
constexpr u8 kModeProbe = 1u << 1;
constexpr u8 kModeBeacon = 1u << 2;
constexpr u32 kHopMs = 120;
constexpr u32 kProbeMs = 360;
constexpr u32 kPollMs = 50;
constexpr int kSendCopies = 8;
constexpr int kAttempts = 2;
// Six polls of 50 ms give one attempt 300 ms to be echoed, so two attempts wait 600 ms before the
// hunt begins.
constexpr int kEchoPolls = 6;
// 36 polls of 50 ms make 1800 ms, which at 120 ms a hop is about 15 hops after the first entry. A
// much longer channel list is not walked to its end.
constexpr int kHuntPolls = 36;
// 2 bytes of ctrl_seq and a padded cipher text must fit in 241 data bytes.
constexpr u16 kControlMax = 223;
constexpr int kNoEcho = -5;

// The last two are sequence numbers: when one cannot be read, the value in memory is saved in its
// place. A failed read of the first two is reported to the caller instead.
enum Record { kStatus = 1, kChannel = 2, kPkt = 3, kCtrl = 4 };

}  // namespace

// state runs from 0 (new) to 1 (master nonce drawn) to 2 (proof accepted), and an all-zero mac
// marks a free place. The digest and both nonces feed the wrap mask and the proof, so they must
// equal what the slave holds.
struct ffc_slave_item_s {
    u8 state;
    u8 mac[6];
    u8 id_digest[16];
    u8 master_nonce[16];
    u8 join_nonce[16];
};

// info, ops and cbs are borrowed and must outlive the object. The atomics are the values the
// control send may read while it does not hold the lock.
struct ffc_master_s {
    ffc_slave_item_s *slaves;
    ffc_slave_item_s table[kSlaveMax];
    ffc_dev_info_s *info;
    ffc_ops_intf_s *ops;
    ffc_cbs_s *cbs;
    u8 status;
    std::atomic<u8> beacon_found;
    std::atomic<u8> channel;
    // Names the entry to tune next, not the present one. It may equal channel_count until
    // tune_next wraps it.
    u8 channel_index;
    u8 probe_mode;
    u8 frame_key[16];
    // Derived in ffc_master_init from the MAC and the auth key, so the same inputs give the same
    // key after a restart and no record of it is kept.
    u8 ctrl_key[16];
    timer_id bind_timer;
    timer_id hop_timer;
    // Marks a generation of bindings. Slaves store it and compare it on probes and commands;
    // unbinding changes it, so older bindings stop matching.
    u16 ctrl_seq;
    // Slaves drop numbers they still have cached, so this goes up on each hop timer tick and for
    // each new command.
    u16 pkt_seq;
    std::atomic<u16> ack_seq;
};

namespace
{

// Zeroes the timer ids without deleting a timer, so the object must not own one. A zero id later
// tells ffc_master_free that there is nothing to delete.
void clear(ffc_master_s *m)
{
    m->slaves = m->table;
    memset(m->table, 0, sizeof(m->table));
    m->info = nullptr;
    m->ops = nullptr;
    m->cbs = nullptr;
    m->status = 0;
    m->beacon_found.store(0);
    m->channel.store(0);
    m->channel_index = 0;
    m->probe_mode = 0;
    memset(m->frame_key, 0, sizeof(m->frame_key));
    memset(m->ctrl_key, 0, sizeof(m->ctrl_key));
    m->bind_timer = 0;
    m->hop_timer = 0;
    m->ctrl_seq = 0;
    m->pkt_seq = 0;
    m->ack_seq.store(0);
}

// Status and channel pass through locals, since the channel is atomic and a failed restore must
// leave both alone. The sequence numbers are restored straight into the object, which is why
// ffc_master_info_read keeps copies of them.
i32 info_io(ffc_master_s *m, int which, bool write)
{
    u8 status = m->status;
    u8 channel = m->channel.load();
    wd_utils_field_s f{};
    const char *key = nullptr;
    switch (which) {
    case kStatus:
        key = "ffc_status";
        f = {"status", WD_FT_UINT8, &status, 1};
        break;
    case kChannel:
        key = "ffc_channel";
        f = {"channel", WD_FT_UINT8, &channel, 1};
        break;
    case kPkt:
        key = "ffc_pkt";
        f = {"pkt_seq", WD_FT_UINT16, &m->pkt_seq, 2};
        break;
    case kCtrl:
        key = "ffc_ctrl";
        f = {"ctrl_seq", WD_FT_UINT16, &m->ctrl_seq, 2};
        break;
    default:
        return OPRT_INVALID_PARM;
    }
    if (write) {
        return wd_utils_serialize_save(key, &f, 1);
    }
    const i32 rc = wd_utils_serialize_restore(key, &f, 1);
    if (rc == 0) {
        // One of the two was restored; the other local still holds the value loaded at the top, so
        // writing it back changes nothing.
        m->status = status;
        m->channel.store(channel);
    }
    return rc;
}

i32 ffc_master_info_write(ffc_master_s *m, int which)
{
    return info_io(m, which, true);
}

i32 ffc_master_info_read(ffc_master_s *m, int which)
{
    const u16 pkt = m->pkt_seq;
    const u16 ctrl = m->ctrl_seq;
    const i32 rc = info_io(m, which, false);
    // A sequence number that cannot be restored, as when no record exists yet, returns to its
    // earlier value and is saved at once. The result is then that of the write, not of the failed
    // read.
    if (rc != 0 && (which == kPkt || which == kCtrl)) {
        m->pkt_seq = pkt;
        m->ctrl_seq = ctrl;
        return ffc_master_info_write(m, which);
    }
    return rc;
}

int send(ffc_master_s *m, u8 cmd, std::initializer_list<Span> data, const u8 *dst)
{
    return vexo::ffc::originate(m->ops, m->info->mac, cmd, m->pkt_seq, data, dst);
}

// Carries ctrl_seq unencrypted so that a slave can look it up in its own table and stay out of the
// handshake if it is already bound under that number.
int ffc_master_bind_probe(ffc_master_s *m)
{
    u8 seq[2];
    vexo::ffc::put_be16(seq, m->ctrl_seq);
    return send(m, FFC_CMD_BIND_PROBE, {{seq, 2}}, vexo::ffc::kBroadcast);
}

// Channel 0 marks the frame as a question. Slaves answer with their real channel, and a master
// that receives a 0 refuses the frame.
int ffc_master_beacon_probe(ffc_master_s *m)
{
    const u8 zero = 0;
    return send(m, FFC_CMD_BEACON, {{&zero, 1}}, vexo::ffc::kBroadcast);
}

// Encrypts with the frame key and sends to the entry's MAC.
int send_sealed(ffc_master_s *m, u8 cmd, const u8 *plain, u32 n, const u8 *dst)
{
    return vexo::ffc::originate_sealed(m->ops, m->info->mac, m->frame_key, cmd, m->pkt_seq, plain, n, dst);
}

// The order (digest, master nonce, join nonce) must be the same as in the slave's handshake(), or
// the masks and proofs of the two sides would not agree.
vexo::ffc::Handshake handshake(const ffc_slave_item_s &e)
{
    return {e.id_digest, e.master_nonce, e.join_nonce};
}

// A slave repeats its bind request and locks on the first answer, ignoring later ones, so a nonce
// once sent must not change under it. State 1 therefore resends the same nonce, while states 0 and
// 2 draw a new one and begin a new handshake. Two bytes of ctrl_seq and the nonce make the 18
// bytes the slave requires.
int ffc_master_bind_rsp_send(ffc_master_s *m, ffc_slave_item_s &e)
{
    if (e.state != 1) {
        ffc_random_data(e.master_nonce, sizeof(e.master_nonce));
        e.state = 1;
    }
    u8 plain[18];
    vexo::ffc::put_be16(plain, m->ctrl_seq);
    memcpy(plain + 2, e.master_nonce, 16);
    PR_DEBUG("ffc send bind rsp -> ctrl seq 0x%04x, slave mac:" FFC_MAC_FMT, m->ctrl_seq, FFC_MAC_ARGS(e.mac));
    return send_sealed(m, FFC_CMD_BIND_RSP, plain, sizeof(plain), e.mac);
}

// The slave removes the mask with the same XOR. The entry must already hold both nonces, as the
// mask is made from them. Type 2 picks mask 2, and other types pick mask 1.
void ffc_control_key_encrypt(const ffc_master_s *m, const ffc_slave_item_s &e, u8 type, u8 out[16])
{
    u8 mask[16] = {};
    vexo::ffc::wrap_mask(handshake(e), type == 2 ? 2 : 1, mask);
    for (int i = 0; i < 16; ++i) {
        out[i] = static_cast<u8>(m->ctrl_key[i] ^ mask[i]);
    }
}

int ffc_master_join_rsp_send(ffc_master_s *m, const ffc_slave_item_s &e, u8 type)
{
    // One type byte and 16 key bytes make the 17 that the slave's parser demands; the type tells
    // it which mask to remove.
    u8 plain[17];
    plain[0] = type;
    ffc_control_key_encrypt(m, e, type, plain + 1);
    PR_DEBUG("ffc send join rsp -> type %d, slave mac:" FFC_MAC_FMT, type, FFC_MAC_ARGS(e.mac));
    return send_sealed(m, FFC_CMD_JOIN_RSP, plain, sizeof(plain), e.mac);
}

// The slave takes 1 as success and 2 as an end without a new entry. Other values send it back to
// its bind request.
int ffc_master_auth_rsp_send(ffc_master_s *m, const ffc_slave_item_s &e, u8 result)
{
    PR_DEBUG("ffc send auth rsp -> result %d, slave mac:" FFC_MAC_FMT, result, FFC_MAC_ARGS(e.mac));
    return send_sealed(m, FFC_CMD_AUTH_RSP, &result, 1, e.mac);
}

// Byte 0 of plain names the proof type and the proof follows, so plain must hold 17 bytes, which
// min_plain in the parser ensures. The result 1 (match) or 3 (wrong proof or unknown type) goes to
// the slave as it is.
int ffc_master_auth_text_check(const ffc_master_s *m, const ffc_slave_item_s *e, const u8 *plain)
{
    if (m == nullptr || e == nullptr || plain == nullptr) {
        return OPRT_INVALID_PARM;
    }
    u8 expect[16];
    if (vexo::ffc::proof(handshake(*e), m->ctrl_key, plain[0], expect)) {
        // A CRC proof is its first 4 bytes; the rest is padding.
        const bool crc = plain[0] == 3;
        if (vexo::ct_equal(expect, plain + 1, crc ? 4 : 16)) {
            if (crc) {
                PR_DEBUG("ffc crc auth success -> slave mac:" FFC_MAC_FMT, FFC_MAC_ARGS(e->mac));
            } else {
                PR_DEBUG("ffc md5 auth success -> slave mac:" FFC_MAC_FMT, FFC_MAC_ARGS(e->mac));
            }
            return 1;
        }
        return 3;
    }
    PR_DEBUG("ffc unknown auth");
    return 3;
}

int ffc_slave_list_find(const ffc_master_s *m, const u8 *mac)
{
    for (int i = 0; i < kSlaveMax; ++i) {
        if (memcmp(m->slaves[i].mac, mac, 6) == 0) {
            return i;
        }
    }
    return -1;
}

// Searching for the MAC first keeps a repeated bind request from taking a second place. Places are
// not given back during a window, so a 27th distinct MAC gets -1 and the parser sends it no
// answer.
int ffc_slave_list_find_add(ffc_master_s *m, const u8 *mac)
{
    const int found = ffc_slave_list_find(m, mac);
    if (found >= 0) {
        return found;
    }
    static constexpr u8 kFree[6] = {};
    for (int i = 0; i < kSlaveMax; ++i) {
        if (memcmp(m->slaves[i].mac, kFree, 6) == 0) {
            m->slaves[i].state = 0;
            memcpy(m->slaves[i].mac, mac, 6);
            return i;
        }
    }
    return -1;
}

// Wraps before use, so an index equal to channel_count is fine on entry. With 13 entries, index 12
// tunes the last one and leaves 13, and the next call starts again at entry 0. The list needs at
// least one entry.
void tune_next(ffc_master_s *m)
{
    if (m->channel_index >= m->info->channel_count) {
        m->channel_index = 0;
    }
    m->ops->channel_set(m->info->channel_list[m->channel_index]);
    ++m->channel_index;
}

void ffc_master_change_channel_cb(timer_id, void *arg)
{
    auto *m = static_cast<ffc_master_s *>(arg);
    Lock lock;
    // Tuning comes before sending, so that the probe goes out on the new channel.
    if ((m->probe_mode & kModeTune) != 0) {
        tune_next(m);
    }
    // A slave answers a beacon number once while it is in its cache. Without a new number, a slave
    // whose answer was lost would stay silent on the next pass through the list.
    ++m->pkt_seq;
    if ((m->probe_mode & kModeProbe) != 0) {
        ffc_master_bind_probe(m);
    } else if ((m->probe_mode & kModeBeacon) != 0) {
        ffc_master_beacon_probe(m);
    }
}

void ffc_master_binding_timeout_cb(timer_id, void *arg)
{
    auto *m = static_cast<ffc_master_s *>(arg);
    Deferred later;
    {
        Lock lock;
        sys_stop_timer(m->bind_timer);
        sys_stop_timer(m->hop_timer);
        m->probe_mode = 0;
        m->status = static_cast<u8>(m->status & ~kWindowOpen);
        // A successful authentication sets kBound in memory only; this is where it reaches
        // storage, along with the channel. A bound status without a known channel is not saved.
        if ((m->status & kBound) != 0 && m->channel.load() != 0) {
            ffc_master_info_write(m, kStatus);
            ffc_master_info_write(m, kChannel);
            ffc_master_info_write(m, kPkt);
        }
        later.status_report(m->cbs, 4);
    }
    // The inner block has ended, so the host's callback runs without the module lock held here.
    later.run();
}

// Starts the hunt for the slaves' channel from the first list entry.
void hunt_start(ffc_master_s *m)
{
    m->channel_index = 0;
    // Cleared before the first probe goes out, or the flag left by an earlier hunt would end this
    // one at once.
    m->beacon_found.store(0);
    m->status |= kHunting;
    m->probe_mode = kModeTune | kModeBeacon;
    tune_next(m);
    ffc_master_beacon_probe(m);
    sys_start_timer(m->hop_timer, kHopMs, TIMER_CYCLE);
}

// For a beacon, index is -1 and plain is null, and only data may be used. Join and auth requests
// arrive with a valid index and a decrypted text whose length the parser has checked.
int handle_plain(ffc_master_s *m, u8 cmd, int index, const u8 *plain, const u8 *data, u16 n, Deferred &later)
{
    switch (cmd) {
    case FFC_CMD_JOIN_REQ: {
        ffc_slave_item_s &e = m->slaves[index];
        if (e.state != 1) {
            PR_DEBUG("ffc slave state is %d,  not in binding, ignore join req", e.state);
            return 0;
        }
        // Stored before the response is built, because the wrap mask depends on it. A repeated
        // request with the same nonce gets the same wrapped key.
        memcpy(e.join_nonce, plain, 16);
        return ffc_master_join_rsp_send(m, e, 2);
    }
    case FFC_CMD_AUTH_REQ: {
        ffc_slave_item_s &e = m->slaves[index];
        const int result = ffc_master_auth_text_check(m, &e, plain);
        // The answer goes out before the entry changes. If the proof is right but sending fails,
        // the slave is not marked as bound and its next request tries again.
        const int sent = ffc_master_auth_rsp_send(m, e, static_cast<u8>(result));
        if (result == 1 && sent == 0) {
            const bool first = e.state != 2;
            e.state = 2;
            m->status |= kBound;
            // A slave repeating its request after a lost response counts once.
            if (first) {
                later.status_report(m->cbs, 3);
            }
        } else {
            PR_NOTICE("ffc slave [%d] auth failed", index);
        }
        return sent;
    }
    case FFC_CMD_BEACON: {
        sys_stop_timer(m->hop_timer);
        m->channel.store(data[0]);
        // The first answer ends the hunt: with kHunting gone, the parser refuses further beacons
        // until a new hunt starts.
        m->status = static_cast<u8>(m->status & ~kHunting);
        m->ops->channel_set(data[0]);
        // With a window open, the master stays on this channel and invites slaves with a bind
        // probe every 360 ms. Otherwise the beacon answers a hunt by the control send, whose flag
        // is set last, when the channel is already stored and tuned.
        if ((m->status & kWindowOpen) != 0) {
            m->probe_mode = kModeProbe;
            sys_start_timer(m->hop_timer, kProbeMs, TIMER_CYCLE);
            PR_DEBUG("ffc master binding lock channel -> %d", data[0]);
        } else {
            m->probe_mode = 0;
            ffc_master_info_write(m, kChannel);
            m->beacon_found.store(1);
        }
        return 0;
    }
    default:
        (void)n;
        return OPRT_INVALID_PARM;
    }
}

}  // namespace

ffc_master_s *ffc_master_malloc(void)
{
    void *p = Malloc(sizeof(ffc_master_s));
    if (p == nullptr) {
        return nullptr;
    }
    // Constructs the atomics in the raw memory; the starting values come from clear().
    auto *m = new (p) ffc_master_s;
    clear(m);
    return m;
}

// Zero ids are skipped, so an object whose init failed halfway can be passed too. No control send
// may still be sleeping on m.
void ffc_master_free(ffc_master_s *m)
{
    if (m == nullptr) {
        return;
    }
    if (m->hop_timer != 0) {
        sys_delete_timer(m->hop_timer);
    }
    if (m->bind_timer != 0) {
        sys_delete_timer(m->bind_timer);
    }
    m->~ffc_master_s();
    Free(m);
}

// On failure, a timer already added stays recorded in m, so the object must still go through
// ffc_master_free.
int ffc_master_init(ffc_master_s *m, ffc_dev_info_s *info, ffc_ops_intf_s *ops, ffc_cbs_s *cbs, Deferred &later)
{
    if (m == nullptr || info == nullptr || ops == nullptr || cbs == nullptr) {
        return OPRT_INVALID_PARM;
    }
    clear(m);
    m->info = info;
    m->ops = ops;
    m->cbs = cbs;
    vexo::ffc::frame_key(m->frame_key);
    // strnlen stops at 32, so an auth key that fills all 32 characters needs no terminator.
    vexo::ffc::md5_of({{info->mac, 6}, {info->auth_key, static_cast<u32>(strnlen(info->auth_key, 32))}},
                      m->ctrl_key);
    i32 rc = sys_add_timer(ffc_master_change_channel_cb, m, &m->hop_timer);
    if (rc != 0) {
        PR_ERR("ffc add change channel timer failed. %d", rc);
        return rc;
    }
    rc = sys_add_timer(ffc_master_binding_timeout_cb, m, &m->bind_timer);
    if (rc != 0) {
        PR_ERR("ffc add binding timer failed. %d", rc);
        return rc;
    }
    ffc_master_info_read(m, kPkt);
    ffc_master_info_read(m, kCtrl);
    const i32 r1 = ffc_master_info_read(m, kStatus);
    const i32 r2 = ffc_master_info_read(m, kChannel);
    // Both records are read even if the first fails, and the first error is kept. Either error
    // means the device starts as not bound.
    const i32 r = r1 != 0 ? r1 : r2;
    ffc_seed(m->pkt_seq);
    if (r == 0 && (m->status & kBound) != 0) {
        // Drops window and hunting bits that may have been saved along with kBound, as no timer is
        // running for them now.
        m->status = kBound;
        m->ops->channel_set(m->channel.load());
        later.status_report(cbs, 1);
    } else {
        m->status = 0;
        later.status_report(cbs, 0);
    }
    if (ffc_frame_send_buffer_get() == nullptr) {
        PR_ERR("ffc frame send buffer get null");
        return OPRT_MALLOC_FAILED;
    }
    return 0;
}

int ffc_master_binding_slave(ffc_master_s *m, u8 timeout_s, Deferred &later)
{
    // Handshakes of an earlier window are forgotten, but kBound stays in status, so control
    // commands remain allowed during the window.
    memset(m->table, 0, sizeof(m->table));
    m->status |= kWindowOpen | kHunting;
    m->channel_index = 0;
    const u8 channel = m->channel.load();
    // If the known channel is in the list, the hunt starts there: with channel 6 at entry 5, entry
    // 5 is tuned first and entry 6 follows 120 ms later. Otherwise it starts at entry 0.
    if (channel != 0) {
        for (u8 i = 0; i < m->info->channel_count; ++i) {
            if (m->info->channel_list[i] == channel) {
                m->channel_index = i;
                break;
            }
        }
    }
    m->probe_mode = kModeTune | kModeBeacon;
    tune_next(m);
    ffc_master_beacon_probe(m);
    sys_start_timer(m->hop_timer, kHopMs, TIMER_CYCLE);
    sys_start_timer(m->bind_timer, static_cast<u32>(timeout_s) * 1000u, TIMER_ONCE);
    later.status_report(m->cbs, 2);
    return 0;
}

int ffc_master_unbinding_slave(ffc_master_s *m, u8)
{
    const u16 old = m->ctrl_seq;
    m->status = 0;
    ffc_master_info_write(m, kStatus);
    // The number must change, or slaves would go on matching their old bindings. The sum wraps at
    // 16 bits: with ctrl_seq 0x0010 and pkt_seq 0xFFFF it comes back to 0x0010, and the test below
    // makes it 0x0011.
    m->ctrl_seq = static_cast<u16>(m->ctrl_seq + m->pkt_seq + 1);
    if (m->ctrl_seq == old) {
        ++m->ctrl_seq;
    }
    return ffc_master_info_write(m, kCtrl);
}

int ffc_master_frame_parser(ffc_master_s *m, const u8 *frame, u16 len, const u8 *src_mac, const u8 *dst_mac,
                            Deferred &later)
{
    const int v = ffc_frame_verify(frame, len);
    if (v != 0) {
        return v;
    }
    // Byte 5 is the command, bytes 6 and 7 the packet number, and bytes 8 and 9 the data length,
    // both big-endian. They are read only after ffc_frame_verify has accepted the frame.
    const u8 cmd = frame[5];
    const u16 seq = vexo::ffc::be16(frame + 6);
    const u16 n = vexo::ffc::be16(frame + 8);
    const u8 *data = frame + FFC_FRAME_HEAD_LEN;
    int index = -1;
    u32 min_plain = 0;
    switch (cmd) {
    case FFC_CMD_BEACON:
        // A beacon naming no channel is another master's probe, not an answer.
        if ((m->status & kHunting) == 0 || n < 1 || data[0] == 0) {
            return OPRT_INVALID_PARM;
        }
        return handle_plain(m, cmd, index, nullptr, data, n, later);
    case FFC_CMD_CONTROL:
        if ((m->status & kBound) == 0) {
            return OPRT_INVALID_PARM;
        }
        // Slaves relay a command under the source MAC it came with, so a control frame bearing
        // this master's own MAC is its command coming back. The number lets the waiting sender
        // match it.
        if (memcmp(src_mac, m->info->mac, 6) == 0) {
            m->ack_seq.store(seq);
        }
        return 0;
    case FFC_CMD_BIND_REQ:
        if ((m->status & kWindowOpen) == 0) {
            return OPRT_INVALID_PARM;
        }
        min_plain = 16;
        break;
    case FFC_CMD_JOIN_REQ:
    case FFC_CMD_AUTH_REQ:
        if ((m->status & kWindowOpen) == 0) {
            return OPRT_INVALID_PARM;
        }
        if (memcmp(dst_mac, m->info->mac, 6) != 0) {
            PR_ERR("ffc dst mac is not self, ignore %d", 0);
            return 0;
        }
        // An entry exists only after a bind request in this window. Frames from other senders are
        // dropped with 0, not reported as errors.
        index = ffc_slave_list_find(m, src_mac);
        if (index < 0) {
            PR_ERR("ffc not found slave mac, ignore %d", 0);
            return 0;
        }
        PR_DEBUG("ffc found slave index is %d", index);
        // A join request holds a 16-byte nonce, an auth request a type byte and 16 bytes of proof.
        // The handlers read these without testing the length again.
        min_plain = cmd == FFC_CMD_JOIN_REQ ? 16 : 17;
        break;
    default:
        return OPRT_INVALID_PARM;
    }
    u8 *plain = nullptr;
    u32 plain_len = 0;
    const i32 rc = vexo::ffc::decrypt(m->frame_key, data, n, min_plain, &plain, &plain_len);
    if (rc != 0) {
        PR_ERR("ffc aes decrypt failed. %d", rc);
        return rc;
    }
    int result = 0;
    if (cmd == FFC_CMD_BIND_REQ) {
        index = ffc_slave_list_find_add(m, src_mac);
        if (index < 0) {
            result = 1;
        } else {
            PR_DEBUG("ffc add slave index is %d", index);
            ffc_slave_item_s &e = m->slaves[index];
            // The digest is fixed by an entry's first request. Later requests do not replace it,
            // so mask and proof keep using the first one.
            if (e.state == 0) {
                memcpy(e.id_digest, plain, 16);
            }
            result = ffc_master_bind_rsp_send(m, e);
        }
    } else {
        result = handle_plain(m, cmd, index, plain, data, n, later);
    }
    aes_free_data(plain);
    return result;
}

// Makes two attempts, each waiting for a relay, then hunts for the channel and sends once more
// there. The sleeps add up to at most 600 + 1800 = 2400 ms with the lock free, so m must stay
// alive throughout. Returns 0 on an echo and also after the send that follows a hunt, for which no
// echo is awaited; kNoEcho means the hunt found nothing.
int ffc_master_control_cmd_send(ffc_master_s *m, const u8 *data, u16 len)
{
    u8 *cipher = nullptr;
    u32 cipher_len = 0;
    u16 seq = 0;
    u8 ctrl_seq[2];
    // Builds the command anew in the shared buffer and sends it 8 times.
    auto send_copies = [&](ffc_master_s *mm) {
        // Other sends can overwrite the shared buffer while the lock is free, hence the rebuild.
        // seq is captured by reference, so a number raised before the call goes into the frame.
        const u16 flen = vexo::ffc::build(3, FFC_CMD_CONTROL, seq, {{ctrl_seq, 2}, {cipher, cipher_len}});
        for (int i = 0; flen != 0 && i < kSendCopies; ++i) {
            mm->ops->send_frame(vexo::ffc::built(), flen, mm->info->mac, vexo::ffc::kBroadcast);
        }
    };
    {
        Lock lock;
        if ((m->status & kBound) == 0) {
            PR_ERR("ffc not in control state. %d", m->status);
            return OPRT_COM_ERROR;
        }
        // With padding that adds at least one byte, 223 bytes become 224, or 226 with ctrl_seq.
        // One byte more would become 240 and then 242, over the limit of 241.
        if (data == nullptr || len > kControlMax) {
            return OPRT_INVALID_PARM;
        }
        const i32 rc = vexo::ffc::encrypt(m->ctrl_key, data, len, &cipher, &cipher_len);
        if (rc != 0) {
            PR_ERR("ffc aes encrypt failed. %d", rc);
            return OPRT_COM_ERROR;
        }
        vexo::ffc::put_be16(ctrl_seq, m->ctrl_seq);
        // Both attempts use this number, so a slave that took the first drops the second as cached
        // and does not act twice.
        seq = ++m->pkt_seq;
    }
    int result = kNoEcho;
    for (int attempt = 0; attempt < kAttempts && result != 0; ++attempt) {
        {
            Lock lock;
            send_copies(m);
        }
        for (int poll = 1; poll <= kEchoPolls; ++poll) {
            vexo_hal_system_sleep(kPollMs);
            const u16 ack = m->ack_seq.load();
            if (ack == seq) {
                PR_NOTICE("ffc recv packet ack -> %d success, ack time -> %dms", ack, poll * static_cast<int>(kPollMs));
                result = 0;
                break;
            }
        }
    }
    if (result != 0) {
        {
            Lock lock;
            hunt_start(m);
        }
        for (int poll = 0; poll < kHuntPolls; ++poll) {
            vexo_hal_system_sleep(kPollMs);
            if (m->beacon_found.load() != 0) {
                Lock lock;
                PR_NOTICE("ffc found beacon -> channel %d", m->channel.load());
                // The raised number makes this a new command to slaves, including those that have
                // cached the earlier number.
                seq = ++m->pkt_seq;
                send_copies(m);
                result = 0;
                break;
            }
        }
    }
    Lock lock;
    // When a beacon was found, handle_plain has already stopped the timer and left hunting; this
    // does the same for a hunt that ran out. kModeProbe is left as it is.
    if (result != 0) {
        m->status = static_cast<u8>(m->status & ~kHunting);
        m->probe_mode = static_cast<u8>(m->probe_mode & ~(kModeTune | kModeBeacon));
        sys_stop_timer(m->hop_timer);
        PR_NOTICE("ffc send cmd failed, current cahnnel -> %d, lost packet ack -> %d", m->channel.load(),
                  m->pkt_seq);
    }
    // Saved after each command so that numbering goes on from here after a restart, instead of
    // repeating numbers that slaves may still have cached.
    ffc_master_info_write(m, kPkt);
    Free(cipher);
    return result;
}
