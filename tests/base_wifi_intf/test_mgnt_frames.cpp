// Management frames as the radio's raw send receives them, compared with
// bytes assembled here from the frame layouts.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "uni_time.h"
#include "vx_wifi_mgnt.h"
#include "wifi_env.h"

using namespace vexo_test;

namespace
{

using Bytes = std::vector<u8>;

// The leading 0x02 marks a locally administered unicast address.
const nw_mac_s kStation{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};

// Every test gives the station the same MAC, so whichever builds the
// probe templates first builds them with it.
FakeWifi &radio()
{
    auto &wifi = fresh_wifi();
    auto st = wifi.state();
    st.mac[0] = kStation;
    wifi.set_state(st);
    return wifi;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes mac_bytes(const nw_mac_s &m) { return Bytes(m.mac, m.mac + 6); }
const Bytes kBroadcast(6, 0xFF);

// A missing send gives an empty vector, so the caller's comparison fails instead of reading past
// the recorded calls.
Bytes sent(FakeWifi &wifi, size_t i = 0)
{
    auto calls = wifi.calls("send_mgnt");
    return i < calls.size() ? calls[i].bytes : Bytes{};
}

// The sequence number is the upper 12 bits of the field at offset 22, read high byte first. Bytes
// 0x12 0x30 give 0x1230, and shifting out the low four bits leaves 0x123.
u16 seq_of(const Bytes &f) { return static_cast<u16>((f[22] << 8) | f[23]) >> 4; }

// Reads the eight bytes at offset 24 with the most significant first, so a field ending in 0x01
// 0x02 with zeros before it gives 258.
u64 stamp_of(const Bytes &f)
{
    u64 v = 0;
    for (int i = 24; i < 32; ++i) {
        v = (v << 8) | f[i];
    }
    return v;
}

}  // namespace

TEST(MgntFrames, ProbeRequestWithDefaults)
{
    auto &wifi = radio();
    const u8 payload[] = {0x01, 0x02};
    ASSERT_EQ(vx_wf_send_probe_request_mgnt(payload, 2, nullptr, nullptr, nullptr), 0);
    // Null addresses fall back to broadcast as destination and the station's MAC as source. The
    // size is 24 header bytes, 2 for the empty SSID element and 2 + 2 for the payload element, 30
    // in all.
    const Bytes want = cat({{0x00, 0x40, 0x00, 0x00}, kBroadcast, mac_bytes(kStation), kBroadcast, {0x4C, 0x00},
                            {0x00, 0x00}, {0xDD, 0x02, 0x01, 0x02}});
    EXPECT_EQ(sent(wifi), want);
    EXPECT_EQ(want.size(), 30u);
}

TEST(MgntFrames, ProbeResponseWithSsidAndMacs)
{
    auto &wifi = radio();
    const u8 payload[] = {7, 8, 9};
    const u8 src[6] = {1, 2, 3, 4, 5, 6};
    const u8 dst[6] = {9, 9, 9, 9, 9, 9};
    ASSERT_EQ(vx_wf_send_probe_response_mgnt(payload, 3, "ab", src, dst), 0);
    // The destination goes first in the frame although the source comes first in the call. The
    // twelve zero bytes are the fixed fields that a probe request lacks: 24 + 12 + 4 + 5 = 45.
    const Bytes want = cat({{0x00, 0x50, 0x00, 0x00}, Bytes(dst, dst + 6), Bytes(src, src + 6), kBroadcast,
                            {0x4C, 0x00}, Bytes(12, 0), {0x00, 0x02, 'a', 'b'}, {0xDD, 0x03, 7, 8, 9}});
    EXPECT_EQ(sent(wifi), want);
    EXPECT_EQ(want.size(), 45u);
    // The template keeps the station's MAC for the next default source.
    ASSERT_EQ(vx_wf_send_probe_response_mgnt(payload, 3, nullptr, nullptr, nullptr), 0);
    const Bytes second = sent(wifi, 1);
    ASSERT_EQ(second.size(), 40u + 3);
    // Offsets 10 to 15 hold the source address. The explicit source of the first call must not
    // leak into later frames.
    EXPECT_EQ(Bytes(second.begin() + 10, second.begin() + 16), mac_bytes(kStation));
}

// One refused call per row. A send_result of 0 leaves the radio's answer alone, and sends tells
// whether the frame gets as far as the radio before the refusal.
struct ProbeRefusal {
    const char *name;
    bool null_payload;
    u32 n;
    int send_result;
    bool sends;
};

class MgntProbeRefusals : public ::testing::TestWithParam<ProbeRefusal>
{
};

TEST_P(MgntProbeRefusals, GiveMinusOne)
{
    auto &wifi = radio();
    const auto &row = GetParam();
    std::vector<u8> payload(row.n, 0x5A);
    if (row.send_result != 0) {
        wifi.set_result("send_mgnt", row.send_result);
    }
    const u8 *p = row.null_payload ? nullptr : payload.data();
    EXPECT_EQ(vx_wf_send_probe_request_mgnt(p, row.n, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(vx_wf_send_probe_response_mgnt(p, row.n, nullptr, nullptr, nullptr), -1);
    // Two when the radio is reached, one for each probe function. Bad arguments are caught before
    // either of them sends.
    EXPECT_EQ(wifi.count("send_mgnt"), row.sends ? 2u : 0u);
}

// 256 is the first length that a one-byte element length cannot hold. The radio's 3 shows that
// probes count a positive result as failure too, unlike beacons.
INSTANTIATE_TEST_SUITE_P(Probes, MgntProbeRefusals,
                         ::testing::Values(ProbeRefusal{"null_payload", true, 0, 0, false},
                                           ProbeRefusal{"payload_256", false, 256, 0, false},
                                           ProbeRefusal{"radio_refuses", false, 4, 3, true}),
                         [](const ::testing::TestParamInfo<ProbeRefusal> &i) { return std::string(i.param.name); });

TEST(MgntFrames, ProbePayloadOf255FitsItsElement)
{
    auto &wifi = radio();
    std::vector<u8> payload(255, 0xA5);
    ASSERT_EQ(vx_wf_send_probe_request_mgnt(payload.data(), 255, "x", nullptr, nullptr), 0);
    const Bytes f = sent(wifi);
    ASSERT_EQ(f.size(), 28u + 1 + 255);
    // The header takes 24 bytes and the one-letter SSID element 3, so the payload element starts
    // at 27, its length byte is at 28 and its data at 29.
    EXPECT_EQ(f[27], 0xDD);
    EXPECT_EQ(f[28], 255);
}

TEST(MgntFrames, BeaconByteByByte)
{
    auto &wifi = radio();
    const u8 bssid[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const u8 payload[] = {0x42, 0x43};
    // The stamp has to fall between two clock readings taken around the send. They are whole
    // milliseconds scaled by 1000, so a stamp with finer steps could land above the later reading.
    const u64 before = uni_time_get_posix_ms() * 1000;
    ASSERT_EQ(vx_wf_send_beacon("gw", 11, bssid, payload, 2), 0);
    const u64 after = uni_time_get_posix_ms() * 1000;
    const Bytes f = sent(wifi);
    // 168 is the size of a beacon with an empty SSID and no payload. The name adds 2 bytes, and
    // the payload adds 2 plus its 2-byte element header, giving 174.
    ASSERT_EQ(f.size(), 168u + 2 + 4);
    const Bytes fixed_head = cat({{0x80, 0x00, 0x01, 0x3A}, kBroadcast, Bytes(bssid, bssid + 6), Bytes(bssid, bssid + 6)});
    // The comparison stops at 22 because the sequence number and the timestamp, offsets 22 to 31,
    // differ from send to send. The tail check resumes at 32.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 22), fixed_head);
    EXPECT_GE(stamp_of(f), before);
    EXPECT_LE(stamp_of(f), after);
    Bytes ht_cap = {0x2D, 0x1A, 0x20, 0x00, 0x01, 0xFF};
    // Resizing pads with zeros to the declared length plus the two header bytes: 0x1A is 26, so 28
    // here, and 0x16 is 22, so 24 for the element below.
    ht_cap.resize(28, 0);
    Bytes ht_info = {0x3D, 0x16, 0x05};
    ht_info.resize(24, 0);
    // These pieces add up to 142 bytes, which with the 32 before them make the 174 checked above.
    // Adding or resizing an element changes both numbers.
    const Bytes tail = cat({{0x00, 0x64, 0x00, 0x21},
                            {0x00, 0x02, 'g', 'w'},
                            {0x01, 0x08, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24},
                            {0x03, 0x01, 11},
                            {0x05, 0x04, 0x00, 0x01, 0x00, 0x00},
                            {0x2A, 0x01, 0x00},
                            {0x32, 0x04, 0x30, 0x48, 0x60, 0x6C},
                            ht_cap,
                            ht_info,
                            {0xDD, 0x18, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00, 0x00, 0x03, 0xA4, 0x00,
                             0x00, 0x27, 0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00},
                            {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x20, 0x10, 0x44, 0x00,
                             0x01, 0x02},
                            {0xDD, 0x06, 0x00, 0xE0, 0x4C, 0x02, 0x01, 0x10},
                            {0xDD, 0x02, 0x42, 0x43}});
    EXPECT_EQ(Bytes(f.begin() + 32, f.end()), tail);
}

TEST(MgntFrames, BareBeaconAndSequenceSteps)
{
    auto &wifi = radio();
    ASSERT_EQ(vx_wf_send_beacon(nullptr, 6, nullptr, nullptr, 0), 0);
    ASSERT_EQ(vx_wf_send_beacon(nullptr, 6, nullptr, nullptr, 0), 0);
    const Bytes a = sent(wifi, 0), b = sent(wifi, 1);
    ASSERT_EQ(a.size(), 168u);
    // The SSID element starts at 36, after the timestamp and four fixed bytes, so 37 is its
    // length. With no name the rates take 38 to 47, which puts the channel value at 50.
    EXPECT_EQ(a[37], 0);
    EXPECT_EQ(a[50], 6);
    // Without a BSSID, both the source and the BSSID fields stay zero; the station's MAC is not
    // filled in as it is for probes.
    EXPECT_EQ(Bytes(a.begin() + 10, a.begin() + 22), Bytes(12, 0));
    // The number has 12 bits, so 4095 is followed by 0. The modulo keeps the check right wherever
    // the process-wide counter happens to stand.
    EXPECT_EQ((seq_of(a) + 1) % 4096, seq_of(b));
    EXPECT_EQ(a[23] & 0x0F, 0);
}

TEST(MgntFrames, BeaconLimits)
{
    auto &wifi = radio();
    const std::string ssid33(33, 's');
    std::vector<u8> big(256, 1);
    EXPECT_EQ(vx_wf_send_beacon(ssid33.c_str(), 1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(vx_wf_send_beacon("a", 1, nullptr, big.data(), 256), -1);
    // A null payload is accepted only with length 0; a length without data is refused.
    EXPECT_EQ(vx_wf_send_beacon("a", 1, nullptr, nullptr, 3), -1);
    EXPECT_EQ(wifi.count("send_mgnt"), 0u);
    const std::string ssid32(32, 's');
    ASSERT_EQ(vx_wf_send_beacon(ssid32.c_str(), 1, nullptr, big.data(), 255), 0);
    // Both limits are inclusive: a 32-byte name and a 255-byte payload go out together, 168 + 32 +
    // 2 + 255 = 457 bytes.
    EXPECT_EQ(sent(wifi).size(), 168u + 32 + 2 + 255);
    wifi.set_result("send_mgnt", -2);
    EXPECT_EQ(vx_wf_send_beacon("a", 1, nullptr, nullptr, 0), -1);
    wifi.set_result("send_mgnt", 5);  // only a negative result is a failure
    EXPECT_EQ(vx_wf_send_beacon("a", 1, nullptr, nullptr, 0), 0);
}

TEST(MgntFrames, ReceiverRegistrationReachesTheRadio)
{
    auto &wifi = radio();
    // The callback is never run. Only its address matters, to show that the same pointer arrives
    // in the radio's table.
    mgnt_recv_cb cb = [](const u8 *, u32) {};
    ASSERT_EQ(vx_wf_register_recv_mgnt_callback(true, cb), 0);
    EXPECT_EQ(wifi.state().mgnt, cb);
    ASSERT_EQ(vx_wf_register_recv_mgnt_callback(false, nullptr), 0);
    EXPECT_EQ(wifi.state().mgnt, nullptr);
}

// Provisioning threads send at once: the templates are built once and
// every beacon takes its own sequence number.
TEST(MgntFrames, ConcurrentSendersShareTemplatesAndCounter)
{
    auto &wifi = radio();
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([] {
            const u8 p[] = {1};
            for (int i = 0; i < kEach; ++i) {
                EXPECT_EQ(vx_wf_send_probe_request_mgnt(p, 1, nullptr, nullptr, nullptr), 0);
                EXPECT_EQ(vx_wf_send_probe_response_mgnt(p, 1, nullptr, nullptr, nullptr), 0);
                EXPECT_EQ(vx_wf_send_beacon("c", 1, nullptr, nullptr, 0), 0);
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    std::set<u16> seqs;
    for (const auto &c : wifi.calls("send_mgnt")) {
        // A beacon starts with 0x80, while the probe frames start with 0x00 and carry their type
        // in the second byte, so everything else here is a probe.
        if (c.bytes[0] == 0x80) {
            seqs.insert(seq_of(c.bytes));
        } else {
            EXPECT_EQ(Bytes(c.bytes.begin() + 10, c.bytes.begin() + 16), mac_bytes(kStation));
        }
    }
    // The set drops duplicates, so 200 entries mean no two beacons shared a number. 200 is far
    // below the 4096 possible values, so a wrap cannot cause a repeat.
    EXPECT_EQ(seqs.size(), static_cast<size_t>(kThreads * kEach));
}
