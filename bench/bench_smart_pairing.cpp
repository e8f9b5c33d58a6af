// Smart pairing's hot paths:
//  1. captured frames per second through the platform's sniffer callback,
//     the controller's classification and the three decoders before a lock,
//     with a mix of beacons (eight access points), broadcast and multicast
//     data and frames of no interest; library allocations per frame
//     (target: over 1 M frames/s, none per frame);
//  2. a flood of beacons from 100,000 forged BSSIDs, with a real access
//     point's beacon every 1,000: microseconds per frame on the sniffer
//     path (target: under 10 us), the beacon entries kept, checked inside
//     the timed loop (no library allocation for any frame, the table
//     within its bound at every real beacon);
//  3. the multicast credential sender's lateness on "cmmod" while another
//     module posts work there every millisecond, beside a bare 10 ms timer
//     message on "cmmod" under the same load (target: p99 under 10 ms).
// The radio is a table of this program's own; datagrams are counted, not
// sent.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "bench_radio.h"
#include "pairing_encoders.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"
#include "wf_nw_cfg.h"
#include "wf_nw_cfg_priv.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"
#include "zelth_config.h"

namespace
{

using Clock = std::chrono::steady_clock;

// ---- the radio ---------------------------------------------------------------

std::atomic<sniffer_cb> g_sniffer{nullptr};

i32 set_cur_channel(u8)
{
    return 0;
}
i32 get_cur_channel(u8 *channel)
{
    *channel = 6;
    return 0;
}
i32 sniffer_set(bool on, sniffer_cb cb)
{
    g_sniffer.store(on ? cb : nullptr);
    return 0;
}
i32 send_mgnt(const u8 *, u32)
{
    return 0;
}
os_wifi_intf_s radio()
{
    os_wifi_intf_s t = bench::radio_base();
    t.set_cur_channel = set_cur_channel;
    t.get_cur_channel = get_cur_channel;
    t.sniffer_set = sniffer_set;
    t.send_mgnt = send_mgnt;
    return t;
}
os_wifi_intf_s g_radio = radio();

// ---- 1. frames through the controller ------------------------------------------

std::vector<u8> data_frame(const u8 *da, u8 sa_last, u16 seq, u16 len)
{
    std::vector<u8> f(len, 0xA5);
    f[0] = 0x88;
    f[1] = 0x01;  // to the access point
    const u8 bssid[6] = {0x0A, 0, 0, 0, 0, 2};
    const u8 sa[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, sa_last};
    memcpy(&f[4], bssid, 6);
    memcpy(&f[10], sa, 6);
    memcpy(&f[16], da, 6);
    f[22] = static_cast<u8>(seq << 4);
    f[23] = static_cast<u8>(seq >> 4);
    return f;
}

std::vector<u8> beacon_from(const u8 bssid[6], u8 ap, u8 channel)
{
    std::vector<u8> f(36, 0);
    f[0] = 0x80;
    memcpy(&f[10], bssid, 6);
    memcpy(&f[16], bssid, 6);
    for (const u8 b :
         {u8{0}, u8{4}, u8{'n'}, u8{'e'}, u8{'t'}, ap, u8{1}, u8{1}, u8{0x82}, u8{3}, u8{1}, channel}) {
        f.push_back(b);
    }
    return f;
}

std::vector<u8> beacon(u8 ap, u8 channel)
{
    const u8 bssid[6] = {0x0B, 0, 0, 0, 0, ap};
    return beacon_from(bssid, ap, channel);
}

std::vector<std::vector<u8>> frame_mix()
{
    std::mt19937 rng(7);
    std::vector<std::vector<u8>> frames;
    const u8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    u16 seq = 0;
    for (int i = 0; i < 1024; ++i) {
        const int kind = static_cast<int>(rng() % 10);
        if (kind < 4) {
            frames.push_back(data_frame(broadcast, static_cast<u8>(rng() % 16), seq++,
                                        static_cast<u16>(60 + rng() % 400)));
        } else if (kind < 7) {
            const u8 group[6] = {0x01,
                                 0x00,
                                 0x5E,
                                 static_cast<u8>(rng() % 0x60),
                                 static_cast<u8>(rng()),
                                 static_cast<u8>(rng())};
            frames.push_back(data_frame(group, static_cast<u8>(rng() % 16), seq++, 90));
        } else if (kind < 9) {
            frames.push_back(beacon(static_cast<u8>(rng() % 8), static_cast<u8>(1 + rng() % 13)));
        } else {
            const u8 unicast[6] = {0x02, 1, 2, 3, 4, 5};
            frames.push_back(data_frame(unicast, 1, seq++, 120));
        }
    }
    return frames;
}

std::atomic<u32> g_finishes{0};
netcfg_cred_s g_last_cred{};  // written by the finish, on the sniffer path

i32 ignore_finish(const netcfg_cred_s *cred, u32)
{
    if (cred != nullptr) {
        g_last_cred = *cred;
    }
    g_finishes.fetch_add(1);
    return 0;
}

// The controller on the bench's radio, its sniffer callback registered.
bool controller_start()
{
    WifiNetcfgFrameSnifferSessionInit();
    WifiNetcfgFrameTransporterSessionInit();
    wifiNetcfgFrameTransporterChannelInitAndStart();
    WifiNetcfgFrameSnifferEnable();
    if (wf_nw_cfg_start(ignore_finish, nullptr, NETCFG_SMART) != 0 || g_sniffer.load() == nullptr) {
        printf("the controller did not start\n");
        return false;
    }
    return true;
}

void controller_stop()
{
    wf_nw_cfg_stop(NETCFG_SMART);
    destroyWifiNetcfgFrameSniffer();
    destroyWifiNetcfgFrameTransporter();
}

// A phone's whole multicast pairing of the given SSID through the sniffer
// callback: true when it finished once with that SSID.
bool phone_pairs(sniffer_cb cb, const std::string &ssid)
{
    const u8 phone[6] = {0x02, 0x50, 0x48, 0x4F, 0x4E, 0x45};
    const u8 ap[6] = {0x0B, 0, 0, 0, 0, 3};  // one of the mix's access points
    const u32 before = g_finishes.load();
    u16 seq = 0;
    auto packets = vexo_test::mc_stream(ssid, "pw", "tk", "k3v9x2m7q8w4z1p6");
    packets.push_back({0x78, 'X', 'V'});
    for (const auto &p : packets) {
        const auto f = vexo_test::wifi_data_frame(0, ap, phone, vexo_test::mc_mac(p).data(), seq++ & 0x0FFF, 80);
        cb(f.data(), static_cast<u16>(f.size()), -45);
    }
    return g_finishes.load() == before + 1 && ssid == g_last_cred.ssid;
}

// Checked inside the timed loop: no frame of the mix costs the library an
// allocation or finishes a pairing (none carries a whole stream), and after
// every pass over the mix the beacon table holds exactly its eight access
// points. After each round the decoders that took the mix still decode a
// phone's whole pairing; the controller then starts afresh for the next.
// Returns the count of failed checks.
u64 frames_per_second()
{
    const auto frames = frame_mix();
    std::vector<double> us;
    u64 calls = 0;
    u64 failed = 0;
    u64 allocations = 0;
    for (int round = 0; round < 7; ++round) {
        if (!controller_start()) {
            return failed + 1;
        }
        const sniffer_cb cb = g_sniffer.load();
        size_t next = 0;
        auto feed = [&] {
            const auto &f = frames[next++ % frames.size()];
            cb(f.data(), static_cast<u16>(f.size()), -50);
        };
        for (size_t i = 0; i < frames.size(); ++i) {
            feed();  // every beacon entry made once
        }
        const u32 finishes_before = g_finishes.load();
        auto one = [&] {
            feed();
            const u64 now = bench::g_allocations.load(std::memory_order_relaxed);
            if (now != allocations) {
                ++failed;
                allocations = now;
            }
            if (next % frames.size() == 0 && (vexo::netcfg::controller_beacons() != 8 ||
                                              g_finishes.load(std::memory_order_relaxed) != finishes_before)) {
                ++failed;
            }
        };
        allocations = bench::g_allocations.load();
        const size_t first = next;
        us.push_back(bench::round_us(one, 0.3));
        calls += next - first;
        if (!phone_pairs(cb, "net" + std::to_string(round))) {
            ++failed;
        }
        controller_stop();
    }
    const double median = bench::median(us);
    printf(
        "frames through classification and the decoders: %.0f frames/s (%.3f us each, median of %zu rounds; "
        "target over 1,000,000); %llu frames, failed checks %llu (an allocation, a finish, a beacon table "
        "other than the mix's eight access points, or a phone's pairing after the round not delivered)\n",
        1e6 / median, median, us.size(), static_cast<unsigned long long>(calls),
        static_cast<unsigned long long>(failed));
    return failed;
}

// ---- 2. a flood of forged beacons --------------------------------------------------

u64 forged_beacon_flood()
{
    if (!controller_start()) {
        return 1;
    }
    constexpr u32 kForged = 100000;
    constexpr u32 kRealEvery = 1000;
    std::vector<std::vector<u8>> forged;
    forged.reserve(kForged);
    for (u32 i = 0; i < kForged; ++i) {
        const u8 bssid[6] = {0x12, 0x34, static_cast<u8>(i >> 24), static_cast<u8>(i >> 16), static_cast<u8>(i >> 8),
                             static_cast<u8>(i)};
        forged.push_back(beacon_from(bssid, static_cast<u8>(i), static_cast<u8>(1 + i % 13)));
    }
    const auto real = beacon(0x33, 4);
    const sniffer_cb cb = g_sniffer.load();
    std::vector<double> us;
    u64 failed = 0;
    for (int pass = 0; pass < 5; ++pass) {
        u64 allocations = bench::g_allocations.load();
        const auto start = Clock::now();
        for (u32 i = 0; i < kForged; ++i) {
            const auto &f = forged[i];
            cb(f.data(), static_cast<u16>(f.size()), -60);
            if (i % kRealEvery == 0) {
                cb(real.data(), static_cast<u16>(real.size()), -40);
                if (vexo::netcfg::controller_beacons() > vexo::netcfg::kBeaconEntries) {
                    ++failed;  // the table outgrew its bound
                }
            }
            const u64 now = bench::g_allocations.load(std::memory_order_relaxed);
            if (now != allocations) {
                ++failed;  // a beacon must not cost the library memory
                allocations = now;
            }
        }
        const double total = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        us.push_back(total / (kForged + kForged / kRealEvery));
    }
    printf(
        "forged beacon flood (%u BSSIDs, a real access point every %u): %.3f us per frame (median of %zu passes; "
        "target under 10 us); beacon entries kept %u (bound %u); failed checks %llu\n",
        kForged, kRealEvery, bench::median(us), us.size(), vexo::netcfg::controller_beacons(),
        vexo::netcfg::kBeaconEntries, static_cast<unsigned long long>(failed));
    controller_stop();
    return failed;
}

// ---- 3. sender lateness ---------------------------------------------------------

std::atomic<bool> g_recording{false};
std::vector<Clock::time_point> g_sends;  // written on "cmmod" only
std::atomic<size_t> g_sent{0};
os_network_intf_s g_net{};

i32 count_send(i32, const void *, u32 n, unw_ip_addr, u16)
{
    if (g_recording.load()) {
        g_sends.push_back(Clock::now());
        g_sent.fetch_add(1);
    }
    return static_cast<i32>(n);
}

// Lateness of each gap beyond its planned length, in milliseconds.
std::vector<double> lateness(const std::vector<Clock::time_point> &at, const std::vector<double> &planned_ms)
{
    std::vector<double> late;
    for (size_t i = 1; i < at.size() && i - 1 < planned_ms.size(); ++i) {
        late.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count() -
                       planned_ms[i - 1]);
    }
    return late;
}

