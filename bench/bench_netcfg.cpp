// The pairing radio's hot paths, on a Wi-Fi table of this program's own
// (no radio: it only records what a radio would be asked).
// 1. Sniffer fan-out: one captured frame handed by the frame sniffer to
//    three started users, against calling the same three callbacks directly
//    in the same run, rounds alternating which goes first; once with users
//    that only glance at the frame, once with the library's own pairing
//    users on a beacon none of them wants. Target: at most 1.5x.
// 2. Hop tick with three transportees that each send one management frame
//    (a probe request) per hop: time per tick, from the channel change to
//    the last transportee's return (target under 1 ms), and the lateness of
//    hops on "sys_timer" against their 110 ms period (target: p99 under
//    10 ms).
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "ap_netcfg_priv.h"
#include "bench_calls.h"
#include "bench_radio.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"
#include "vx_wifi_mgnt.h"
#include "wf_sniffer_scan.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

namespace
{

using Clock = std::chrono::steady_clock;

// ---- the radio -------------------------------------------------------------

std::atomic<u64> frames_sent{0};
std::mutex times_mu;
std::vector<Clock::time_point> channel_times;  // every channel change
std::vector<double> tick_us;                   // per hop, until the last transportee returned

i32 set_cur_channel(u8)
{
    std::lock_guard<std::mutex> lock(times_mu);
    channel_times.push_back(Clock::now());
    return 0;
}
i32 send_mgnt(const u8 *buf, u32 len)
{
    if (buf == nullptr || len < 24) {
        return -1;
    }
    frames_sent.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
i32 sniffer_set(bool, sniffer_cb)
{
    return 0;
}
os_wifi_intf_s radio()
{
    os_wifi_intf_s t = bench::radio_base();
    t.set_cur_channel = set_cur_channel;
    t.sniffer_set = sniffer_set;
    t.send_mgnt = send_mgnt;
    return t;
}
os_wifi_intf_s g_radio = radio();

// ---- 1. sniffer fan-out ----------------------------------------------------

// A pairing user's least work on a frame it does not want: a look at the
// frame type and a few header bytes.
std::atomic<u64> seen{0};
int light_user(void *d, const u8 *frame, u16 len, s8)
{
    const auto *tag = static_cast<const u8 *>(d);
    seen.fetch_add(len >= 24 && frame[0] == *tag && frame[23] == 0 ? 2 : 1, std::memory_order_relaxed);
    return 0;
}

// The library's own users: the soft-AP watch (twice, two soft APs) and the
// named-AP beacon matcher, on a neighbour's beacon none of them wants.
vexo::ap::Watch watch_a{{"gw-ABCD", 6, {2, 0, 0, 0, 0xAB, 0xCD}}, nullptr, nullptr};
vexo::ap::Watch watch_b{{"gw-1234", 6, {2, 0, 0, 0, 0x12, 0x34}}, nullptr, nullptr};
wifi_ap_info_s wanted{};
vexo::wf::SnifferScan scan{&wanted, nullptr};
int real_a(void *d, const u8 *f, u16 n, s8 r)
{
    seen.fetch_add(1, std::memory_order_relaxed);
    return vexo::ap::ap_sniffer_cb(d, f, n, r);
}
int real_scan(void *d, const u8 *f, u16 n, s8 r)
{
    seen.fetch_add(1, std::memory_order_relaxed);
    return vexo::wf::wf_sniffer_cb(d, f, n, r);
}

struct User {
    sniffer_user_cb cb;
    void *data;
};

// Median microseconds per frame through the sniffer and called directly.
void compare(const char *what, const User (&users)[3], const u8 *frame, u16 len)
{
    netcfg_sniffer_intf_s *s = getWifiNetcfgFrameSniffer();
    for (u32 i = 0; i < 3; ++i) {
        const sniffer_user_s u{users[i].cb, users[i].data};
        s->reg(0x100 + i, &u);
        s->start(0x100 + i);
    }
    constexpr double kRound = 0.2;
    std::vector<double> through, direct;
    bool ok = true;
    auto via_sniffer = [&] {
        const u64 before = seen.load(std::memory_order_relaxed);
        snifferCb(frame, len, -50);
        ok = ok && seen.load(std::memory_order_relaxed) - before == 3;
    };
    // Newest first, as the sniffer calls them.
    auto called = [&] {
        const u64 before = seen.load(std::memory_order_relaxed);
        for (int i = 2; i >= 0; --i) {
            (void)users[i].cb(users[i].data, frame, len, -50);
        }
        ok = ok && seen.load(std::memory_order_relaxed) - before == 3;
    };
    for (int r = 0; r < 10; ++r) {
        if (r % 2 == 0) {
            through.push_back(bench::round_us(via_sniffer, kRound));
            direct.push_back(bench::round_us(called, kRound));
        } else {
            direct.push_back(bench::round_us(called, kRound));
            through.push_back(bench::round_us(via_sniffer, kRound));
        }
    }
    const double t = bench::median(through);
    const double d = bench::median(direct);
    printf(
        "sniffer fan-out to 3 %s users: %.3f us through the sniffer, %.3f us called directly, "
        "ratio %.2fx (target <= 1.5x), %llu allocations per frame%s\n",
        what, t, d, t / d,
        static_cast<unsigned long long>(bench::allocations_per_call([&] { snifferCb(frame, len, -50); })),
        ok ? "" : "  [WRONG DELIVERY COUNT]");
    for (u32 i = 0; i < 3; ++i) {
        s->unreg(0x100 + i);
    }
}

void fan_out()
{
    if (WifiNetcfgFrameSnifferSessionInit() != 0) {
        printf("sniffer session failed\n");
        return;
    }
    static const u8 tags[3] = {0x40, 0xB0, 0x08};
    u8 data_frame[64] = {0x88};
    compare("light",
            {{light_user, const_cast<u8 *>(&tags[0])},
             {light_user, const_cast<u8 *>(&tags[1])},
             {light_user, const_cast<u8 *>(&tags[2])}},
            data_frame, sizeof(data_frame));
    std::memcpy(wanted.ssid, "home-router", 11);
    wanted.ssid_len = 11;
    const u8 bssid[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    u8 beacon[36 + 2 + 12] = {0x80};
    std::memset(beacon + 4, 0xFF, 6);
    std::memcpy(beacon + 10, bssid, 6);
    std::memcpy(beacon + 16, bssid, 6);
    beacon[37] = 12;
    std::memcpy(beacon + 38, "neighbour-ap", 12);
    compare("pairing", {{real_a, &watch_a}, {real_scan, &scan}, {real_a, &watch_b}}, beacon, sizeof(beacon));
    (void)WifiNetcfgFrameSnifferSessionUnInit();
}

// ---- 2. hop tick -----------------------------------------------------------

std::atomic<int> hops_seen{0};
int send_one(void *d, u8 channel)
{
    static const u8 payload[32] = {1, 2, 3};
    const int rc = vx_wf_send_probe_request_mgnt(payload, sizeof(payload), nullptr, nullptr, nullptr);
    if (rc != 0) {
        printf("send failed on channel %u\n", channel);
    }
    // The oldest transportee runs last in a tick.
    if (*static_cast<const int *>(d) == 0) {
        std::lock_guard<std::mutex> lock(times_mu);
        if (!channel_times.empty()) {
            tick_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - channel_times.back()).count());
        }
        hops_seen.fetch_add(1);
    }
    return 0;
}

void hop_tick()
{
    if (WifiNetcfgFrameTransporterSessionInit() != 0) {
        printf("transporter session failed\n");
        return;
    }
    netcfg_transporter_intf_s *tp = getWifiNetcfgFrameTransporter();
    static const int ids[3] = {0, 1, 2};
    for (u32 i = 0; i < 3; ++i) {
        const transportee_s t{send_one, nullptr, nullptr, const_cast<int *>(&ids[i])};
        tp->reg(0x200 + i, &t);
    }
    if (wifiNetcfgFrameTransporterChannelInitAndStart() != 0) {
        printf("hopping did not start\n");
        return;
    }
    for (u32 i = 0; i < 3; ++i) {
        tp->start(0x200 + i);
    }
    {
        std::lock_guard<std::mutex> lock(times_mu);
        channel_times.clear();
        tick_us.clear();
    }
    const u64 sent_before = frames_sent.load();
    constexpr int kHops = 100;
    while (hops_seen.load() < kHops + 1) {
        vexo_hal_system_sleep(20);
    }
    (void)tp->stop_transporter();
    std::vector<double> late_ms;
    std::vector<double> ticks;
    {
        std::lock_guard<std::mutex> lock(times_mu);
        for (size_t i = 1; i < channel_times.size(); ++i) {
            const double gap =
                std::chrono::duration<double, std::milli>(channel_times[i] - channel_times[i - 1]).count();
            late_ms.push_back(gap - 110.0);
        }
        ticks = tick_us;
    }
    const u64 sent = frames_sent.load() - sent_before;
    printf(
        "hop tick, 3 transportees sending one frame each: median %.1f us, p99 %.1f us per tick "
        "(target < 1000 us); %llu frames over %zu ticks%s\n",
        bench::median(ticks), bench::percentile(ticks, 0.99), static_cast<unsigned long long>(sent),
        ticks.size(), sent >= 3 * ticks.size() ? "" : "  [FRAMES MISSING]");
    printf(
        "hop lateness on sys_timer against 110 ms: median %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 10 "
        "ms)\n",
        bench::median(late_ms), bench::percentile(late_ms, 0.99),
        *std::max_element(late_ms.begin(), late_ms.end()));
    (void)destroyWifiNetcfgFrameTransporter();
}

}  // namespace

int main()
{
    if (!bench::start_radio_runtime(&g_radio)) {
        printf("runtime did not start\n");
        return 1;
    }
    fan_out();
    hop_tick();
    return 0;
}
