// Smart pairing's controller. Frames arrive on the platform's sniffer
// thread, the retry and the start and stop on "cmmod", authentication
// ticks on "sys_timer". The controller's mutex is held around every decoder
// call, on the sniffer thread and when a retry starts the decoders over,
// so the two never meet inside a decoder; it also guards the beacon table.
#include "wf_nw_cfg.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "atomic_wide.h"
#include "mem_pool.h"
#include "netcfg_decoders.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "wf_basic_intf.h"
#include "wf_nw_cfg_priv.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

extern "C" VEXO_API i32 set_ap_cfg_info(wifi_ap_cfg_s *cfg);

namespace
{

constexpr i32 kCollecting = -2816;
constexpr i32 kNotHopping = -23;
constexpr u32 kRetryMs = 30000;
// Shared out over the channels in the scan list to set how often an access point gets an
// authentication frame.
constexpr u32 kAuthEvery = 35;
constexpr u8 kMaxChannel = 14;
// Half of the 12-bit sequence range, used by broadcast_path to tell newer from older.
constexpr u16 kSeqAheadBit = 0x800;
constexpr char kDefaultApSsid[] = "Lumenhive";

// Which broadcast decoders get frames. A lock by one of the two narrows it; a multicast lock
// leaves it as it is.
enum : u8 { kBothBroadcast = 0, kStepCodedOnly = 1, kAirKissOnly = 2 };

// A six-byte address in one word, so threads read it whole.
u64 pack_mac(const u8 *m)
{
    u64 v = 0;
    for (int i = 0; i < 6; ++i) {
        v |= static_cast<u64>(m[i]) << (8 * i);
    }
    return v;
}

void unpack_mac(u64 v, u8 *m)
{
    for (int i = 0; i < 6; ++i) {
        m[i] = static_cast<u8>(v >> (8 * i));
    }
}

// What the authentication ticks read on "sys_timer" while the sniffer
// thread locks and "cmmod" starts over: every field is read whole.
struct LockRecord {
    std::atomic<u8> locked;
    vexo::AtomicU64 bssid;
    vexo::AtomicU64 own_mac;
    std::atomic<u16> distinct_channels;
    std::atomic<u16> ap_count;
    std::atomic<wifi_ap_info_s *> aps;
};

// Beacons heard before a lock, by BSSID: the channel a lock on an access
// point missing from the scan list is corrected to. Anyone can forge
// beacons, so the table is fixed: kBeaconSets sets of kBeaconWays entries,
// a BSSID searched only within its set. A new BSSID takes a free entry of
// its set or the one heard least often (the oldest of those), so an access
// point that keeps beaconing stays while one-off BSSIDs replace each other.
constexpr u32 kBeaconSets = 32;
constexpr u32 kBeaconWays = vexo::netcfg::kBeaconEntries / kBeaconSets;
static_assert(kBeaconWays * kBeaconSets == vexo::netcfg::kBeaconEntries, "whole sets");

struct BeaconEntry {
    u8 bssid[6];
    u8 channel;  // 0: free
    u8 heard;    // beacons heard, up to 255
    u32 stamp;   // the table's count of beacons when last heard
};

using BeaconSet = BeaconEntry[kBeaconWays];

struct BeaconTable {
    BeaconSet sets[kBeaconSets];
    u32 beacons;
};

// One controller exists per running session, from wf_nw_cfg_start to wf_nw_cfg_stop. The sniffer
// callback sends frames to the decoders, a decoder calls lock_chan_cb to fix the channel, and
// later frames are filtered by the locked channel and sender. If progress stops, the retry timer
// runs init_run again.
struct Controller {
    // Written by the lock callback and initialisation, read by the paths:
    // all of them under mu.
    u8 locked_channel;
    u8 locked_decoder;
    // Null, or a pointer to source_mac below.
    const u8 *locked_source;
    u8 source_mac[6];
    // Indexed by direction, 1 for frames from the access point, as senders in the two directions
    // number their frames separately.
    u16 seq_seen[2];
    u16 last_seq[2];
    tm_msg_s *retry;
    netcfg_finish_cb finish;
    BeaconTable beacons;  // guarded by mu
    mutex_handle mu;
    u32 type;
    netcfg_ap_args_s *args;
    // The last soft-AP name started, with its suffix; it keeps the suffix from being added twice.
    char ap_ssid[33];
    netcfg_transporter_intf_s *transporter;
    LockRecord lock;
    netcfg_sniffer_intf_s *sniffer;
};

// Read from several threads; null when no session runs.
std::atomic<Controller *> wf_nw_cfg{nullptr};
std::atomic<u8> ap_channel{6};
// The lock callback has no context of its own: it runs inside a decoder
// called by the controller's sniffer user, with mu held.
Controller *s_locking = nullptr;

// Scan list entries are plain bytes written on the sniffer thread and read by the authentication
// ticks, so both sides go through these two helpers.
u8 load(const u8 &b)
{
    return __atomic_load_n(&b, __ATOMIC_RELAXED);
}

void store(u8 &b, u8 v)
{
    __atomic_store_n(&b, v, __ATOMIC_RELAXED);
}

void free_args(netcfg_ap_args_s *args)
{
    if (args != nullptr) {
        Free(args->ap_cfg);
        Free(args);
    }
}

// All zero means empty, since channel 0 marks a free entry.
void empty_beacons(Controller &c)
{
    memset(&c.beacons, 0, sizeof(c.beacons));
}

BeaconSet &beacon_set(Controller &c, const u8 *bssid)
{
    // The multiplication carries the address bits upwards, and the top five then pick one of 32
    // sets. The shift of 59 and kBeaconSets have to change together.
    const u64 mixed = pack_mac(bssid) * 0x9E3779B97F4A7C15ull;
    return c.beacons.sets[mixed >> 59];
}

BeaconEntry *find_beacon(Controller &c, const u8 *bssid)
{
    for (BeaconEntry &e : beacon_set(c, bssid)) {
        if (e.channel != 0 && memcmp(e.bssid, bssid, 6) == 0) {
            return &e;
        }
    }
    return nullptr;
}

// The entry a BSSID heard for the first time takes.
BeaconEntry &beacon_slot(Controller &c, const u8 *bssid)
{
    BeaconEntry *pick = nullptr;
    for (BeaconEntry &e : beacon_set(c, bssid)) {
        if (e.channel == 0) {
            return e;
        }
        // The signed difference keeps the age order right when the beacon count wraps: stamp 5
        // minus 0xFFFFFFFE is 7, so 5 counts as newer.
        if (pick == nullptr || e.heard < pick->heard ||
            (e.heard == pick->heard && static_cast<i32>(e.stamp - pick->stamp) < 0)) {
            pick = &e;
        }
    }
    return *pick;
}

// The result points into the transporter's list, not to a copy, so beacon_path can correct the
// channel in place.
wifi_ap_info_s *find_ap(Controller &c, const u8 *bssid)
{
    wifi_ap_info_s *aps = c.lock.aps.load(std::memory_order_acquire);
    const u16 n = c.lock.ap_count.load(std::memory_order_acquire);
    for (u16 i = 0; aps != nullptr && i < n; ++i) {
        if (memcmp(aps[i].bssid, bssid, 6) == 0) {
            return &aps[i];
        }
    }
    return nullptr;
}

// Moves the timeout to 30 seconds from now. It is called on a lock and on decoding progress;
// init_run does not arm the timer.
void arm_retry(Controller &c)
{
    cmmod_stop_tm_msg(c.retry);
    cmmod_start_tm_msg(c.retry, kRetryMs, TIMER_ONCE);
}

// Called by a decoder with mu already held, so it must not take mu or call init_run. It settles
// the channel, tunes the radio, and narrows the later frames to one decoder and one sender where
// these are known.
void lock_chan_cb(u32 decoder, const u8 *src_mac, const u8 *bssid, u8 channel)
{
    Controller *c = s_locking;
    if (c == nullptr) {
        return;
    }
    if (channel == 0) {
        PR_ERR("channel err");
        return;
    }
    PR_DEBUG("lock channel cb %d channel:%d", decoder, channel);
    c->lock.locked.store(1, std::memory_order_release);
    if (c->transporter != nullptr) {
        c->transporter->lock_channel(1);
    }
    if (bssid != nullptr) {
        c->lock.bssid.store(pack_mac(bssid), std::memory_order_release);
    }
    c->locked_channel = channel;
    if (bssid != nullptr) {
        PR_DEBUG("lock BSSID %02X-%02X-%02X-%02X-%02X-%02X", bssid[0], bssid[1], bssid[2], bssid[3], bssid[4],
                 bssid[5]);
        // A frame can be picked up on a channel next to the sender's, so the access point's own
        // channel wins: captured on 5 but listed on 6, the lock goes to 6. The scan list comes
        // first and the beacon table second; with neither, the decoder's channel stands.
        if (const wifi_ap_info_s *ap = find_ap(*c, bssid)) {
            const u8 listed = load(ap->channel);
            if (listed != c->locked_channel) {
                PR_DEBUG("BSSID In Param Reset channel:%d", listed);
                c->locked_channel = listed;
            }
            PR_DEBUG("current channel:%d", c->locked_channel);
        } else if (const BeaconEntry *e = find_beacon(*c, bssid)) {
            if (e->channel == c->locked_channel) {
                PR_DEBUG("current channel:%d", c->locked_channel);
            } else {
                PR_DEBUG("BSSID In Param Reset channel:%d", e->channel);
                c->locked_channel = e->channel;
            }
        }
    }
    if (wf_set_cur_channel(c->locked_channel) != 0) {
        PR_ERR("set_cur_channel err");
        return;
    }
    // A lock by the multicast decoder matches neither value, so both broadcast decoders go on
    // receiving frames.
    if (decoder == NETCFG_DECODER_STEP_CODED || decoder == NETCFG_DECODER_AIRKISS) {
        c->locked_decoder = decoder == NETCFG_DECODER_STEP_CODED ? kStepCodedOnly : kAirKissOnly;
    }
    if (src_mac != nullptr) {
        // Copied because src_mac points into the captured frame, which is gone once the callback
        // returns.
        memcpy(c->source_mac, src_mac, 6);
        c->locked_source = c->source_mac;
    }
    // Sequence numbers recorded before the lock may belong to anyone: the
    // locked sender's first frame in each direction seeds the filter anew.
    c->seq_seen[0] = c->seq_seen[1] = 0;
    arm_retry(*c);
}

// The decoders start over; mu must not be held (it is taken here).
i32 init_run(Controller &c)
{
    {
        // Unlocks the controller first. Frames arriving during the steps below are then handled as
        // unlocked ones, and mu is not held across the calls to the radio and the transporter.
        vexo::MutexGuard lock(c.mu);
        c.locked_channel = 0;
        c.locked_decoder = kBothBroadcast;
        c.locked_source = nullptr;
        empty_beacons(c);
    }
    nw_mac_s mac{};
    if (vexo_hal_wifi_get_mac(WF_STATION, &mac) != 0) {
        return OPRT_COM_ERROR;
    }
    // Shifts the last two bytes so that the authentication frames carry a source address other
    // than the station's. Each byte wraps without a carry: 0xFC becomes 0x04.
    mac.mac[4] = static_cast<u8>(mac.mac[4] + 8);
    mac.mac[5] = static_cast<u8>(mac.mac[5] + 8);
    c.lock.own_mac.store(pack_mac(mac.mac), std::memory_order_release);
    wifi_ap_info_s *aps = nullptr;
    u32 count = 0;
    if (c.transporter != nullptr) {
        // A missing scan list is not fatal: the count stays 0, and channel correction falls back
        // on the beacon table.
        const int rc = c.transporter->get_ap_info(&aps, &count);
        if (rc != 0) {
            PR_ERR("ret:%d", rc);
            aps = nullptr;
            count = 0;
        }
    }
    bool seen[kMaxChannel + 1] = {};
    u16 distinct = 0;
    for (u32 i = 0; i < count; ++i) {
        const u8 ch = load(aps[i].channel);
        // The bound guards the array index; channels above 14 are not counted.
        if (ch <= kMaxChannel && !seen[ch]) {
            seen[ch] = true;
            ++distinct;
        }
    }
    c.lock.aps.store(aps, std::memory_order_release);
    // Clamped, because a plain cast would turn 65536 entries into 0.
    c.lock.ap_count.store(static_cast<u16>(count > 0xFFFF ? 0xFFFF : count), std::memory_order_release);
    c.lock.distinct_channels.store(distinct, std::memory_order_release);
    {
        // Frames may be reaching the decoders on the sniffer thread.
        vexo::MutexGuard lock(c.mu);
        // Each call clears its decoder's progress. The first failure ends the chain, and
        // wf_nw_cfg_start then tears the session down.
        i32 rc = ez_mc_init(lock_chan_cb, c.finish, c.type);
        if (rc == 0) {
            rc = ak_bc_init(lock_chan_cb, c.finish, c.type);
        }
        if (rc == 0) {
            rc = qrb_bc_init(lock_chan_cb, c.finish, c.type);
        }
        if (rc != 0) {
            return rc;
        }
    }
    // Started last, when the decoders have their callbacks.
    if (c.sniffer != nullptr) {
        c.sniffer->start(c.type);
    }
    if (c.transporter != nullptr) {
        c.transporter->start(c.type);
    }
    return 0;
}

// Runs on "cmmod" when 30 seconds pass without a lock or progress. The timer is a single shot, so
// after this it stays idle until arm_retry is called again.
void retry_cb(tm_msg_s *tm)
{
    auto *c = static_cast<Controller *>(tm->data);
    PR_NOTICE("wifi network config timeout, try again");
    if (c->transporter != nullptr) {
        c->transporter->lock_channel(0);
    }
    const i32 rc = init_run(*c);
    if (rc != 0) {
        PR_ERR("__wf_nw_cfg_init err:%d", rc);
    }
}

// The channel a frame was captured on: the locked one, or the radio's.
bool frame_channel(Controller &c, u8 *channel, bool log)
{
    // Once locked, the corrected channel is reported even if the radio would say otherwise, so the
    // decoders see one steady channel.
    if (c.locked_channel != 0) {
        *channel = c.locked_channel;
        return true;
    }
    const i32 rc = wf_get_cur_channel(channel);
    if (rc != 0 && log) {
        PR_ERR("get_cur_channel err:%d", rc);
    }
    return rc == 0;
}

// Before a lock, and after one without a sender address, frames from everyone pass.
bool from_other_source(const Controller &c, const u8 *sa)
{
    return c.locked_channel != 0 && c.locked_source != nullptr && memcmp(sa, c.locked_source, 6) != 0;
}

// After a lock, repeated and late frames must be dropped: the decoders read the order of frame
// lengths, and a retransmission would put the same value in twice.
void broadcast_path(Controller &c, const u8 *sa, const u8 *bssid, u16 len, u8 from_ds, u16 seq)
{
    u8 channel = 0;
    if (from_other_source(c, sa) || !frame_channel(c, &channel, true)) {
        return;
    }
    // The first frame in a direction just sets the starting point. lock_chan_cb clears the flags,
    // so the locked sender's first frame does so again.
    if (c.seq_seen[from_ds] == 0) {
        c.seq_seen[from_ds] = 1;
        c.last_seq[from_ds] = seq;
    } else if (c.locked_channel != 0) {
        // The frame counts as newer if the 12-bit difference falls in the upper half. Last 100 and
        // new 101 give a difference with the bit set, so it passes; so does 4095 followed by 0. An
        // equal number gives 0 and an older one, 90, gives 10; both are dropped.
        if ((static_cast<u16>(c.last_seq[from_ds] - seq) & kSeqAheadBit) == 0) {
            PR_DEBUG("last_seq_num:%d seq_num:%d %04x", c.last_seq[from_ds], seq, len);
            return;
        }
        c.last_seq[from_ds] = static_cast<u16>(seq & 0x0FFF);
    }
    i32 rc = 0;
    if (c.locked_decoder == kStepCodedOnly) {
        rc = qrb_bc_parse(sa, bssid, len, channel, from_ds);
    } else if (c.locked_decoder == kAirKissOnly) {
        rc = ak_bc_parse(sa, bssid, len, channel, from_ds);
    } else {
        (void)qrb_bc_parse(sa, bssid, len, channel, from_ds);
        // With both decoders running, this result alone decides about the retry timer.
        rc = ak_bc_parse(sa, bssid, len, channel, from_ds);
    }
    if (rc == kCollecting) {
        arm_retry(c);
    }
}

// The decoder's result is not used, so multicast progress does not move the retry; a lock does,
// through lock_chan_cb.
void multicast_path(Controller &c, const u8 *da, const u8 *sa, const u8 *bssid, u16 len)
{
    u8 channel = 0;
    if (from_other_source(c, sa) || !frame_channel(c, &channel, false)) {
        return;
    }
    (void)ez_mc_parse(da, sa, bssid, len, channel);
}

// The record is 12 bytes: signal strength at 0, type at 4, length at 8, channel at 10. The wider
// fields are copied out because the record follows a single marker byte and may not be aligned.
void mimo_path(Controller &c, const u8 *rec)
{
    s8 rssi;
    u32 type;
    u16 len;
    memcpy(&rssi, rec, 1);
    memcpy(&type, rec + 4, 4);
    memcpy(&len, rec + 8, 2);
    const u8 channel = rec[10];
    if (c.locked_channel != 0) {
        // Unlike the other paths, the channel comes with the record, so after a lock it is
        // compared rather than assumed.
        if (channel != c.locked_channel) {
            PR_DEBUG("Channel is not match %d %d!!!", channel, c.locked_channel);
            return;
        }
    } else {
        u8 radio = 0;
        const i32 rc = wf_get_cur_channel(&radio);
        if (rc != 0) {
            PR_ERR("get_cur_channel err:%d", rc);
            return;
        }
    }
    i32 rc = 0;
    if (c.locked_decoder == kStepCodedOnly) {
        rc = mimo_qrb_bc_parse(rssi, type, rec[11], len, channel);
    } else if (c.locked_decoder == kAirKissOnly) {
        rc = mimo_ak_bc_parse(rssi, type, rec[11], len, channel);
    } else {
        (void)mimo_qrb_bc_parse(rssi, type, rec[11], len, channel);
        rc = mimo_ak_bc_parse(rssi, type, rec[11], len, channel);
    }
    if (rc == kCollecting) {
        arm_retry(c);
    }
}

// Learns channels for lock_chan_cb, so it stops once the lock is made. An access point in the scan
// list is updated there and takes no place in the table.
void beacon_path(Controller &c, const u8 *bssid, u8 channel)
{
    if (c.locked_channel != 0) {
        return;
    }
    if (channel == 0 || channel > kMaxChannel) {
        PR_ERR("channel err:%d", channel);
        return;
    }
    if (wifi_ap_info_s *ap = find_ap(c, bssid)) {
        store(ap->channel, channel);
        return;
    }
    const u32 now = ++c.beacons.beacons;
    BeaconEntry *e = find_beacon(c, bssid);
    if (e == nullptr) {
        e = &beacon_slot(c, bssid);
        memcpy(e->bssid, bssid, 6);
        // A replaced entry would otherwise keep the old address's count; with this, a new one
        // starts at 1.
        e->heard = 0;
    }
    e->channel = channel;
    // Stops at 255. Wrapping to 0 would make the steadiest access point the first to be replaced.
    e->heard = static_cast<u8>(e->heard == 255 ? 255 : e->heard + 1);
    e->stamp = now;
}

// A beacon's SSID element must come first, then the rates, then the
// channel; false for anything else or a frame too short for it.
bool beacon_channel(const u8 *frame, u16 len, u8 *channel)
{
    // The 24-byte header plus 12 bytes of fixed beacon fields: timestamp, interval and
    // capabilities.
    constexpr u16 kElements = 36;
    if (len < kElements + 2) {
        return false;
    }
    if (frame[kElements] != 0) {
        PR_DEBUG("beacon ssid id err:%d", frame[kElements]);
        return false;
    }
    // With a 4-byte SSID this is 42; after 8 rates it moves on to 52, and the channel is byte 54,
    // so the frame must have at least 55 bytes. Each length is checked before the bytes it covers
    // are read.
    u32 at = kElements + 2u + frame[kElements + 1];  // past the SSID
    if (at + 2 > len || frame[at] != 1) {
        return false;
    }
    at += 2u + frame[at + 1];  // past the rates
    if (at + 3 > len || frame[at] != 3 || frame[at + 1] == 0) {
        return false;
    }
    *channel = frame[at + 2];
    return true;
}

// Sorts a capture by its first byte: a beacon, a MIMO record marked 0xFF, or a data frame. mu is
// held throughout, because the paths share the controller's fields and the decoders with init_run.
int controller_sniffer_cb(void *user_data, const u8 *frame, u16 len, s8)
{
    auto *c = static_cast<Controller *>(user_data);
    if (frame == nullptr || len == 0) {
        return 0;
    }
    vexo::MutexGuard lock(c->mu);
    // Set under mu and cleared before the guard releases it, so a lock callback finds the
    // controller whose frame is being decoded.
    s_locking = c;
    const u8 fc = frame[0];
    if (fc == 0x80) {
        u8 channel = 0;
        if (beacon_channel(frame, len, &channel)) {
            beacon_path(*c, frame + 16, channel);
        }
    } else if (fc == 0xFF) {
        if (len >= 1 + 12) {
            mimo_path(*c, frame + 1);
        }
    } else if ((fc & 0x08) != 0 && len >= 24) {
        // The To DS and From DS bits. 1 is a frame to the access point, 2 one from it; the three
        // addresses change places between them. Frames with neither or both bits set are skipped.
        const u8 dir = frame[1] & 3;
        if (dir == 1 || dir == 2) {
            const u8 from_ds = dir == 2 ? 1 : 0;
            const u8 *bssid = from_ds == 0 ? frame + 4 : frame + 10;
            const u8 *sa = from_ds == 0 ? frame + 10 : frame + 16;
            const u8 *da = from_ds == 0 ? frame + 16 : frame + 4;
            static constexpr u8 kMulticast[3] = {0x01, 0x00, 0x5E};
            static constexpr u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            // Three bytes are compared, since the other three are the packet itself.
            if (memcmp(da, kMulticast, 3) == 0) {
                multicast_path(*c, da, sa, bssid, len);
            } else if (memcmp(da, kBroadcast, 6) == 0) {
                // The field is little-endian with the fragment number in its low four bits: bytes
                // 0x50 0x12 give 0x1250, and the sequence number is 0x125.
                const u16 seq = static_cast<u16>((frame[22] | frame[23] << 8) >> 4);
                broadcast_path(*c, sa, bssid, len, from_ds, seq);
            }
        }
    }
    s_locking = nullptr;
    return 0;
}

// Builds a 38-byte open-system authentication frame: a 24-byte header, 6 bytes of fixed fields,
// and a vendor element holding "filter". The access point's address is both destination and BSSID,
// and own_mac is the source.
void send_auth(const LockRecord &lock, const u8 *dest)
{
    static constexpr u8 kNoAuthPrefix[3] = {0x68, 0x57, 0x2D};
    if (memcmp(dest, kNoAuthPrefix, 3) == 0) {
        return;
    }
    u8 frame[38] = {0xB0, 0x00, 0x01, 0x3A};
    memcpy(frame + 4, dest, 6);
    unpack_mac(lock.own_mac.load(std::memory_order_acquire), frame + 10);
    memcpy(frame + 16, dest, 6);
    frame[26] = 0x01;  // transaction sequence 1, little-endian
    frame[30] = 0xDD;
    frame[31] = 6;
    memcpy(frame + 32, "filter", 6);
    if (vexo_hal_wifi_send_mgnt(frame, sizeof(frame)) != 0) {
        PR_ERR("hwl_send_mgnt err");
    }
}

// Called by the transporter for a channel. After a lock it addresses the locked BSSID alone;
// before one, it goes through the listed access points on that channel and sends to each at
// intervals.
int auth_transport_cb(void *user_data, u8 channel)
{
    auto *lock = static_cast<LockRecord *>(user_data);
    if (lock->locked.load(std::memory_order_acquire) != 0) {
        u8 bssid[6];
        unpack_mac(lock->bssid.load(std::memory_order_acquire), bssid);
        send_auth(*lock, bssid);
        return 0;
    }
    wifi_ap_info_s *aps = lock->aps.load(std::memory_order_acquire);
    const u16 n = lock->ap_count.load(std::memory_order_acquire);
    if (aps == nullptr || n == 0) {
        return kNotHopping;
    }
    const u16 distinct = lock->distinct_channels.load(std::memory_order_acquire);
    if (distinct == 0) {
        return 0;
    }
    // Spreads the frames by how many channels there are: 5 channels give 7, so an access point
    // gets a frame on visits 0, 7, 14 and so on. At most 15 channel values are counted, so the
    // result is 2 or more.
    const u32 every = kAuthEvery / distinct;
    for (u16 i = 0; i < n; ++i) {
        if (load(aps[i].channel) != channel) {
            continue;
        }
        // The record's second spare byte counts this access point's visits.
        const u8 before = load(aps[i].resv2);
        // Counts visits with and without a frame; the byte wraps to 0 after 255.
        store(aps[i].resv2, static_cast<u8>(before + 1));
        if (every != 0 && before % every == 0) {
            send_auth(*lock, aps[i].bssid);
        }
    }
    return 0;
}

}  // namespace