// Another module's work on "cmmod": 200 us every millisecond.
msg_id g_work_id = 0;
void busy(msg_entry_s *)
{
    const auto end = Clock::now() + std::chrono::microseconds(200);
    while (Clock::now() < end) {
    }
}

std::vector<Clock::time_point> g_ticks;
tm_msg_s *g_bare = nullptr;
std::atomic<int> g_bare_left{0};
void bare_tick(tm_msg_s *tm)
{
    g_ticks.push_back(Clock::now());
    if (--g_bare_left > 0) {
        cmmod_start_tm_msg(tm, 10, TIMER_ONCE);
    }
}

void sender_lateness()
{
    g_net = *static_cast<const os_network_intf_s *>(vexo_os_adapter_get_intf(INTF_NETWORK));
    g_net.send_to = count_send;
    vexo_os_adapt_reg_intf(INTF_NETWORK, &g_net);
    vexo_os_network_intf_init();
    cmmod_reg_msgcb(busy, &g_work_id);
    std::atomic<bool> loading{true};
    std::thread load([&] {
        while (loading.load()) {
            cmmod_post_msg(g_work_id, nullptr, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    constexpr int kPackets = 1200;  // two pauses of a second
    zelth_config_env_init();
    g_sends.reserve(kPackets + 8);
    g_recording = true;
    if (zelth_config_start("bench-net", "bench-password", "AYbenchtoken", 30) != 0) {
        printf("the sender did not start\n");
    }
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cmmod_post_msg(g_work_id, nullptr, 0);
        if (g_sent.load() >= kPackets) {
            break;
        }
    }
    zelth_config_stop();
    g_recording = false;
    std::vector<Clock::time_point> sends(g_sends.begin(), g_sends.begin() + kPackets);
    std::vector<double> planned;
    for (int i = 1; i < kPackets; ++i) {
        planned.push_back(i % 500 == 0 ? 1000.0 : 10.0);
    }
    const auto late = lateness(sends, planned);

    cmmod_cr_tm_msg_hand(bare_tick, nullptr, &g_bare);
    g_ticks.reserve(kPackets);
    g_bare_left = kPackets;
    cmmod_start_tm_msg(g_bare, 10, TIMER_ONCE);
    while (g_bare_left.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto bare = lateness(g_ticks, std::vector<double>(g_ticks.size(), 10.0));
    loading = false;
    load.join();
    printf(
        "sender lateness on cmmod under load: p50 %.2f ms p99 %.2f ms max %.2f ms (%zu gaps; target p99 "
        "under "
        "10 ms)\n",
        bench::percentile(late, 0.5), bench::percentile(late, 0.99), bench::percentile(late, 1.0),
        late.size());
    printf("bare 10 ms timer message under the same load: p50 %.2f ms p99 %.2f ms; ratio of p99 %.2f\n",
           bench::percentile(bare, 0.5), bench::percentile(bare, 0.99),
           bench::percentile(bare, 0.99) > 0 ? bench::percentile(late, 0.99) / bench::percentile(bare, 0.99)
                                             : 0.0);
}

}  // namespace

int main()
{
    if (!bench::start_radio_runtime(&g_radio)) {
        printf("runtime did not start\n");
        return 1;
    }
    u64 failed = frames_per_second();
    failed += forged_beacon_flood();
    sender_lateness();
    return failed == 0 ? 0 : 1;
}
