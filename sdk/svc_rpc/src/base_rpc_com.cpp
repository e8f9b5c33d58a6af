// The RPC frame layer: framing, per-sender reassembly, checks, and the
// table of pending requests.
#include "base_rpc_com.h"
#include "base_rpc_com_count.h"

#include <mbedtls/md.h>

#include <algorithm>
#include <cstring>

#include "ct_equal.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace {

// Builds and sends RPC frames, rebuilds frames from received bytes and matches responses to the
// requests waiting for them. A request is numbered, entered in bae_tbl and only then handed to
// send_cb. Received bytes pass through a per-sender slot, or through whole_datagram when that mode
// is on, and a frame that passes its checks is posted as a message. msg_recv_cb then gives
// requests and notifications to recv_cb and responses to the callback of the pending request,
// while expiry_cb ends requests whose time has run out. The handle must be created before any of
// this.
constexpr u32 kTailLen = 34;  // HMAC and sum after the payload
// The 20 bytes from here to kPayloadOff leave brc_frame_write as zeros; post_frame reuses them in
// memory once the frame has been checked.
constexpr u32 kReservedOff = 10;
constexpr u32 kPayloadOff = 30;

// What is needed to answer one pending request. It is allocated by rpc_client_call_async_to, owned
// by the table while its entry is live, and freed by whoever takes it out after running cb.
struct brc_request_s {
    char peer[BRC_COM_KEY_LEN + 1];
    u16 port;
    brc_result_cb cb;
    void *user_data;
};

// One table entry. It means something only while its bit in use_mask is set: clear_entry resets
// req but leaves the other fields stale. start and timeout are in seconds.
struct brc_async_elem_s {
    u16 snd_seqno;
    brc_request_s *req;
    u32 start;
    u32 timeout;
};

// RS_FREE has to stay 0, because release_slot and the creation of the handle free slots by zeroing
// them.
enum RecvState : u8 { RS_FREE = 0, RS_HEADER = 1, RS_BODY = 2, RS_DONE = 3 };

// Reassembly state of one sender, identified by com_key and port together. body is owned by the
// slot until finish_frame passes it to post_frame.
struct brc_recv_obj_s {
    u8 state;
    char com_key[BRC_COM_KEY_LEN + 1];
    u16 port;
    u8 header[BRC_HEAD_LEN];
    u8 header_cnt;
    u8 *body;
    u32 received;
    // Bytes that follow the 7-byte header: the length field plus the 34 tail bytes. The frame is
    // complete when received reaches this value.
    u32 expected;
    u32 recv_stime;
};

// Whole seconds, so a difference of 2 between two readings can mean little more than one second of
// real time.
u32 uptime_s()
{
    u32 s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

u32 be32(const u8 *p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

// The HMAC of a then b; false (and 32 zero bytes) when it could not be
// computed, e.g. when its context could not be allocated.
bool hmac_parts(const u8 *key, const u8 *a, u32 alen, const u8 *b, u32 blen, u8 out[32])
{
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    // The steps are chained so that the first failure skips the rest; the context is freed
    // afterwards on both paths.
    const bool ok = mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) == 0 &&
                    mbedtls_md_hmac_starts(&ctx, key, BRC_KEY_LEN) == 0 &&
                    mbedtls_md_hmac_update(&ctx, a, alen) == 0 && mbedtls_md_hmac_update(&ctx, b, blen) == 0 &&
                    mbedtls_md_hmac_finish(&ctx, out) == 0;
    mbedtls_md_free(&ctx);
    if (!ok) {
        memset(out, 0, 32);
    }
    return ok;
}

// The received code rx against the HMAC of a then b: a code that could not
// be computed is a failed check, never a match for an all-zero one.
bool mac_ok(const u8 *key, const u8 *a, u32 alen, const u8 *b, u32 blen, const u8 *rx)
{
    u8 mac[32];
    const bool ok = hmac_parts(key, a, alen, b, blen, mac) && vexo::ct_equal(mac, rx, sizeof(mac));
    memset(mac, 0, sizeof(mac));
    return ok;
}

// The length limit is what lets the strcpy calls into the request and slot buffers go unchecked:
// they hold BRC_COM_KEY_LEN characters and the terminator.
bool peer_ok(const char *peer) { return peer != nullptr && strlen(peer) <= BRC_COM_KEY_LEN; }

}  // namespace

