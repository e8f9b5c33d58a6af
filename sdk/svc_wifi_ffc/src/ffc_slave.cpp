// The slave role: answers every master's beacon with its channel, binds to a
// master during a window its host opens, keeps up to five masters with their
// control keys across restarts, hands each new control command to the host
// and relays it to other slaves after a random delay.
//
// Everything runs under the module lock except the relay's sends, which go
// out of the message's own buffer with pauses between the copies.
#include <stdio.h>
#include <string.h>

#include <new>

#include "ffc_internal.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_queue.h"
#include "vexo_aes.h"
#include "vexo_crc.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"

namespace
{

using vexo::ffc::Deferred;
using vexo::ffc::Lock;
using vexo::ffc::Span;

// Once five masters are stored, a further one takes over the slot that was filled longest ago, as
// next runs round the table.
constexpr int kMasterMax = 5;
// The host opens the window, the first bind probe turns it into kBinding, and a successful auth
// sets kBound. kBound can stand beside the others, so commands from known masters are still taken
// during a new binding.
constexpr u8 kWindowOpen = 1u << 0;
constexpr u8 kBinding = 1u << 1;
constexpr u8 kBound = 1u << 2;
// Counts messages waiting to be relayed; one already taken out for sending is not included.
constexpr u32 kQueueMax = 3;
// Eight copies with 3 ms after each keep the forward timer's callback busy for at least 24 ms.
constexpr int kRelayCopies = 8;
constexpr u32 kRelayPauseMs = 3;

}  // namespace

// A ring of the last ten numbers. index is the slot written next, which holds the oldest number
// once the ring is full.
struct ffc_seq_cache_s {
    u16 seqs[10];
    u16 index;
};

// state is 0 when a master has just been added, 1 once the join nonce is drawn and 2 when it is
// authenticated and may send commands. The nonces and cmd_seqs are not saved, so they start at
// zero after a restart.
struct ffc_master_item_s {
    u8 state;
    u16 ctrl_seq;
    u8 mac[6];
    u8 ctrl_key[16];
    u8 master_nonce[16];
    u8 join_nonce[16];
    ffc_seq_cache_s cmd_seqs;
};

// The frame lies in the same allocation as its header, so one Free releases both. The queue holds
// just the pointer, and whoever takes it out must free it.
struct ffc_forward_msg_s {
    u8 type;
    u8 src_mac[6];
    u8 dst_mac[6];
    u16 len;
    u8 frame[];
};

struct ffc_slave_s {
    u8 status;
    ffc_master_item_s *masters;
    ffc_master_item_s table[kMasterMax];
    ffc_dev_info_s *info;
    ffc_ops_intf_s *ops;
    ffc_cbs_s *cbs;
    u8 id_digest[16];
    u8 frame_key[16];
    // The entry of the handshake under way, and the one that ffc_slave_info_write(s, 1) saves.
    u8 cur_index;
    u8 num;
    // Moves on only after a successful auth, so a failed handshake leaves its slot to be used
    // again.
    u8 next;
    // Nonzero while the handshake is tied to the master at cur_index; handshake frames from other
    // senders are then ignored.
    u8 locked;
    timer_id bind_timer;
    timer_id packet_timer;
    // Picks the request the packet timer sends: 2 for bind, 3 for join, 4 for auth.
    u8 packet_state;
    u16 pkt_seq;
    ffc_seq_cache_s beacon_seqs;
    queue_obj_s *forward_queue;
    timer_id forward_timer;
};

