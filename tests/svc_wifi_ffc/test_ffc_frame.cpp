// The ffc frame functions, the generator and the router scan, in this
// process, against the wire-format builder.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_host_tables.h"
#include "ffc_frame_builder.h"
#include "ffc_internal.h"
#include "log_capture.h"
#include "runtime_env.h"
#include "vexo_wifi_ffc.h"

namespace {

namespace wire = vexo_test::ffc_wire;
using wire::Bytes;

// Registered during static initialization, before the tests run. GoogleTest owns the environment,
// so it must not be deleted here; the variable only makes the call happen.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new vexo_test::RuntimeEnv(false));

// The length is passed apart from the bytes, so a row can announce fewer bytes than it holds.
int verify(const Bytes &b, size_t len)
{
    return ffc_frame_verify(b.data(), static_cast<u16>(len));
}

TEST(FfcFrame, VerifyChecksInOrder)
{
    // Rows with two defects fix the order of the checks: version 2 with a bad hash must still
    // report the version. The frames are rehashed after a change unless the hash is what the row
    // breaks.
    Bytes v2 = wire::frame(1, 9, 7, {0});
    v2[3] = 2;
    wire::rehash(v2);
    Bytes v2_bad_hash = v2;
    v2_bad_hash.back() ^= 1;
    Bytes hop0 = wire::frame(0, 9, 7, {0});
    Bytes bad_hash = wire::frame(1, 9, 7, {0});
    // Byte 10 is the first data byte, after 10 header bytes. It is changed without a rehash, so
    // only the hash is wrong.
    bad_hash[10] = 1;
    Bytes magic = wire::frame(1, 9, 7, {0});
    magic[0] = 'G';
    wire::rehash(magic);
    // 257 data bytes with 10 of header and 4 of hash give the 271 in the expected message.
    Bytes n257 = wire::frame(1, 10, 1, Bytes(257, 1));
    // "short of its data" builds 34 bytes (10 + 20 + 4) but announces 33. A null log marks a frame
    // that must be accepted.
    struct Row {
        const char *name;
        Bytes frame;
        size_t len;
        int rc;
        const char *log;
    } rows[] = {
        {"13 bytes", Bytes(13, 0x46), 13, -2, "frame len is too small. 13"},
        {"magic", magic, magic.size(), -2, "magic not match FFC"},
        {"version 2, good hash", v2, v2.size(), -2, "version not match 2 -> 1"},
        {"version 2, bad hash", v2_bad_hash, v2_bad_hash.size(), -2, "version not match 2 -> 1"},
        {"hop 0", hop0, hop0.size(), -2, "hip is zero. ignore"},
        {"command 11", wire::frame(1, 11, 1, {}), 14, -2, "command [11] is unknown. ignore"},
        {"data 257", n257, n257.size(), -2, "frame len -> [271] or data len -> [257] is too long. ignore"},
        {"short of its data", wire::frame(1, 9, 1, Bytes(20, 0)), 33, -2, "frame len -> [34] or data len -> [20]"},
        {"hash", bad_hash, bad_hash.size(), -2, "frame hash verify failed"},
        {"data 256", wire::frame(1, 10, 1, Bytes(256, 3)), 270, 0, nullptr},
        {"command 0", wire::frame(1, 0, 1, {}), 14, 0, nullptr},
        {"command 8", wire::frame(1, 8, 1, {}), 14, 0, nullptr},
    };
    for (const Row &r : rows) {
        // A new capture for each row, so lines from earlier rows do not enter the count.
        vexo_test::LogCapture logs;
        EXPECT_EQ(verify(r.frame, r.len), r.rc) << r.name;
        if (r.log != nullptr) {
            EXPECT_EQ(logs.count(r.log), 1) << r.name;
        }
    }
    // A valid 30-byte frame given with 10 more bytes: the rest is ignored.
    Bytes thirty = wire::frame(3, 10, 9, Bytes(16, 7));
    ASSERT_EQ(thirty.size(), 30u);
    // The frame's own length field gives its end: 16 data bytes and 14 others make 30, so the 0xEE
    // filler stays outside the hash.
    thirty.resize(40, 0xEE);
    EXPECT_EQ(verify(thirty, 40), 0);
}

TEST(FfcFrame, BuildMatchesWireFormat)
{
    u8 buf[FFC_SEND_BUFFER_LEN];
    // Bind probe with ctrl_seq 0x0102, packet sequence 5.
    ffc_frame_head_set(buf, 1, FFC_CMD_BIND_PROBE, 5);
    const u8 seq[2] = {0x01, 0x02};
    ffc_frame_data_set(buf, seq, 2);
    ffc_frame_hash_set(buf);
    // 10 header bytes, 2 of data and 4 of hash.
    ASSERT_EQ(ffc_frame_current_len_get(buf), 16);
    const Bytes head = {0x46, 0x46, 0x43, 0x01, 0x01, 0x01, 0x00, 0x05, 0x00, 0x02, 0x01, 0x02};
    EXPECT_EQ(Bytes(buf, buf + 12), head);
    EXPECT_EQ(Bytes(buf, buf + 16), wire::frame(1, 1, 5, {0x01, 0x02}));
    EXPECT_EQ(verify(Bytes(buf, buf + 16), 16), 0);

    // Two data calls give the frame of one call with the joined data.
    u8 two[FFC_SEND_BUFFER_LEN];
    u8 one[FFC_SEND_BUFFER_LEN];
    const Bytes a = {1, 2, 3}, b = {4, 5, 6, 7, 8};
    ffc_frame_head_set(two, 3, FFC_CMD_CONTROL, 0xBEEF);
    ffc_frame_data_set(two, a.data(), 3);
    // A second call appends and adds to the length field: 3, then 8. The finished frame is 10 + 8
    // + 4 = 22 bytes, the size compared below.
    ffc_frame_data_set(two, b.data(), 5);
    ffc_frame_hash_set(two);
    ffc_frame_head_set(one, 3, FFC_CMD_CONTROL, 0xBEEF);
    const Bytes ab = wire::cat({a, b});
    ffc_frame_data_set(one, ab.data(), 8);
    ffc_frame_hash_set(one);
    EXPECT_EQ(0, std::memcmp(one, two, 22));
    EXPECT_EQ(Bytes(one, one + 22), wire::frame(3, 10, 0xBEEF, ab));

    // The setters for the host, big-endian.
    ffc_frame_seq_set(one, 0x1234);
    // The hash is not redone after these setters, so from here on only header bytes are compared.
    ffc_frame_data_len_set(one, 0x0102);
    EXPECT_EQ(one[6], 0x12);
    EXPECT_EQ(one[7], 0x34);
    EXPECT_EQ(one[8], 0x01);
    EXPECT_EQ(one[9], 0x02);
}

TEST(FfcFrame, DataNeverPassesTheBuffer)
{
    // Eight guard bytes follow the buffer; the fill value shows a write to any of them.
    std::vector<u8> buf(FFC_SEND_BUFFER_LEN + 8, 0xA5);
    ffc_frame_head_set(buf.data(), 1, 10, 1);
    const Bytes big(256, 1);
    ASSERT_NE(ffc_frame_data_set(buf.data(), big.data(), 256), nullptr);
    const u8 one = 2;
    // The buffer already holds 256 data bytes. One more is refused with null and leaves the length
    // at 10 + 256 + 4 = 270.
    EXPECT_EQ(ffc_frame_data_set(buf.data(), &one, 1), nullptr);
    EXPECT_EQ(ffc_frame_current_len_get(buf.data()), 270);
    ffc_frame_hash_set(buf.data());
    for (size_t i = 270; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], 0xA5) << i;
    }
    // The module's builder refuses what the radio cannot carry.
    vexo::ffc::Lock lock;
    // 241 data bytes and the 14 of header and hash make 255, which is accepted; 242 would make 256
    // and gives 0.
    EXPECT_EQ(vexo::ffc::build(1, 10, 1, {{big.data(), 242}}), 0);
    EXPECT_EQ(vexo::ffc::build(1, 10, 1, {{big.data(), 241}}), 255);
}

