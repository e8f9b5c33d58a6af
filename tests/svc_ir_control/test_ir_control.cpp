// The IR service behind the DP engine: DP 201 commands reach a recording
// host, learned codes and learning errors go out on DP 202, learning states
// on DP 201.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <mbedtls/base64.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "dp_fixture.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "sf_priv.h"
#include "vexo_ir_control.h"

using namespace dp_test;

namespace
{

// DP 1 is an ordinary DP that travels beside DP 201, so a test can tell that DP 201 was consumed
// while the rest of the command still reached the host.
const char *const kIrSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                              R"({"id":201,"mode":"rw","property":{"type":"string","maxlen":255}},)"
                              R"({"id":202,"mode":"rw","type":"raw"}])";

struct SentCode {
    std::vector<u16> code;
    u8 send_count;
    u32 feq;
    u16 delay;
    bool operator==(const SentCode &o) const
    {
        return code == o.code && send_count == o.send_count && feq == o.feq && delay == o.delay;
    }
};

// Guards g_sends and g_study, which the callbacks fill and the fixture's accessors copy out.
std::mutex g_mu;
// One outer entry for each call of the send callback, holding the codes of that call in order.
std::vector<std::vector<SentCode>> g_sends;
std::vector<int> g_study;

void on_send(ir_code_s *codes, u8 count)
{
    std::vector<SentCode> got;
    for (u8 k = 0; k < count; ++k) {
        got.push_back({std::vector<u16>(codes[k].code, codes[k].code + codes[k].code_len), codes[k].send_count,
                       codes[k].feq, codes[k].delay});
    }
    // The callback owns the codes it is given and has to free them. The durations must be copied
    // out first, because got may not point into the freed array.
    vexo_ir_code_free(codes, count);
    std::lock_guard<std::mutex> l(g_mu);
    g_sends.push_back(got);
}

void on_study(int mode)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_study.push_back(mode);
}

std::string b64(const std::vector<u8> &bytes)
{
    // Base64 needs four characters for every started group of three bytes plus a terminator. Twice
    // the input plus 8 covers that: one byte needs 5 and gets 10, 2050 bytes need 2737 and get
    // 4108. An empty input still gets 8.
    std::vector<unsigned char> out(bytes.size() * 2 + 8);
    size_t n = 0;
    EXPECT_EQ(mbedtls_base64_encode(out.data(), out.size(), &n, bytes.data(), bytes.size()), 0);
    return std::string(reinterpret_cast<char *>(out.data()), n);
}

std::vector<u8> unb64(const std::string &text)
{
    // Decoded data is never longer than its Base64 text, so the text's length is enough; n then
    // cuts off the unused rest.
    std::vector<unsigned char> out(text.size());
    size_t n = 0;
    EXPECT_EQ(mbedtls_base64_decode(out.data(), out.size(), &n,
                                    reinterpret_cast<const unsigned char *>(text.data()), text.size()),
              0);
    return std::vector<u8>(out.begin(), out.begin() + static_cast<long>(n));
}

// The command {"dps":{"201":"<text>"}} with the text escaped by cJSON.
std::string dp201(const std::string &text)
{
    cJSON *root = cJSON_CreateObject();
    cJSON *dps = cJSON_AddObjectToObject(root, "dps");
    cJSON_AddStringToObject(dps, "201", text.c_str());
    cJSON_AddBoolToObject(dps, "1", true);
    char *p = cJSON_PrintUnformatted(root);
    std::string s(p);
    // The printed text is a separate allocation from the tree, so it is freed on its own, after s
    // has copied it.
    cJSON_free(p);
    cJSON_Delete(root);
    return s;
}

class IrControl : public DpTest
{
protected:
    void SetUp() override
    {
        DpTest::SetUp();
        gw_dev_lock();
        // The device is unbound under the device lock so that it can be bound again with the IR
        // schema.
        __gw_lc_unbind_device_unlock(kGwId);
        gw_dev_unlock();
        bind_device(kGwId, kIrSchema, 0);
        // Clearing the special-DP handlers gives the registration below the first of the five
        // places, which FailedRegistrationKeepsTheCallbacks counts on.
        sf_test_reset_special_dp();
        ir_cbs_s cbs{on_study, on_send};
        ASSERT_EQ(vexo_ir_control_register(&cbs), 0);
        std::lock_guard<std::mutex> l(g_mu);
        g_sends.clear();
        g_study.clear();
    }
    void TearDown() override
    {
        sf_test_reset_special_dp();
        DpTest::TearDown();
    }