extern "C" {

VEXO_API i32 smart_netcfg_init(u32 start_mode)
{
    // Start mode 4 registers the session to run beside a soft-AP; other modes register the plain
    // type.
    const u32 type = start_mode == 4 ? NETCFG_SMART_BESIDE_AP : NETCFG_SMART;
    const i32 rc = netcfg_module_register(type, wf_nw_cfg_start, wf_nw_cfg_stop);
    if (rc != 0) {
        PR_ERR("netcfg module regist fail:%d", rc);
    }
    return rc;
}

// Takes ownership of args whatever the result: they are freed at once on an early exit and by
// wf_nw_cfg_stop later. A start during a running session returns 0 and leaves that session
// unchanged.
VEXO_API int wf_nw_cfg_start(netcfg_finish_cb finish, void *args, u32 type)
{
    PR_DEBUG("smart cfg start type:%d", type);
    auto *a = static_cast<netcfg_ap_args_s *>(args);
    // A start that does not take the arguments over still owns them.
    if (finish == nullptr) {
        free_args(a);
        return OPRT_INVALID_PARM;
    }
    if (wf_nw_cfg.load(std::memory_order_acquire) != nullptr) {
        free_args(a);
        return 0;
    }
    auto *c = static_cast<Controller *>(Malloc(sizeof(Controller)));
    if (c == nullptr) {
        free_args(a);
        wf_nw_cfg_stop(type);
        return OPRT_MALLOC_FAILED;
    }
    memset(static_cast<void *>(c), 0, sizeof(*c));
    // Malloc runs no constructors, so the atomics are constructed in place after the fields are
    // zeroed; wf_nw_cfg_stop calls the matching destructor.
    new (&c->lock) LockRecord{};
    c->type = type;
    c->args = a;
    c->transporter = getWifiNetcfgFrameTransporter();
    c->sniffer = getWifiNetcfgFrameSniffer();
    // Published before the steps that can fail, because wf_nw_cfg_stop finds what to undo through
    // this pointer.
    wf_nw_cfg.store(c, std::memory_order_release);
    const transportee_s transportee = {nullptr, auth_transport_cb, nullptr, &c->lock};
    const sniffer_user_s user = {controller_sniffer_cb, c};
    if (c->transporter != nullptr) {
        (void)c->transporter->reg(type, &transportee);
    }
    if (c->sniffer != nullptr) {
        (void)c->sniffer->reg(type, &user);
    }
    i32 rc = cmmod_cr_tm_msg_hand(retry_cb, c, &c->retry);
    // Must come before init_run, which passes it to the three decoders; they refuse a null
    // callback.
    c->finish = finish;
    if (rc == 0) {
        rc = vexo_hal_mutex_create_init(&c->mu);
    }
    if (rc == 0) {
        rc = init_run(*c);
    }
    if (rc != 0) {
        wf_nw_cfg_stop(type);
    }
    return rc;
}

// Undoes a full or a half-finished start, hence the null checks. type is only logged; the type
// given at the start is the one unregistered. Without a session it returns 0.
VEXO_API int wf_nw_cfg_stop(u32 type)
{
    PR_DEBUG("smart cfg stop type:%d", type);
    Controller *c = wf_nw_cfg.load(std::memory_order_acquire);
    if (c == nullptr) {
        PR_DEBUG("wf_nw_cfg NULL");
        return 0;
    }
    if (c->sniffer != nullptr) {
        // The frame source goes first, because the decoders' records are freed next.
        c->sniffer->stop(0);
        c->sniffer->unreg(c->type);
    }
    ez_mc_uninit();
    qrb_bc_uninit();
    ak_bc_uninit();
    if (c->transporter != nullptr) {
        // The ticks read c->lock, so they have to end before the controller is freed.
        c->transporter->stop_transporter();
        c->transporter->unreg(c->type);
    }
    if (c->retry != nullptr) {
        // Released ahead of the mutex, since retry_cb takes mu through init_run.
        cmmod_release_tm_msg(c->retry);
    }
    empty_beacons(*c);
    if (c->mu != nullptr) {
        vexo_hal_mutex_release(c->mu);
    }
    free_args(c->args);
    wf_nw_cfg.store(nullptr, std::memory_order_release);
    c->lock.~LockRecord();
    Free(c);
    return 0;
}

// Needs a running session and a soft-AP configuration. It changes the caller's configuration in
// place, so afterwards that holds the name really used.
VEXO_API int __ap_netcfg_pre_init(netcfg_ap_args_s *args)
{
    Controller *c = wf_nw_cfg.load(std::memory_order_acquire);
    if (c == nullptr || args == nullptr || args->ap_cfg == nullptr) {
        return OPRT_COM_ERROR;
    }
    const u8 mode = args->station_ap == 1 ? 4 : 3;
    i32 rc = wf_wk_mode_set(mode);
    if (rc != 0) {
        PR_ERR("wf_wk_mode_set err:%d", rc);
        return rc;
    }
    wifi_ap_cfg_s *cfg = args->ap_cfg;
    if (cfg->s_len == 0) {
        snprintf(cfg->ssid, sizeof(cfg->ssid), "%s", kDefaultApSsid);
        cfg->s_len = static_cast<u8>(strlen(kDefaultApSsid));
        cfg->md = 0;
    }
    nw_mac_s mac{};
    rc = wf_get_mac(WF_STATION, &mac);
    if (rc != 0) {
        return rc;
    }
    // A second call with the same configuration finds the name stored by the first and leaves it
    // alone. Without this, "Lumenhive-A1B2" would become "Lumenhive-A1B2-A1B2".
    if (strncmp(cfg->ssid, c->ap_ssid, sizeof(cfg->ssid)) != 0) {
        // The name and the MAC's last bytes, held to the 32 characters a
        // soft-AP name may have.
        char named[sizeof(cfg->ssid) + 8];
        snprintf(named, sizeof(named), "%.32s-%02X%02X", cfg->ssid, mac.mac[4], mac.mac[5]);
        // The name has precedence over the suffix: a 30-character name keeps just "-" and one
        // digit, and a 32-character name gets no suffix.
        named[sizeof(cfg->ssid) - 1] = '\0';
        memcpy(cfg->ssid, named, sizeof(cfg->ssid));
        cfg->s_len = static_cast<u8>(strlen(cfg->ssid));
        memcpy(c->ap_ssid, cfg->ssid, sizeof(c->ap_ssid));
    }
    set_ap_cfg_info(cfg);
    rc = wf_ap_start(cfg);
    PR_DEBUG("start ap finish, ap:%s, ret:%d", cfg->ssid, rc);
    return rc;
}

// The pointer leads into the controller and is valid until wf_nw_cfg_stop. The name is empty
// before the first __ap_netcfg_pre_init.
VEXO_API const char *get_ap_ssid(void)
{
    Controller *c = wf_nw_cfg.load(std::memory_order_acquire);
    return c == nullptr ? nullptr : c->ap_ssid;
}

// Kept outside the controller, so the value can be set without a session and outlasts one; it is 6
// until set.
VEXO_API void set_ap_channel(u8 channel)
{
    ap_channel.store(channel, std::memory_order_relaxed);
}

VEXO_API u8 get_ap_channel(void)
{
    return ap_channel.load(std::memory_order_relaxed);
}

// Stops the transporter alone; the sniffer, the decoders and the retry timer stay as they are.
VEXO_API int stop_smt_timer(void)
{
    Controller *c = wf_nw_cfg.load(std::memory_order_acquire);
    if (c == nullptr || c->transporter == nullptr) {
        return OPRT_COM_ERROR;
    }
    return c->transporter->stop_transporter();
}

}  // extern "C"

// Counts the used entries under mu, as the sniffer thread may be filling the table. The count
// falls back to 0 when init_run starts over.
u32 vexo::netcfg::controller_beacons()
{
    Controller *c = wf_nw_cfg.load(std::memory_order_acquire);
    if (c == nullptr) {
        return 0;
    }
    vexo::MutexGuard lock(c->mu);
    u32 n = 0;
    for (const auto &set : c->beacons.sets) {
        for (const BeaconEntry &e : set) {
            n += e.channel != 0 ? 1 : 0;
        }
    }
    return n;
}

// Gives the caller a copy of the structure, since the original is freed with the session; out is
// left untouched when false is returned.
bool vexo::netcfg::controller_ap_cfg(wifi_ap_cfg_s *out)
{
    Controller *c = wf_nw_cfg.load(std::memory_order_acquire);
    if (c == nullptr || c->args == nullptr || c->args->ap_cfg == nullptr) {
        return false;
    }
    *out = *c->args->ap_cfg;
    return true;
}