TEST(FfcFrame, FnvIsThePublishedHash)
{
    const char *s = "a";
    EXPECT_EQ(fnv1a_hash_stream(reinterpret_cast<const u8 *>(s), 1, 0x811c9dc5u), 0xe40c292cu);
    EXPECT_EQ(fnv1a_hash_byte('a', 0x811c9dc5u), 0xe40c292cu);
    const Bytes f = wire::frame(1, 9, 3, {0});
    // The hash covers the 10 header bytes and the 1 data byte, not its own 4 bytes.
    EXPECT_EQ(fnv1a_hash_stream(f.data(), 11, 0x811c9dc5u), wire::fnv1a(f.data(), 11));
}

TEST(FfcFrame, GeneratorFromSeedOne)
{
    u32 state = 1;
    // The reference generator. From state 1 the next state is 1103527590, whose upper half is
    // 16838, the first value expected below.
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7FFFu;
    };
    ffc_seed(1);
    EXPECT_EQ(ffc_random(), 16838u);
    state = 1;
    // One value was already drawn from ffc_random, so the reference skips one to stay in step.
    next();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ffc_random(), next());
    }
    u8 data[8];
    ffc_random_data(data, sizeof(data));
    for (u8 d : data) {
        // Each byte is the low 8 bits of a draw of its own.
        EXPECT_EQ(d, static_cast<u8>(next()));
    }
    for (int i = 0; i < 200; ++i) {
        const u32 v = ffc_random_range(80, 110);
        // Both ends are included: 110 - 80 + 1 = 31 values, with one draw per call.
        EXPECT_EQ(v, 80 + next() % 31);
    }
    EXPECT_EQ(ffc_random_range(5, 5), 5u);
}