    // Sends DP 201 with DP 1 beside it; DP 201 never reaches the host.
    void ir_command(const std::string &text)
    {
        command(dp201(text));
        std::lock_guard<std::mutex> l(seen().mu);
        ASSERT_EQ(seen().cmds.size(), 1u);
        ASSERT_EQ(seen().cmds[0].dps.size(), 1u);
        EXPECT_EQ(seen().cmds[0].dps[0].dpid, 1);
        // Cleared so that a second ir_command in the same test again finds exactly one host
        // command. The ASSERTs above leave only this helper, not the test that called it.
        seen().cmds.clear();
    }
    std::vector<std::vector<SentCode>> sends()
    {
        // The copy is made under the lock, so the caller can compare it while callbacks go on
        // appending.
        std::lock_guard<std::mutex> l(g_mu);
        return g_sends;
    }
    std::vector<int> study()
    {
        std::lock_guard<std::mutex> l(g_mu);
        return g_study;
    }
};

TEST_F(IrControl, SendIrKeysGoOutInOrderWithTheirDelay)
{
    // After the leading "1" comes Base64 of big-endian 16-bit durations: 01 2C is 300 and 02 58 is
    // 600. In key4 the odd third byte has no partner and is dropped, which leaves only 00 10, or
    // 16.
    const std::string key2 = "1" + b64({0x01, 0x2C, 0x02, 0x58});
    const std::string key4 = "1" + b64({0x00, 0x10, 0x00});
    ir_command(R"({"control":"send_ir","type":0,"delay":300,"key2":")" + key2 + R"(","key3":5,"key4":")" +
               key4 + R"("})");
    // Both keys arrive in one callback. The numeric key3 is skipped and does not end the search,
    // and key1 need not exist. Without a head the codes go out once at 38000 Hz.
    const std::vector<std::vector<SentCode>> want = {{{{300, 600}, 1, 38000, 300}, {{16}, 1, 38000, 300}}};
    EXPECT_EQ(sends(), want);
}

// 38 cycles at 38000 Hz are 1000 us; the key is minified before decoding.
TEST_F(IrControl, CompressedKeyConvertsCyclesToMicroseconds)
{
    // The head gives the frequency in tens of hertz: 0ED8 is 3800, so 38000 Hz. In the key, #
    // picks the duration 0026, 38 cycles, and $ picks 0150, 336 cycles, which make 336 * 1000000 /
    // 38000 = 8842 us.
    ir_command(R"({"control":"send_ir","type":0,"delay":1,"head":"010ED8000000000003001000260150",)"
               R"("key1":"0 03 # /* note */ $\n"})");
    const std::vector<std::vector<SentCode>> want = {{{{1000, 8842}, 3, 38000, 1}}};
    EXPECT_EQ(sends(), want);
}

// At 1000 Hz: 65 cycles are 65000 us, 70 cycles (70000 us) and 200 cycles
// (capped at 100000 us) do not fit a code value and go out as 65535.
TEST_F(IrControl, LongDurationsGoOutAs65535)
{
    // Here 0064 is 100, so 1000 Hz and 1000 us a cycle. The characters @, # and $ pick the first,
    // second and third durations of the head: 0041, 0046 and 00C8.
    ir_command(R"({"control":"send_ir","head":"0100640000000000030041004600C8","key1":"001@#$"})");
    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0][0].code, (std::vector<u16>{65000, 65535, 65535}));
    EXPECT_EQ(sends()[0][0].feq, 1000u);
}

TEST_F(IrControl, LargestBase64PayloadIsSent)
{
    // The largest size that passes: 2048 bytes make 1024 values of 0x0101. The refusal row with
    // 2050 bytes is the next whole value above it.
    const std::vector<u8> bytes(2048, 0x01);
    ir_command(R"({"control":"send_ir","key1":"1)" + b64(bytes) + R"("})");
    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0][0].code, std::vector<u16>(1024, 0x0101));
}