// Shared by the callers of the request functions, the cmmod thread that
// delivers frames (msg_recv_cb), the sys_timer thread (expiry_cb) and the
// one thread that feeds received bytes in.
//
// tbl_mutex guards use_mask and bae_tbl: every read and write of them holds
// it, and a request's record taken out of the table belongs to its taker.
// send_mutex guards seqno and serialises send_cb, so frames never
// interleave on a stream.
// Without a lock: slots, the reassembly state, belong to the one receiving
// thread; send_cb, recv_cb, msg and timer are set at creation and only read
// after; user, len_max and whole_datagrams are set through brc_control
// before traffic starts.
struct brc_hand_s {
    mutex_handle tbl_mutex;
    // Bit i set means bae_tbl[i] is live. With 16 bits, BRC_ASYNC_ENTRIES can't grow past 16
    // unless this type grows too.
    u16 use_mask;
    brc_async_elem_s bae_tbl[BRC_ASYNC_ENTRIES];
    timer_id timer;
    mutex_handle send_mutex;
    brc_send_cb send_cb;
    u16 seqno;
    brc_recv_obj_s slots[BRC_RECV_SLOTS];
    msg_id msg;
    brc_recv_cb recv_cb;
    void *user;
    // Upper bound for the length field of received frames, not for the payload: the field also
    // counts the BRC_LEN_MIN fixed bytes. Sending doesn't consult it.
    u32 len_max;
    bool whole_datagrams;
};

// Adds the bytes and keeps the low 16 bits, so the sums of two adjacent pieces can be added and
// cut to 16 bits again; finish_frame relies on this. The bytes 0x55 and 0xAA alone give 0x00FF.
u16 brc_sum16(const u8 *data, u32 len)
{
    u32 sum = 0;
    for (u32 i = 0; i < len; ++i) {
        sum += data[i];
    }
    return static_cast<u16>(sum);
}

// Fills out, which must have room for n + BRC_OVERHEAD bytes. Numbers are big-endian. With a null
// key the 32 code bytes stay zero and only the sum protects the frame.
void brc_frame_write(u8 *out, u16 seqno, u8 type, const u8 *payload, u32 n, const u8 *key)
{
    memset(out, 0, n + BRC_OVERHEAD);
    // The length field covers everything between the 7-byte header and the tail. For a 10-byte
    // payload it is 33: 2 for seqno, 1 for type, 20 reserved and 10 of payload.
    const u32 len = n + BRC_LEN_MIN;
    out[0] = 0x55;
    out[1] = 0xAA;
    out[2] = 0x00;
    out[3] = u8(len >> 24);
    out[4] = u8(len >> 16);
    out[5] = u8(len >> 8);
    out[6] = u8(len);
    out[7] = u8(seqno >> 8);
    out[8] = u8(seqno);
    out[9] = type;
    if (n != 0) {
        memcpy(out + kPayloadOff, payload, n);
    }
    // Sum and HMAC cover the same bytes, from the start of the frame to the end of the payload,
    // with the reserved bytes still zero. Neither covers the other, so their order is free.
    const u16 sum = brc_sum16(out, kPayloadOff + n);
    out[kPayloadOff + n + 32] = u8(sum >> 8);
    out[kPayloadOff + n + 33] = u8(sum);
    if (key != nullptr) {
        // A code that could not be computed stays zero: no receiver accepts it.
        (void)hmac_parts(key, out, kPayloadOff + n, nullptr, 0, out + kPayloadOff + n);
    }
}