TEST(FfcFrame, PrintfLayout)
{
    const Bytes f16 = wire::frame(1, 10, 2, Bytes(16, 0xAB));
    testing::internal::CaptureStdout();
    ffc_frame_printf(f16.data());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("\n--------------ffc frame--------------\nhead -> 46 46 43 01 01 0a 00 02 00 10 "), 0u);
    // After a full row of 16 bytes the indent of the next row is already printed, and eight
    // backspaces take it back before "tail". The one-byte frame below has no such indent.
    EXPECT_NE(out.find("\n        \b\b\b\b\b\b\b\btail -> "), std::string::npos);
    EXPECT_NE(out.find("\n-------------------------------------\n"), std::string::npos);

    const Bytes f1 = wire::frame(1, 9, 2, {7});
    testing::internal::CaptureStdout();
    ffc_frame_printf(f1.data());
    const std::string out1 = testing::internal::GetCapturedStdout();
    EXPECT_NE(out1.find("data -> 07 \ntail -> "), std::string::npos);
}

// The router scan as the master's binding runs it.
class FfcScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset before install, so that no access points or forced results from an earlier test
        // remain.
        wifi.reset();
        wifi.install();
    }
    void TearDown() override { wifi.uninstall(); }
    void aps(std::initializer_list<u8> channels)
    {
        auto s = wifi.state();
        s.aps.clear();
        for (u8 c : channels) {
            wifi_ap_info_s ap{};
            ap.channel = c;
            s.aps.push_back(ap);
        }
        wifi.set_state(s);
    }
    vexo_test::FakeWifi &wifi = vexo_test::FakeWifi::instance();
};

TEST_F(FfcScan, ListsChannelsInOrderAndKeepsListOnFailure)
{
    u8 list[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    u8 count = 13;
    // Out of order, with a duplicate and with channel 14: the list must come back as 1, 6, sorted,
    // without the repeat and without 14.
    aps({6, 1, 6, 14});
    EXPECT_EQ(ffc_scan(list, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 6);
    // Zero shows that the scan's result was given back; it is checked again after the later scans.
    EXPECT_EQ(wifi.state().scans_outstanding, 0);

    // A failed scan and an empty one keep the list.
    wifi.set_result("all_ap_scan", -1);
    EXPECT_EQ(ffc_scan(list, &count), -1);
    wifi.set_result("all_ap_scan", 0);
    aps({});
    EXPECT_EQ(ffc_scan(list, &count), -1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(list[1], 6);

    // Routers only on channels the radio cannot hop leave the list as well.
    aps({14, 36});
    // This scan counts as a success and gives 0, while the one that found no router gave -1.
    EXPECT_EQ(ffc_scan(list, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(wifi.state().scans_outstanding, 0);
}

TEST(FfcApp, NoRoleRefusesEverything)
{
    // No test in this process starts a role, so each call has to stop at the role check.
    const u8 p = 1;
    EXPECT_EQ(vexo_iot_wifi_ffc_bind(10), -1);
    EXPECT_EQ(vexo_iot_wifi_ffc_unbind(0), -1);
    EXPECT_EQ(vexo_iot_wifi_ffc_send(&p, 1), -1);
    EXPECT_EQ(vexo_iot_wifi_ffc_control(1), -1);
    EXPECT_EQ(vexo_iot_wifi_ffc_control(2), -1);
    // A frame without a role goes nowhere.
    const Bytes r = wire::radio(wire::frame(1, 9, 1, {0}), {2, 0, 0, 0, 0, 9});
    // Nothing is compared here: the test passes if the call returns.
    ffc_recv_frame(r.data(), static_cast<u32>(r.size()));
}

}  // namespace