// One command that must be refused. The text is the inner JSON, before dp201 wraps it; rc is what
// a direct vexo_ir_control call returns, and log is a message that must appear exactly once.
struct Refusal {
    const char *name;
    std::string text;
    i32 rc;
    const char *log;
};

class IrRefusals : public IrControl, public ::testing::WithParamInterface<Refusal>
{
};

// Each is logged, nothing is sent, and DP 201 is consumed all the same.
TEST_P(IrRefusals, NothingIsSent)
{
    const Refusal &r = GetParam();
    vexo_test::LogCapture log;
    ir_command(r.text);
    EXPECT_TRUE(sends().empty());
    // The count has to be taken before the direct call below, which handles the same text again
    // and may log the message a second time.
    EXPECT_EQ(log.count(r.log), 1) << r.log;
    if (r.rc != 0) {
        EXPECT_EQ(log.count("ir control process error:" + std::to_string(r.rc)), 1);
    }
    // Direct calls give the same result.
    cJSON *v = cJSON_CreateString(r.text.c_str());
    // The caller keeps ownership of the cJSON value and deletes it after the call.
    EXPECT_EQ(vexo_ir_control(v), r.rc);
    cJSON_Delete(v);
    EXPECT_TRUE(sends().empty());
}

// In NoStringKey the number 5 does not count as a key, so no key is left. In
// SecondKeyFailsDropsAll key1 decodes well, but the compressed key2 has no head, and key1 is not
// sent either.
const Refusal kRefusals[] = {
    {"TypeOne", R"({"control":"send_ir","type":1,"key1":"1AAA="})", -1, "ir type:1 not support"},
    {"NoStringKey", R"({"control":"send_ir","key1":5})", -1, "key_num error"},
    {"Base64OverWorkBuffer", R"({"control":"send_ir","key1":"1)" + b64(std::vector<u8>(2050, 1)) + R"("})", -2,
     "ir key too long:2050 bytes"},
    {"HeadFrequencyZero", R"({"control":"send_ir","head":"010000000000000003001000260150","key1":"001@"})", -2,
     "ir head frequency 0"},
    {"CompressedKeyWithoutHead", R"({"control":"send_ir","key1":"001@"})", -2, "head null"},
    {"SecondKeyFailsDropsAll", R"({"control":"send_ir","key1":"1AAA=","key2":"001@"})", -2, "head null"},
    {"NotJson", "{control", -8, "json parse fails {control"},
    {"NoControl", R"({"type":0})", -8, "not found control"},
};

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, IrRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(IrControl, StudyCommandsReachTheReceiver)
{
    ir_command(R"({"control":"study"})");
    ir_command(R"({"control":"study_exit"})");
    ir_command(R"({"control":"other"})");
    // study calls the receiver with 0 and study_exit with 1. An unknown control reaches neither
    // callback.
    EXPECT_EQ(study(), (std::vector<int>{0, 1}));
    EXPECT_TRUE(sends().empty());
    cJSON *num = cJSON_CreateNumber(1);
    EXPECT_EQ(vexo_ir_control(num), -2);
    cJSON_Delete(num);
}

TEST_F(IrControl, LearnedCodeGoesOutOnDp202)
{
    // 1023 is the longest code accepted; UnusableLengthStopsLearningAndReportsTheError shows 1024
    // refused. The filler k * 60 ends at 61320, below the 62000 cap, so it stays unchanged.
    std::vector<u16> d(1023);
    for (size_t k = 0; k < d.size(); ++k) {
        d[k] = static_cast<u16>(k * 60);
    }
    // These three straddle the cap: 61999 and 62000 pass as they are, and 65535 is reported as
    // 62000.
    d[0] = 61999;
    d[1] = 62000;
    d[2] = 65535;
    ASSERT_EQ(vexo_ir_study_code_report(d.data(), static_cast<u32>(d.size())), 0);
    ASSERT_EQ(pub_count(), 1u);
    const std::string text = pub(0).text;
    const std::string prefix = R"({"dps":{"202":")";
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    // The 3 taken off is the closing quote and two braces after the Base64 text.
    const std::vector<u8> bytes = unb64(text.substr(prefix.size(), text.size() - prefix.size() - 3));
    ASSERT_EQ(bytes.size(), 2046u);
    EXPECT_EQ(bytes[0] << 8 | bytes[1], 61999);
    EXPECT_EQ(bytes[2] << 8 | bytes[3], 62000);
    EXPECT_EQ(bytes[4] << 8 | bytes[5], 62000);
    EXPECT_EQ(bytes[2044] << 8 | bytes[2045], 1022 * 60);
    EXPECT_TRUE(study().empty());
    EXPECT_EQ(vexo_ir_study_code_report(nullptr, 3), -2);
}