// Checks one whole frame held in a single buffer. The size test comes first because the length
// field and the tail are read from fixed places after it. A null key skips the HMAC check.
i32 brc_frame_check(const u8 *frame, u32 len, const u8 *key)
{
    if (frame == nullptr || len < BRC_OVERHEAD || frame[0] != 0x55 || frame[1] != 0xAA) {
        return BRC_FRAME_MALFORMED;
    }
    const u32 field = be32(frame + 3);
    // The range is tested before the addition, so a huge field can't wrap around and match. For a
    // field of 33 the frame must be 7 + 33 + 34 = 74 bytes, neither more nor less.
    if (field < BRC_LEN_MIN || field > BRC_LEN_MAX || field + kTailLen + BRC_HEAD_LEN != len) {
        return BRC_FRAME_MALFORMED;
    }
    const u32 covered = BRC_HEAD_LEN + field;
    const u16 sum = u16((frame[covered + 32] << 8) | frame[covered + 33]);
    if (brc_sum16(frame, covered) != sum) {
        return BRC_FRAME_BAD_SUM;
    }
    if (key != nullptr && !mac_ok(key, frame, covered, nullptr, 0, frame + covered)) {
        return BRC_FRAME_BAD_MAC;
    }
    return 0;
}

namespace {

// Zeroing the slot also sets it to RS_FREE and drops the body pointer. Pass free_body as false
// when the body now belongs to someone else or was never allocated.
void release_slot(brc_recv_obj_s *s, bool free_body)
{
    if (free_body) {
        Free(s->body);
    }
    memset(s, 0, sizeof(*s));
}

// Frees entry i of the table and hands its record to the caller; tbl_mutex
// held.
brc_request_s *clear_entry(brc_hand_s *h, u32 i)
{
    vexo::assert_held(h->tbl_mutex);
    h->use_mask = u16(h->use_mask & ~(1u << i));
    brc_request_s *r = h->bae_tbl[i].req;
    h->bae_tbl[i].req = nullptr;
    return r;
}

// Takes the pending entry of seqno from peer:port (port 0 on either side
// matches any port); nullptr when none.
brc_request_s *take_entry(brc_hand_s *h, u16 seqno, const char *peer, u16 port)
{
    vexo::MutexGuard g(h->tbl_mutex);
    for (u32 i = 0; i < BRC_ASYNC_ENTRIES; ++i) {
        if ((h->use_mask & (1u << i)) == 0) {
            continue;
        }
        brc_async_elem_s &e = h->bae_tbl[i];
        // The peer name must match as well as the number, so a response from another peer doesn't
        // complete this request.
        const bool from_peer = strcmp(e.req->peer, peer) == 0 && (e.req->port == 0 || port == 0 || e.req->port == port);
        if (e.snd_seqno == seqno && from_peer) {
            return clear_entry(h, i);
        }
        PR_NOTICE("bam->bae_tbl[%d].snd_seqno -> %d, snd_seqno %d", int(i), int(e.snd_seqno), int(seqno));
    }
    return nullptr;
}

// Runs for each posted message and owns both the message and its body, which are freed on every
// path. Any type other than request or notification is treated as a response.
void msg_recv_cb(msg_entry_s *entry)
{
    brc_msg_s *m = entry != nullptr ? static_cast<brc_msg_s *>(entry->pMsgData) : nullptr;
    if (m == nullptr || m->hand == nullptr || m->body == nullptr) {
        PR_ERR("para null");
        if (m != nullptr) {
            Free(m->body);
            Free(m);
        }
        return;
    }
    brc_hand_s *h = m->hand;
    u8 *body = m->body;
    // The body starts at frame offset 7, so seqno is at 0, type at 2, the reserved bytes at 3 and
    // the payload at 23.
    const u16 seqno = u16((body[0] << 8) | body[1]);
    const u8 type = body[2];
    // Reads the mark left by post_frame: 1 means the frame was checked with a key, which then
    // follows it in the reserved bytes.
    const bool keyed = be32(body + (kReservedOff - BRC_HEAD_LEN)) == 1;
    const u8 *key = keyed ? body + 14 - BRC_HEAD_LEN : nullptr;
    const u8 *payload = body + (kPayloadOff - BRC_HEAD_LEN);
    // Can't go below zero, since both receive paths reject a length field smaller than
    // BRC_LEN_MIN.
    const u32 n = m->len - BRC_LEN_MIN;
    PR_DEBUG("msg type %u, seqno %d", unsigned(type), int(seqno));
    if (type == BRC_REQUEST || type == BRC_NOTIFICATION) {
        if (h->recv_cb != nullptr) {
            // payload and key point into body, which is freed after the call, so a callback that
            // answers later has to copy them.
            h->recv_cb(h, m, payload, n, seqno, key, type == BRC_REQUEST ? 1 : 0);
        }
    } else {
        // No entry means the request has expired, was withdrawn or was never made here; the
        // response is then dropped without a callback.
        brc_request_s *r = take_entry(h, seqno, m->com_key, m->port);
        if (r != nullptr) {
            r->cb(0, payload, n, r->user_data, key);
            Free(r);
        }
    }
    Free(body);
    Free(m);
}

// Scans the whole table on each timer tick. The lock is taken anew for every entry and released
// before the callback, so a callback may start a new request without blocking on tbl_mutex.
void expiry_cb(timer_id, void *arg)
{
    brc_hand_s *h = static_cast<brc_hand_s *>(arg);
    const u32 now = uptime_s();
    for (u32 i = 0; i < BRC_ASYNC_ENTRIES; ++i) {
        brc_request_s *r = nullptr;
        {
            vexo::MutexGuard g(h->tbl_mutex);
            brc_async_elem_s &e = h->bae_tbl[i];
            // The unsigned subtraction stays right when the seconds counter wraps. An entry
            // started at 100 with a timeout of 5 goes at the first scan where now is 105 or more.
            if ((h->use_mask & (1u << i)) != 0 && now - e.start >= e.timeout) {
                r = clear_entry(h, i);
            }
        }
        if (r != nullptr) {
            PR_ERR("op_ret:%d com_key:%s", BRC_REQUEST_EXPIRED, r->peer);
            // The waiting caller learns of the timeout from the code alone; payload and key are
            // null here.
            r->cb(BRC_REQUEST_EXPIRED, nullptr, 0, r->user_data, nullptr);
            Free(r);
        }
    }
}

// Takes the first free entry and makes the table the owner of r. When the table is full it fails
// at once, and r stays with the caller.
i32 set_entry(brc_hand_s *h, u16 seqno, brc_request_s *r, u32 timeout_s)
{
    vexo::MutexGuard g(h->tbl_mutex);
    for (u32 i = 0; i < BRC_ASYNC_ENTRIES; ++i) {
        if ((h->use_mask & (1u << i)) == 0) {
            vexo::assert_held(h->tbl_mutex);
            h->use_mask = u16(h->use_mask | (1u << i));
            // A timeout of 0 means 5 seconds, not an endless wait or an immediate expiry.
            h->bae_tbl[i] = brc_async_elem_s{seqno, r, uptime_s(), timeout_s == 0 ? 5u : timeout_s};
            return 0;
        }
    }
    PR_ERR("can't find free bam element");
    return OPRT_COM_ERROR;
}

// Looks for the record's address and not its seqno, because numbers repeat after 65536 sends. The
// record itself isn't freed here.
void withdraw_entry(brc_hand_s *h, brc_request_s *r)
{
    vexo::MutexGuard g(h->tbl_mutex);
    for (u32 i = 0; i < BRC_ASYNC_ENTRIES; ++i) {
        if ((h->use_mask & (1u << i)) != 0 && h->bae_tbl[i].req == r) {
            (void)clear_entry(h, i);
        }
    }
}

// Builds the frame in a temporary buffer that is freed as soon as send_cb returns, so send_cb
// can't keep the pointer. Returns what send_cb returned, or OPRT_MALLOC_FAILED.
i32 frame_send(brc_hand_s *h, const char *peer, u16 port, u16 seqno, u8 type, const u8 *payload, u32 n,
               const u8 *key)
{
    const u32 size = n + BRC_OVERHEAD;
    u8 *frame = static_cast<u8 *>(Malloc(size));
    if (frame == nullptr) {
        PR_ERR("malloc fail:%d", int(size));
        return OPRT_MALLOC_FAILED;
    }
    brc_frame_write(frame, seqno, type, payload, n, key);
    i32 rc;
    {
        // Only the send itself is under the lock; the frame, HMAC included, is built before it so
        // that other senders aren't held up by that work.
        vexo::MutexGuard g(h->send_mutex);
        rc = h->send_cb(h, peer, port, frame, size);
    }
    Free(frame);
    if (rc != 0) {
        PR_ERR("__brc_frame_send err:%d", int(rc));
    }
    return rc;
}

// The first number of a new handle is 1, and 65535 is followed by 0. The lock is released before
// the frame is sent, so frames from two threads may leave in another order than their numbers.
u16 next_seqno(brc_hand_s *h)
{
    vexo::MutexGuard g(h->send_mutex);
    vexo::assert_held(h->send_mutex);
    return ++h->seqno;
}

}  // namespace