namespace
{

// Records a new number as it checks it, so call it once per frame: a second call with the same
// number returns -1. An eleventh distinct number overwrites the first, which would then count as
// new again.
int ffc_slave_packet_seq_check(ffc_seq_cache_s *cache, u16 seq)
{
    for (u16 s : cache->seqs) {
        if (s == seq) {
            return -1;
        }
    }
    cache->seqs[cache->index] = seq;
    cache->index = static_cast<u16>((cache->index + 1) % 10);
    return 0;
}

// Records are named after the slot, master0 to master4, so a master that takes over a slot also
// replaces the stored record there.
i32 save_entry(ffc_slave_s *s, u8 index, bool write)
{
    ffc_master_item_s &e = s->masters[index];
    wd_utils_field_s f[] = {
        {"state", WD_FT_UINT8, &e.state, 1},
        {"ctrl_seq", WD_FT_UINT16, &e.ctrl_seq, 2},
        {"mac", WD_FT_BYTES, e.mac, 6},
        {"ctrl_key", WD_FT_BYTES, e.ctrl_key, 16},
    };
    char key[16];
    snprintf(key, sizeof(key), "master%d", index);
    return write ? wd_utils_serialize_save(key, f, 4) : wd_utils_serialize_restore(key, f, 4);
}

i32 ctrl_io(ffc_slave_s *s, bool write)
{
    wd_utils_field_s f[] = {
        {"status", WD_FT_UINT8, &s->status, 1},
        {"num", WD_FT_UINT8, &s->num, 1},
        {"next", WD_FT_UINT8, &s->next, 1},
    };
    return write ? wd_utils_serialize_save("slave_ctrl", f, 3) : wd_utils_serialize_restore("slave_ctrl", f, 3);
}

i32 ffc_slave_info_write(ffc_slave_s *s, int which)
{
    if (which == 1) {
        return save_entry(s, s->cur_index, true);
    }
    if (which == 2) {
        return ctrl_io(s, true);
    }
    PR_DEBUG("ffc unknown info cmd %d", which);
    return OPRT_INVALID_PARM;
}

// The control record (2) must be read before the entries (1), because num decides how many are
// loaded. A bad entry does not stop the others from being read, and the first error is returned.
i32 ffc_slave_info_read(ffc_slave_s *s, int which)
{
    if (which == 1) {
        i32 r = 0;
        for (u8 i = 0; i < s->num; ++i) {
            const i32 rc = save_entry(s, i, false);
            if (r == 0) {
                r = rc;
            }
        }
        return r;
    }
    if (which == 2) {
        const i32 rc = ctrl_io(s, false);
        // A damaged record must not index past the table.
        if (s->num > kMasterMax || s->next >= kMasterMax) {
            // The table counts as empty and an error is returned even if the read itself
            // succeeded, so ffc_slave_init starts as not bound.
            s->num = 0;
            s->next = 0;
            return rc == 0 ? OPRT_COM_ERROR : rc;
        }
        return rc;
    }
    PR_DEBUG("ffc unknown info cmd %d", which);
    return OPRT_INVALID_PARM;
}

// All three must agree. A master that has unbound uses a new ctrl_seq, so its old entry no longer
// matches, and asking for state 2 leaves out a slot that a running handshake is overwriting in a
// full table.
int ffc_master_item_check(const ffc_slave_s *s, u16 ctrl_seq, const u8 *mac)
{
    for (int i = 0; i < s->num; ++i) {
        const ffc_master_item_s &e = s->masters[i];
        if (e.ctrl_seq == ctrl_seq && memcmp(e.mac, mac, 6) == 0 && e.state == 2) {
            return i;
        }
    }
    return -1;
}

// Unlike ffc_master_item_check, this looks at neither state nor ctrl_seq; it just tells which
// counted slot a MAC holds.
int ffc_master_mac_check(const ffc_slave_s *s, const u8 *mac)
{
    for (int i = 0; i < s->num; ++i) {
        if (memcmp(s->masters[i].mac, mac, 6) == 0) {
            return i;
        }
    }
    return -1;
}

// Fills the slot at next without counting it; ffc_master_item_update does that after a successful
// auth. In a full table this overwrites the oldest master in memory, while its stored record stays
// until the new one is saved.
int ffc_master_item_add(ffc_slave_s *s, u16 ctrl_seq, const u8 *mac)
{
    ffc_master_item_s &e = s->masters[s->next];
    e.ctrl_seq = ctrl_seq;
    memcpy(e.mac, mac, 6);
    e.state = 0;
    return s->next;
}

// With next 4 and num 4, a success gives next 0 and num 5. The one after it has used slot 0 and
// gives next 1, while num stays 5.
void ffc_master_item_update(ffc_slave_s *s)
{
    s->next = static_cast<u8>(s->next >= kMasterMax - 1 ? 0 : s->next + 1);
    if (s->num < kMasterMax) {
        ++s->num;
    }
}

int send(ffc_slave_s *s, u8 cmd, std::initializer_list<Span> data, const u8 *dst)
{
    return vexo::ffc::originate(s->ops, s->info->mac, cmd, s->pkt_seq, data, dst);
}

int send_sealed(ffc_slave_s *s, u8 cmd, const u8 *plain, u32 n, const u8 *dst)
{
    return vexo::ffc::originate_sealed(s->ops, s->info->mac, s->frame_key, cmd, s->pkt_seq, plain, n, dst);
}

vexo::ffc::Handshake handshake(const ffc_slave_s *s, const ffc_master_item_s &e)
{
    return {s->id_digest, e.master_nonce, e.join_nonce};
}

// Goes out as a broadcast because no master has been chosen yet. The master keeps the digest,
// which both sides then mix into masks and proofs.
int ffc_slave_bind_send(ffc_slave_s *s)
{
    const int rc = send_sealed(s, FFC_CMD_BIND_REQ, s->id_digest, 16, vexo::ffc::kBroadcast);
    PR_DEBUG("ffc send bind req -> master num %d", s->num);
    return rc;
}

// The timer repeats this request until an answer comes, so the nonce is drawn once and kept while
// state is 1. A new nonce on a repeat would not fit a join response already on its way, whose key
// was wrapped with the old one.
int ffc_slave_join_req_send(ffc_slave_s *s)
{
    ffc_master_item_s &e = s->masters[s->cur_index];
    if (e.state != 1) {
        ffc_random_data(e.join_nonce, sizeof(e.join_nonce));
        e.state = 1;
    }
    PR_DEBUG("ffc send join req -> master mac " FFC_MAC_FMT, FFC_MAC_ARGS(e.mac));
    return send_sealed(s, FFC_CMD_JOIN_REQ, e.join_nonce, 16, e.mac);
}

int ffc_slave_auth_req_send(ffc_slave_s *s, u8 type)
{
    const ffc_master_item_s &e = s->masters[s->cur_index];
    // Zeroed because a type 3 proof has just 4 meaningful bytes, while all 17 bytes are sent to
    // satisfy the master's length check.
    u8 plain[17] = {};
    plain[0] = type;
    if (!vexo::ffc::proof(handshake(s, e), e.ctrl_key, type, plain + 1)) {
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("ffc send auth req -> type %d, master mac " FFC_MAC_FMT, type, FFC_MAC_ARGS(e.mac));
    return send_sealed(s, FFC_CMD_AUTH_REQ, plain, sizeof(plain), e.mac);
}

// Another wrap type leaves the key as it came.
void ffc_control_key_decrypt(const ffc_slave_s *s, ffc_master_item_s &e, u8 type)
{
    u8 mask[16];
    if (!vexo::ffc::wrap_mask(handshake(s, e), type, mask)) {
        return;
    }
    // The XOR works in place and is its own inverse, so ctrl_key must hold the wrapped key just
    // received; a second pass would wrap it again.
    for (int i = 0; i < 16; ++i) {
        e.ctrl_key[i] = static_cast<u8>(e.ctrl_key[i] ^ mask[i]);
    }
}

// Responses move packet_state on, and the running timer then sends the next request at its next
// tick. Until that happens it repeats the present one, which makes up for lost frames.
void ffc_slave_packet_timer_cb(timer_id, void *arg)
{
    auto *s = static_cast<ffc_slave_s *>(arg);
    Lock lock;
    switch (s->packet_state) {
    case 2:
        ffc_slave_bind_send(s);
        break;
    case 3:
        ffc_slave_join_req_send(s);
        break;
    case 4:
        ffc_slave_auth_req_send(s, 3);
        break;
    default:
        break;
    }
}

void ffc_slave_binding_timer_cb(timer_id, void *arg)
{
    auto *s = static_cast<ffc_slave_s *>(arg);
    Deferred later;
    {
        Lock lock;
        // A handshake cut off here has not moved next or num, so its slot is free for the next
        // attempt.
        s->locked = 0;
        s->status = static_cast<u8>(s->status & ~(kWindowOpen | kBinding));
        sys_stop_timer(s->packet_timer);
        later.status_report(s->cbs, 4);
    }
    later.run();
}

// Byte 4 says how many more times the frame may be relayed. At 0 no message is made; otherwise the
// copy carries one less, so a 3 goes out as a 2, which limits how far a command travels. Null also
// means that memory ran out.
ffc_forward_msg_s *ffc_forward_msg_create(const u8 *frame, u16 len, const u8 *src_mac, const u8 *dst_mac)
{
    if (frame[4] == 0) {
        return nullptr;
    }
    auto *msg = static_cast<ffc_forward_msg_s *>(Malloc(sizeof(ffc_forward_msg_s) + len));
    if (msg == nullptr) {
        PR_DEBUG("ffc malloc forward msg failed");
        return nullptr;
    }
    msg->type = 0;
    memcpy(msg->src_mac, src_mac, 6);
    memcpy(msg->dst_mac, dst_mac, 6);
    msg->len = len;
    memcpy(msg->frame, frame, len);
    msg->frame[4] = static_cast<u8>(frame[4] - 1);
    // Must follow the change to byte 4, or the hash would belong to the old contents.
    ffc_frame_hash_set(msg->frame);
    return msg;
}

// Takes ownership of msg and frees it when three are already waiting or InQueue refuses it, so the
// caller must not touch it after the call.
int ffc_slave_forward_msg_to_queue(ffc_slave_s *s, ffc_forward_msg_s *msg, u8 type)
{
    msg->type = type;
    if (GetCurQueNum(s->forward_queue) >= static_cast<i32>(kQueueMax) ||
        InQueue(s->forward_queue, reinterpret_cast<const u8 *>(&msg), 1) != 1) {
        Free(msg);
        return OPRT_COM_ERROR;
    }
    // A timer that is already running will serve the queue, and ffc_slave_forward_packet starts
    // the next run itself while messages remain.
    if (IsThisSysTimerRun(s->forward_timer) == 0) {
        const u32 delay = ffc_random_range(10, 50);
        PR_DEBUG("ffc forward timer random %dms, packet type -> %s", delay, "cmd");
        sys_start_timer(s->forward_timer, delay, TIMER_ONCE);
    }
    return 0;
}

void ffc_slave_forward_packet(ffc_slave_s *s)
{
    ffc_forward_msg_s *msg = nullptr;
    {
        // The lock covers just the removal from the queue. After that the message belongs to this
        // function, which can sleep between copies while other frames are still handled.
        Lock lock;
        if (OutQueue(s->forward_queue, reinterpret_cast<u8 *>(&msg), 1) != 1 || msg == nullptr) {
            PR_ERR("ffc out queue forward msg failed");
            return;
        }
    }
    PR_DEBUG("ffc slave probe request send");
    for (int i = 0; i < kRelayCopies; ++i) {
        // The MACs are those of the received frame, which is how the master recognises its own
        // command coming back.
        s->ops->send_frame(msg->frame, msg->len, msg->src_mac, msg->dst_mac);
        vexo_hal_system_sleep(kRelayPauseMs);
    }
    PR_DEBUG("ffc slave probe request finish");
    Free(msg);
    Lock lock;
    // One timer run sends one message, so those still waiting get a further run after a new delay
    // of 10 to 50 ms.
    if (GetCurQueNum(s->forward_queue) > 0) {
        const u32 delay = ffc_random_range(10, 50);
        PR_DEBUG("ffc forward timer random %dms", delay);
        sys_start_timer(s->forward_timer, delay, TIMER_ONCE);
    }
}

void ffc_slave_forward_timer_cb(timer_id, void *arg)
{
    ffc_slave_forward_packet(static_cast<ffc_slave_s *>(arg));
}

// Step 5 of a frame the slave took: acts on it by command.
int handle(ffc_slave_s *s, u8 cmd, u16 seq, int cmd_index, const u8 *data, u16 n, const u8 *plain, u32 plain_len,
           const u8 *frame, u16 len, const u8 *src_mac, const u8 *dst_mac, Deferred &later)
{
    // plain is null for a bind probe and a beacon. For the encrypted commands the parser has
    // already checked the shortest length allowed, so the cases below read their fields without
    // testing again.
    switch (cmd) {
    case FFC_CMD_BIND_PROBE: {
        const u16 ctrl_seq = vexo::ffc::be16(data);
        // The probe names a binding that is already stored, so no handshake is needed. After the
        // master unbinds, its changed ctrl_seq fails this test and the slave binds again.
        if (ffc_master_item_check(s, ctrl_seq, src_mac) >= 0) {
            sys_stop_timer(s->bind_timer);
            PR_NOTICE("ffc already bound this master -> ctrl seq 0x%04x, mac " FFC_MAC_FMT, ctrl_seq,
                      FFC_MAC_ARGS(src_mac));
            return 0;
        }
        // Each slave draws its own period, so slaves started by the same probe need not send in
        // step. The first bind request goes out after one period, not at once.
        const u32 period = ffc_random_range(80, 110);
        PR_DEBUG("ffc binding timer random %dms", period);
        sys_start_timer(s->packet_timer, period, TIMER_CYCLE);
        s->status |= kBinding;
        return 0;
    }
    case FFC_CMD_BIND_RSP:
        // The first master to answer wins; further answers find locked set and change nothing. The
        // entry starts in state 0, which makes the next join request draw a new nonce.
        if (s->locked == 0) {
            const int idx = ffc_master_item_add(s, vexo::ffc::be16(plain), src_mac);
            s->cur_index = static_cast<u8>(idx);
            PR_NOTICE("ffc lock master   -> index %d, master mac " FFC_MAC_FMT, idx, FFC_MAC_ARGS(src_mac));
            memcpy(s->masters[idx].master_nonce, plain + 2, 16);
            s->locked = 1;
            s->packet_state = 3;
        }
        return 0;
    case FFC_CMD_JOIN_RSP:
        if (s->locked != 0) {
            ffc_master_item_s &e = s->masters[s->cur_index];
            // State 1 means a join nonce has been drawn, without which the mask could not be
            // rebuilt. A repeated response is copied in wrapped form first and so gives the same
            // key again.
            if (e.state == 1) {
                memcpy(e.ctrl_key, plain + 1, 16);
                ffc_control_key_decrypt(s, e, plain[0]);
                s->packet_state = 4;
            } else {
                PR_DEBUG("ignore ffc join rsp ignore");
            }
        }
        return 0;
    case FFC_CMD_AUTH_RSP: {
        if (s->locked == 0) {
            return 0;
        }
        ffc_master_item_s &e = s->masters[s->cur_index];
        if (plain[0] == 1) {
            PR_NOTICE("ffc auth success  -> index %d, master mac " FFC_MAC_FMT, s->cur_index, FFC_MAC_ARGS(e.mac));
            sys_stop_timer(s->packet_timer);
            sys_stop_timer(s->bind_timer);
            s->status = static_cast<u8>((s->status & ~kBinding) | kBound);
            e.state = 2;
            // Runs before the control record is saved, so that the stored num covers the new entry
            // and a restart loads it. The entry itself is saved through cur_index, which this call
            // leaves alone.
            ffc_master_item_update(s);
            ffc_slave_info_write(s, 1);
            ffc_slave_info_write(s, 2);
            later.status_report(s->cbs, 3);
        } else if (plain[0] == 2) {
            PR_NOTICE("ffc auth exist    -> index %d, master mac " FFC_MAC_FMT, s->cur_index, FFC_MAC_ARGS(e.mac));
            sys_stop_timer(s->packet_timer);
            sys_stop_timer(s->bind_timer);
            // The exchange ends without counting or saving the entry, and kBound stays as it was.
            s->status = static_cast<u8>(s->status & ~kBinding);
        } else {
            PR_NOTICE("ffc auth failed");
            // The packet timer keeps running, so its next tick broadcasts a bind request. As
            // locked is cleared below, whichever master answers first is taken, the same one
            // included.
            s->packet_state = 2;
        }
        s->locked = 0;
        return 0;
    }
    case FFC_CMD_BEACON:
        if (ffc_slave_packet_seq_check(&s->beacon_seqs, seq) == 0) {
            // The answer takes over the beacon's number, so other slaves that have cached it do
            // not treat the answer as a new beacon and answer in turn.
            s->pkt_seq = seq;
            const u8 channel = s->ops->channel_get();
            return send(s, FFC_CMD_BEACON, {{&channel, 1}}, vexo::ffc::kBroadcast);
        }
        PR_NOTICE("ffc beacon packet sequence %d is cached, src mac" FFC_MAC_FMT, seq, FFC_MAC_ARGS(src_mac));
        return OPRT_COM_ERROR;
    case FFC_CMD_CONTROL: {
        ffc_master_item_s &e = s->masters[cmd_index];
        // The cache is per master because masters number their packets independently. Of a
        // command's eight copies the first passes and the rest end here.
        if (ffc_slave_packet_seq_check(&e.cmd_seqs, seq) != 0) {
            PR_NOTICE("ffc cmd packet sequence %d is cached, src mac" FFC_MAC_FMT, seq, FFC_MAC_ARGS(src_mac));
            return OPRT_COM_ERROR;
        }
        PR_NOTICE("ffc cmd packet sequence %d is new, master mac" FFC_MAC_FMT, seq, FFC_MAC_ARGS(src_mac));
        ffc_forward_msg_s *msg = ffc_forward_msg_create(frame, len, src_mac, dst_mac);
        if (msg == nullptr) {
            return OPRT_COM_ERROR;
        }
        // rc tells about the relay alone: with a full queue the host still gets the command,
        // though the caller sees an error. msg must not be used after this call.
        const int rc = ffc_slave_forward_msg_to_queue(s, msg, 2);
        // The parser frees plain when handle returns, but the host is called later, so the data
        // needs a copy of its own. If this allocation fails, a queued relay still goes out.
        auto *copy = static_cast<u8 *>(Malloc(plain_len == 0 ? 1 : plain_len));
        if (copy != nullptr) {
            memcpy(copy, plain, plain_len);
            later.cbs = s->cbs;
            later.data = copy;
            later.data_len = static_cast<u16>(plain_len);
        }
        (void)n;
        return rc;
    }
    default:
        return OPRT_INVALID_PARM;
    }
}

}  // namespace

ffc_slave_s *ffc_slave_malloc(void)
{
    void *p = Malloc(sizeof(ffc_slave_s));
    if (p == nullptr) {
        return nullptr;
    }
    // Zero ids and a null queue let ffc_slave_free accept an object that was never initialised.
    memset(p, 0, sizeof(ffc_slave_s));
    return new (p) ffc_slave_s;
}

void ffc_slave_free(ffc_slave_s *s)
{
    if (s == nullptr) {
        return;
    }
    // The timers go before the queue, because the forward timer's callback takes messages from it.
    for (timer_id t : {s->packet_timer, s->bind_timer, s->forward_timer}) {
        if (t != 0) {
            sys_delete_timer(t);
        }
    }
    if (s->forward_queue != nullptr) {
        ReleaseQueueObj(s->forward_queue);
    }
    s->~ffc_slave_s();
    Free(s);
}

int ffc_slave_init(ffc_slave_s *s, ffc_dev_info_s *info, ffc_ops_intf_s *ops, ffc_cbs_s *cbs, Deferred &later)
{
    if (s == nullptr || info == nullptr || ops == nullptr || cbs == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Forgets timers and a queue without releasing them, so the object must not own any yet.
    // Whatever is created below stays recorded in s after a failure, for ffc_slave_free to
    // release.
    memset(s, 0, sizeof(*s));
    s->masters = s->table;
    s->info = info;
    s->ops = ops;
    s->cbs = cbs;
    i32 rc = sys_add_timer(ffc_slave_packet_timer_cb, s, &s->packet_timer);
    if (rc != 0) {
        PR_ERR("ffc add change channel timer failed. %d", rc);
        return rc;
    }
    rc = sys_add_timer(ffc_slave_binding_timer_cb, s, &s->bind_timer);
    if (rc != 0) {
        PR_ERR("ffc add binding timer failed. %d", rc);
        return rc;
    }
    rc = sys_add_timer(ffc_slave_forward_timer_cb, s, &s->forward_timer);
    if (rc != 0) {
        PR_ERR("ffc add forward ctrl timer failed. %d", rc);
        return rc;
    }
    s->forward_queue = CreateQueueObj(kQueueMax, sizeof(ffc_forward_msg_s *));
    if (s->forward_queue == nullptr) {
        PR_ERR("ffc create forward ctrl queue failed");
        return OPRT_MALLOC_FAILED;
    }
    const char *uuid = info->uuid == nullptr ? "" : info->uuid;
    vexo::ffc::md5_of({{uuid, static_cast<u32>(strlen(uuid))}}, s->id_digest);
    vexo::ffc::frame_key(s->frame_key);
    // Seeding from the MAC gives devices different random sequences, so that neighbours do not all
    // choose the same relay delays.
    ffc_seed(hash_crc32i_total(info->mac, 6));
    i32 r = ffc_slave_info_read(s, 2);
    const i32 r2 = ffc_slave_info_read(s, 1);
    if (r == 0) {
        r = r2;
    }
    PR_NOTICE("ffc info -> master num %d", s->num);
    for (u8 i = 0; i < s->num; ++i) {
        const ffc_master_item_s &e = s->masters[i];
        PR_NOTICE("ffc info -> master[%d] state %d, ctrl seq 0x%04x, mac" FFC_MAC_FMT, i, e.state, e.ctrl_seq,
                  FFC_MAC_ARGS(e.mac));
    }
    // With status 0 the parser refuses control commands, even if some entries were loaded before
    // an error.
    if (r == 0 && (s->status & kBound) != 0) {
        s->status = kBound;
        later.status_report(cbs, 1);
    } else {
        s->status = 0;
        later.status_report(cbs, 0);
    }
    if (ffc_frame_send_buffer_get() == nullptr) {
        PR_NOTICE("ffc frame send buffer get null");
        return OPRT_MALLOC_FAILED;
    }
    return 0;
}

// Opens the window and no more: requests start when a bind probe arrives, and bind_timer covers
// both the wait and the handshake. A call during a handshake changes nothing and returns 0. kBound
// is kept.
int ffc_slave_binding_master(ffc_slave_s *s, u8 timeout_s, Deferred &later)
{
    if ((s->status & kBinding) != 0) {
        PR_ERR("ffc on binding state");
        return 0;
    }
    s->status |= kWindowOpen;
    s->packet_state = 2;
    s->locked = 0;
    later.status_report(s->cbs, 2);
    return sys_start_timer(s->bind_timer, static_cast<u32>(timeout_s) * 1000u, TIMER_ONCE);
}

// Chooses by status whether to take the frame and with which key to decrypt it, then compares the
// sender with the locked master before handle acts. A frame dropped by that last comparison
// returns 0, not an error.
int ffc_slave_frame_parser(ffc_slave_s *s, const u8 *frame, u16 len, const u8 *src_mac, const u8 *dst_mac,
                           Deferred &later)
{
    const int v = ffc_frame_verify(frame, len);
    if (v != 0) {
        return v;
    }
    const u8 cmd = frame[5];
    const u16 seq = vexo::ffc::be16(frame + 6);
    const u16 n = vexo::ffc::be16(frame + 8);
    const u8 *data = frame + FFC_FRAME_HEAD_LEN;
    const u8 *key = nullptr;
    const u8 *cipher = data;
    u16 cipher_len = n;
    u32 min_plain = 0;
    // The entry a control command belongs to; a handshake keeps its own.
    int cmd_index = -1;
    bool taken = false;
    switch (cmd) {
    case FFC_CMD_BEACON:
        taken = true;
        break;
    case FFC_CMD_BIND_PROBE:
        if ((s->status & kWindowOpen) != 0 && n >= 2) {
            // The first probe uses up the window, so the master's repeats and probes from other
            // masters do not restart the handshake.
            s->status = static_cast<u8>(s->status & ~kWindowOpen);
            taken = true;
        }
        break;
    case FFC_CMD_CONTROL:
        if ((s->status & kBound) != 0) {
            if (n < 2) {
                return OPRT_COM_ERROR;
            }
            // ctrl_seq travels unencrypted ahead of the cipher text because it is needed, with the
            // MAC, to find the key. With n = 18 the cipher text is 16 bytes.
            cmd_index = ffc_master_item_check(s, vexo::ffc::be16(data), src_mac);
            if (cmd_index < 0) {
                return OPRT_COM_ERROR;
            }
            key = s->masters[cmd_index].ctrl_key;
            cipher = data + 2;
            cipher_len = static_cast<u16>(n - 2);
            min_plain = 1;
            taken = true;
        }
        break;
    case FFC_CMD_BIND_RSP:
    case FFC_CMD_JOIN_RSP:
    case FFC_CMD_AUTH_RSP:
        if ((s->status & kBinding) != 0) {
            if (memcmp(dst_mac, s->info->mac, 6) != 0) {
                PR_ERR("slave recv pkt, but dst mac is not self");
                return OPRT_COM_ERROR;
            }
            key = s->frame_key;
            // The lengths match what handle reads: ctrl_seq and a nonce (2 + 16), a type and the
            // wrapped key (1 + 16), or one result byte.
            min_plain = cmd == FFC_CMD_BIND_RSP ? 18 : cmd == FFC_CMD_JOIN_RSP ? 17 : 1;
            taken = true;
        }
        break;
    default:
        break;
    }
    if (!taken) {
        PR_DEBUG("ffc status %d, command [%d] is  ignore", s->status, cmd);
        return OPRT_INVALID_PARM;
    }
    u8 *plain = nullptr;
    u32 plain_len = 0;
    if (key != nullptr) {
        const i32 rc = vexo::ffc::decrypt(key, cipher, cipher_len, min_plain, &plain, &plain_len);
        if (rc != 0) {
            PR_ERR("ffc aes decrypt failed. %d", rc);
            return rc;
        }
    }
    int result = 0;
    bool ignored = false;
    // A control command belongs to its own entry, not to the handshake.
    if ((s->status & kBinding) != 0 && cmd != FFC_CMD_CONTROL) {
        if (s->locked != 0) {
            if (memcmp(src_mac, s->masters[s->cur_index].mac, 6) != 0) {
                PR_ERR("ffc src mac is not current locked master, ignore");
                ignored = true;
            }
        } else if (cmd == FFC_CMD_AUTH_RSP) {
            // handle acts on an auth response only while locked, so for a sender that already has
            // a counted entry the lock is taken here first; an unknown sender is ignored.
            const int idx = ffc_master_mac_check(s, src_mac);
            if (idx < 0) {
                ignored = true;
            } else {
                s->cur_index = static_cast<u8>(idx);
                s->locked = 1;
            }
        }
    }
    if (!ignored) {
        result = handle(s, cmd, seq, cmd_index, data, n, plain, plain_len, frame, len, src_mac, dst_mac, later);
    }
    // Ignored frames come through here as well, so a decrypted text is freed whether or not it was
    // used.
    if (plain != nullptr) {
        aes_free_data(plain);
    }
    return result;
}