u8 error_byte(const std::string &text)
{
    const std::string prefix = R"({"dps":{"202":")";
    const std::vector<u8> b = unb64(text.substr(prefix.size(), text.size() - prefix.size() - 3));
    EXPECT_EQ(b.size(), 9u);
    // Written as k + 1 < size because size() - 1 would wrap to a huge value for an empty vector.
    for (size_t k = 0; k + 1 < b.size(); ++k) {
        EXPECT_EQ(b[k], 0);
    }
    return b.empty() ? 0 : b.back();
}

TEST_F(IrControl, UnusableLengthStopsLearningAndReportsTheError)
{
    std::vector<u16> d(1024, 500);
    EXPECT_EQ(vexo_ir_study_code_report(d.data(), 1024), -1);
    EXPECT_EQ(vexo_ir_study_code_report(d.data(), 0), -1);
    // Each refused length calls the study callback with 1, the same mode as study_exit, and also
    // publishes an error, which gives two of the three reports counted below.
    EXPECT_EQ(study(), (std::vector<int>{1, 1}));
    ASSERT_EQ(vexo_ir_study_error_report(), 0);
    ASSERT_EQ(pub_count(), 3u);
    const u8 first = error_byte(pub(0).text);
    // Only the order of the error numbers is checked: too long comes first, a zero length is one
    // higher, and the explicit error report is two higher.
    EXPECT_EQ(error_byte(pub(1).text), static_cast<u8>(first + 1));
    EXPECT_EQ(error_byte(pub(2).text), static_cast<u8>(first + 2));
}

TEST_F(IrControl, LearningStateGoesOutOnDp201)
{
    ASSERT_EQ(vexo_ir_study_stat_report(0), 0);
    ASSERT_EQ(vexo_ir_study_stat_report(1), 0);
    flush();
    ASSERT_EQ(pub_count(), 2u);
    // The value is escaped twice. Decoding the outer JSON once still leaves a backslash before
    // each inner quote.
    EXPECT_EQ(pub(0).text, R"({"dps":{"201":"{\\\"control\\\":\\\"study\\\"}"}})");
    EXPECT_EQ(pub(1).text, R"({"dps":{"201":"{\\\"control\\\":\\\"study_exit\\\"}"}})");
}

void other_study(int) {}

// A sixth special-DP handler is refused and the stored callbacks stay.
TEST_F(IrControl, FailedRegistrationKeepsTheCallbacks)
{
    ir_cbs_s other{other_study, nullptr};
    // The fixture registered the first of five.
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(vexo_ir_control_register(&other), 0);
    }
    // Fills the fifth place and puts the recording callbacks back. If the refused call below
    // stored its argument all the same, ir_cbs would hold other_study and a null send callback.
    ir_cbs_s mine{on_study, on_send};
    ASSERT_EQ(vexo_ir_control_register(&mine), 0);
    vexo_test::LogCapture log;
    EXPECT_EQ(vexo_ir_control_register(&other), -2);
    EXPECT_EQ(log.count("ir special dp register cb error:-2"), 1);
    EXPECT_EQ(ir_cbs.study_ctl_cb, on_study);
    EXPECT_EQ(ir_cbs.send_cb, on_send);
    // The first handler consumes DP 201; the host sees it once.
    ir_command(R"({"control":"study"})");
    // Five handlers are registered now, yet the receiver is called once.
    EXPECT_EQ(study(), (std::vector<int>{0}));
}

TEST(IrControlRegister, NullIsRefused)
{
    EXPECT_EQ(vexo_ir_control_register(nullptr), -2);
    EXPECT_EQ(vexo_ir_code_free(nullptr, 1), -2);
}

}  // namespace