// Acquires the message callback, the timer and the two mutexes in turn and gives back what it
// holds when a step fails. out is written only on success.
i32 cr_and_init_brc_hand(brc_send_cb send_cb, brc_recv_cb recv_cb, brc_hand_s **out)
{
    if (out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    brc_hand_s *h = static_cast<brc_hand_s *>(Malloc(sizeof(brc_hand_s)));
    if (h == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(h, 0, sizeof(*h));
    h->recv_cb = recv_cb;
    h->msg = 0xFFFF;
    h->len_max = BRC_LEN_MAX;
    i32 rc = cmmod_reg_msgcb(msg_recv_cb, &h->msg);
    if (rc != 0) {
        PR_ERR("cmmod_reg_msgcb fails %d", int(rc));
        Free(h);
        return rc;
    }
    // The timer is only registered here. It is started last, because expiry_cb locks tbl_mutex,
    // which doesn't exist yet.
    rc = sys_add_timer(expiry_cb, h, &h->timer);
    if (rc != 0) {
        PR_ERR("sys_add_timer err:%d", int(rc));
        cmmod_unreg_msgcb(h->msg);
        Free(h);
        return rc;
    }
    rc = vexo_hal_mutex_create_init(&h->tbl_mutex);
    if (rc != 0) {
        PR_ERR("vexo_hal_mutex_create_init err:%d", int(rc));
        PR_ERR("__brc_async_mag_init err:%d", int(rc));
    } else {
        h->send_cb = send_cb;
        rc = vexo_hal_mutex_create_init(&h->send_mutex);
        if (rc != 0) {
            PR_ERR("vexo_hal_mutex_create_init err:%d", int(rc));
            vexo_hal_mutex_release(h->tbl_mutex);
        }
    }
    if (rc == 0) {
        rc = sys_start_timer(h->timer, 1000, 1 /* cyclic */);
        if (rc != 0) {
            vexo_hal_mutex_release(h->send_mutex);
            vexo_hal_mutex_release(h->tbl_mutex);
        }
    }
    if (rc != 0) {
        // Common exit for a failure after the timer was added; the mutexes that had been created
        // are already released at this point.
        sys_delete_timer(h->timer);
        cmmod_unreg_msgcb(h->msg);
        Free(h);
        return rc;
    }
    *out = h;
    PR_DEBUG("rpc handler create success");
    return 0;
}

// Command 0 stores the user pointer and 1 reads it back, 2 sets the bound on received length
// fields, and 3 switches whole-datagram mode by a nonzero or zero u32. An unknown command, or a
// null arg for 1 to 3, changes nothing and returns 0.
i32 brc_control(brc_hand_s *hand, u32 cmd, void *arg)
{
    if (hand == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (cmd == 0) {
        hand->user = arg;
    } else if (cmd == 1 && arg != nullptr) {
        *static_cast<void **>(arg) = hand->user;
    } else if (cmd == 2 && arg != nullptr) {
        const u32 v = *static_cast<const u32 *>(arg);
        if (v < BRC_LEN_MIN || v > BRC_LEN_MAX) {
            return OPRT_INVALID_PARM;
        }
        hand->len_max = v;
    } else if (cmd == 3 && arg != nullptr) {
        hand->whole_datagrams = *static_cast<const u32 *>(arg) != 0;
    }
    return 0;
}

// After a return of 0 the result arrives through cb, on the thread of msg_recv_cb or that of
// expiry_cb, possibly before this function has returned. user_data must not be null. A port of 0
// accepts the response from any port of the peer.
i32 rpc_client_call_async_to(brc_hand_s *hand, const char *peer, u16 port, const u8 *payload, u32 len,
                             u32 timeout_s, brc_result_cb cb, void *user_data, const u8 *key)
{
    if (hand == nullptr || !peer_ok(peer) || cb == nullptr || user_data == nullptr || (payload == nullptr && len)) {
        return OPRT_INVALID_PARM;
    }
    brc_request_s *r = static_cast<brc_request_s *>(Malloc(sizeof(brc_request_s)));
    if (r == nullptr) {
        PR_ERR("request fail");
        return OPRT_MALLOC_FAILED;
    }
    memset(r, 0, sizeof(*r));
    strcpy(r->peer, peer);
    r->port = port;
    r->cb = cb;
    r->user_data = user_data;
    // Numbered and registered before the frame leaves, so a quick response
    // finds its entry.
    const u16 seqno = next_seqno(hand);
    i32 rc = set_entry(hand, seqno, r, timeout_s);
    if (rc != 0) {
        PR_ERR("__set_brc_async_element err:%d", int(rc));
        Free(r);
        return OPRT_COM_ERROR;
    }
    rc = frame_send(hand, peer, port, seqno, BRC_REQUEST, payload, len, key);
    if (rc != 0) {
        withdraw_entry(hand, r);
        Free(r);
    }
    return rc;
}

i32 rpc_client_call_async(brc_hand_s *hand, const char *peer, const u8 *payload, u32 len, u32 timeout_s,
                          brc_result_cb cb, void *user_data, const u8 *key)
{
    return rpc_client_call_async_to(hand, peer, 0, payload, len, timeout_s, cb, user_data, key);
}

// Takes a number like a request but makes no table entry, so nothing reports whether the peer
// received it.
i32 rpc_client_call_notify_to(brc_hand_s *hand, const char *peer, u16 port, const u8 *payload, u32 len,
                              const u8 *key)
{
    if (hand == nullptr || !peer_ok(peer) || (payload == nullptr && len)) {
        return OPRT_INVALID_PARM;
    }
    return frame_send(hand, peer, port, next_seqno(hand), BRC_NOTIFICATION, payload, len, key);
}

i32 rpc_client_call_notify(brc_hand_s *hand, const char *peer, const u8 *payload, u32 len)
{
    return rpc_client_call_notify_to(hand, peer, 0, payload, len, nullptr);
}

// seqno must be the one recv_cb was given, since the caller finds its pending entry by that
// number. Passing on the key from recv_cb as well keeps the reply under the key of the request.
i32 rpc_serv_respsond_call_to(brc_hand_s *hand, const char *peer, u16 port, const u8 *payload, u32 len, u16 seqno,
                              const u8 *key)
{
    if (hand == nullptr || !peer_ok(peer) || (payload == nullptr && len)) {
        return OPRT_INVALID_PARM;
    }
    return frame_send(hand, peer, port, seqno, BRC_RESPONSE, payload, len, key);
}

i32 rpc_serv_respsond_call(brc_hand_s *hand, const char *peer, const u8 *payload, u32 len, u16 seqno, const u8 *key)
{
    return rpc_serv_respsond_call_to(hand, peer, 0, payload, len, seqno, key);
}

u32 brc_pending_count(brc_hand_s *hand)
{
    if (hand == nullptr) {
        return 0;
    }
    vexo::MutexGuard g(hand->tbl_mutex);
    u32 n = 0;
    for (u32 i = 0; i < BRC_ASYNC_ENTRIES; ++i) {
        n += (hand->use_mask >> i) & 1u;
    }
    return n;
}

namespace {

// Finds the slot for bytes from peer:port, or nullptr when all are busy with recent data of other
// senders. The port must be equal here; 0 is no wildcard as it is in take_entry.
brc_recv_obj_s *choose_slot(brc_hand_s *h, const char *peer, u16 port, u32 now)
{
    for (u32 i = 0; i < BRC_RECV_SLOTS; ++i) {
        brc_recv_obj_s &s = h->slots[i];
        if (s.state != RS_FREE && s.port == port && strcmp(s.com_key, peer) == 0) {
            PR_DEBUG("continue rev data key:%s idx:%d", peer, int(i));
            // After a gap of 2 seconds or more the partial frame is given up, so the new bytes are
            // read as the start of a frame and not as its continuation.
            if (now - s.recv_stime >= 2) {
                PR_WARN("com_key:%s data receive timeout recv_stime:%ds cur_sec_time:%ds", s.com_key,
                        int(s.recv_stime), int(now));
                release_slot(&s, true);
            }
            return &s;
        }
    }
    // Reached only when this sender has no slot. The first slot that is free or stale is used, so
    // one abandoned by another sender doesn't stay blocked.
    for (u32 i = 0; i < BRC_RECV_SLOTS; ++i) {
        brc_recv_obj_s &s = h->slots[i];
        if (s.state == RS_FREE) {
            return &s;
        }
        if (now - s.recv_stime >= 2) {
            PR_WARN("com_key:%s data receive timeout recv_stime:%ds cur_sec_time:%ds", s.com_key, int(s.recv_stime),
                    int(now));
            release_slot(&s, true);
            return &s;
        }
    }
    return nullptr;
}

// Posts a checked frame's body (from offset 7, owned from here on) with its
// length field. 0, -3 or the post error.
i32 post_frame(brc_hand_s *h, const char *peer, u16 port, u8 *body, u32 field, const u8 *key)
{
    brc_msg_s *m = static_cast<brc_msg_s *>(Malloc(sizeof(brc_msg_s)));
    if (m == nullptr) {
        PR_ERR("malloc fail");
        Free(body);
        return OPRT_MALLOC_FAILED;
    }
    memset(m, 0, sizeof(*m));
    strcpy(m->com_key, peer);
    m->port = port;
    m->hand = h;
    m->body = body;
    m->len = field;
    // The reserved bytes carry which key checked the frame, so the reply
    // goes out under the same key.
    u8 *res = body + (kReservedOff - BRC_HEAD_LEN);
    // Must come after the sum and HMAC checks, which cover these bytes as received. Clearing them
    // first also keeps a sender from setting the key mark itself.
    memset(res, 0, 20);
    if (key != nullptr) {
        res[3] = 1;
        memcpy(res + 4, key, BRC_KEY_LEN);
    }
    const i32 rc = cmmod_post_msg(h->msg, m, sizeof(*m));
    // After a failed post nobody else will free the message, so it is released here; after a good
    // one msg_recv_cb does it.
    if (rc != 0) {
        PR_ERR("cmmod_post_msg error:%d", int(rc));
        Free(body);
        Free(m);
    }
    return rc;
}

// A frame body is complete: checks it and posts it. 0 or the post error.
i32 finish_frame(brc_hand_s *h, brc_recv_obj_s *s, const u8 *key)
{
    const u32 covered = s->expected - kTailLen;
    // Header and body lie in separate buffers, so each is summed alone. Cutting the total to 16
    // bits gives the same value as one pass over the whole frame.
    u32 sum = brc_sum16(s->header, BRC_HEAD_LEN) + brc_sum16(s->body, covered);
    const u16 tail = u16((s->body[covered + 32] << 8) | s->body[covered + 33]);
    if (u16(sum) != tail) {
        PR_ERR("sum check error sum16:%d tail->sum16:%d", int(u16(sum)), int(tail));
        // A frame that fails a check is dropped whole and reported as 0, so the caller goes on
        // with the bytes behind it.
        release_slot(s, true);
        return 0;
    }
    if (key != nullptr && !mac_ok(key, s->header, BRC_HEAD_LEN, s->body, covered, s->body + covered)) {
        PR_ERR("hmac check error");
        release_slot(s, true);
        return 0;
    }
    s->state = RS_DONE;
    const i32 rc = post_frame(h, s->com_key, s->port, s->body, s->expected - kTailLen, key);
    // The body belongs to post_frame even when posting failed, so only the slot is cleared.
    // Freeing it here would free it twice.
    release_slot(s, false);
    return rc;
}

// A datagram that must be one whole frame: checked as such and posted, or
// dropped; no reassembly slot is involved, so partial frames of others
// never stand in its way. 0, or -3 / the post error.
i32 whole_datagram(brc_hand_s *h, const char *peer, u16 port, const u8 *data, u32 len, const u8 *key)
{
    // The length is tested first because be32 reads bytes 3 to 6. The endpoint's own bound applies
    // here too, as brc_frame_check knows only BRC_LEN_MAX.
    const i32 checked = len > BRC_HEAD_LEN && be32(data + 3) <= h->len_max ? brc_frame_check(data, len, key) : BRC_FRAME_MALFORMED;
    if (checked != 0) {
        PR_ERR("datagram from %s:%u is not one good frame: %d", peer, unsigned(port), int(checked));
        return 0;
    }
    const u32 rest = len - BRC_HEAD_LEN;
    u8 *body = static_cast<u8 *>(Malloc(rest + 1));
    if (body == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    memcpy(body, data + BRC_HEAD_LEN, rest);
    body[rest] = 0;
    return post_frame(h, peer, port, body, be32(data + 3), key);
}

}  // namespace

// Feeds received bytes in, cut at any point: a call may carry part of a frame or several of them.
// To be called from one thread only, as the slots have no lock.
i32 brc_data_recv_process_from(brc_hand_s *hand, const char *peer, u16 port, const u8 *data, u32 len, const u8 *key)
{
    if (hand == nullptr || !peer_ok(peer) || data == nullptr || len == 0) {
        return OPRT_INVALID_PARM;
    }
    if (hand->whole_datagrams) {
        return whole_datagram(hand, peer, port, data, len, key);
    }
    const u32 now = uptime_s();
    brc_recv_obj_s *s = choose_slot(hand, peer, port, now);
    if (s == nullptr) {
        PR_ERR("brc receive not enough");
        return OPRT_COM_ERROR;
    }
    s->recv_stime = now;
    PR_DEBUG("Rev From Key:%s Len:%d", peer, int(len));
    u32 pos = 0;
    // Each turn consumes at least one byte or returns. The slot's state outlives the call, so an
    // unfinished header or body goes on with the sender's next bytes.
    while (pos < len) {
        if (s->state == RS_FREE) {
            s->state = RS_HEADER;
            strcpy(s->com_key, peer);
            s->port = port;
            s->recv_stime = now;
        }
        if (s->state == RS_HEADER) {
            const u32 take = std::min<u32>(BRC_HEAD_LEN - s->header_cnt, len - pos);
            memcpy(s->header + s->header_cnt, data + pos, take);
            s->header_cnt = u8(s->header_cnt + take);
            pos += take;
            if (s->header_cnt < BRC_HEAD_LEN) {
                PR_DEBUG("Rev Header Not Finished");
                continue;
            }
            const u32 field = be32(s->header + 3);
            // A length below the fixed fields would give a negative payload,
            // and one above the endpoint's bound would let unauthenticated
            // bytes claim a large buffer: both are searched past.
            if (s->header[0] != 0x55 || s->header[1] != 0xAA || field < BRC_LEN_MIN || field > hand->len_max) {
                // Searches for the frame start by moving one byte on and reading one more. With a
                // stray 00 before 55 AA 00 00 00 00 21, the first 7 bytes fail, the shift drops
                // the 00, and the next byte completes a header with length 33.
                memmove(s->header, s->header + 1, BRC_HEAD_LEN - 1);
                s->header_cnt = BRC_HEAD_LEN - 1;
                continue;
            }
            // For a length field of 33, 67 more bytes are awaited, which makes 74 with the header.
            s->expected = field + kTailLen;
            s->body = static_cast<u8 *>(Malloc(s->expected + 1));
            if (s->body == nullptr) {
                release_slot(s, false);
                PR_ERR("malloc fail");
                return OPRT_MALLOC_FAILED;
            }
            memset(s->body, 0, s->expected + 1);
            s->received = 0;
            s->state = RS_BODY;
        }
        if (s->state == RS_BODY) {
            // Takes no more than this frame still lacks, so the start of a following frame stays
            // in data for the next turn.
            const u32 take = std::min<u32>(s->expected - s->received, len - pos);
            memcpy(s->body + s->received, data + pos, take);
            s->received += take;
            pos += take;
            if (s->received < s->expected) {
                continue;
            }
            const i32 rc = finish_frame(hand, s, key);
            // A post or allocation error ends the call, and the bytes left in data are not
            // processed.
            if (rc != 0) {
                return rc;
            }
            // The slot is free again (posted or dropped); the next bytes of
            // the run start a new frame from the same sender.
        }
    }
    return 0;
}

// For transports without ports. Such senders get slots with port 0, and their responses match a
// pending request by peer and number alone.
i32 brc_data_recv_process(brc_hand_s *hand, const char *peer, const u8 *data, u32 len, const u8 *key)
{
    return brc_data_recv_process_from(hand, peer, 0, data, len, key);
}
