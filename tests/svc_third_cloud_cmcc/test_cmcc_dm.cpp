// CMCC device management against the DM stand-in (CoAP by hand) and
// libcoap's resource directory as a real registrar. The client starts once
// per process, so each case runs in a process of its own (as CTest runs
// them); the cycle's timers run on the test tick, libcoap's resends on
// real time.
#include <gtest/gtest.h>

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/sha256.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coap_dm_sim.h"
#include "coap_env.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "operator_cmcc.h"
#include "vexo_settings.h"
#include "vexo_coap_helper_priv.h"
#include "vx_dm_priv.h"
#include "wait_until.h"

namespace
{

using coap_dm_sim::code;
using coap_dm_sim::Pdu;
using coap_dm_sim::Reply;
using vexo_test::wait_until;

// Drives the carrier client through its registration cycle and checks what goes over the wire,
// what is stored and what is logged. The fixture points the settings at a simulated server, whose
// scripted answers decide whether the next step is a heartbeat, a new register or the end of the
// cycle. Expected values are built here independently of the client's own encoder. Each step has
// to be handled and the next timer armed before the tick moves, because a deadline armed later
// would count from the advanced tick. Further cases query the client's own resource, mix in
// sub-devices and run several threads at once.
constexpr char kCode[] = "861234567890123";
constexpr char kAppKey[] = "MKEYMARK42";
// The upper-case parts of this value and of kAppKey are the markers KeysNeverReachTheLog searches
// every log line for, so a change here must be made there too.
constexpr char kPassword[] = "PWMARKERpwmarker0123456789abcdef";
constexpr char kFw[] = "1.2.3-abcd";
constexpr char kMacText[] = "02:11:22:33:44:55";
constexpr char kPlatform[] = "ath79-generic_gcc-8.4.0_musl_Linux";
constexpr u16 kDevicePort = 5683;

// The value as the carrier decodes it, computed here with mbedtls.
std::string encode(const std::string &text, const std::string &password = kPassword)
{
    // The AES-256 key is the SHA-256 digest of the password, which gives 32 bytes whatever the
    // password's length; the last argument 0 selects SHA-256 rather than SHA-224.
    unsigned char key[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(password.data()), password.size(), key, 0);
    std::string padded = text;
    // Padding is PKCS#7 and is never empty: 30 characters get 2 bytes of value 2, while a text of
    // exactly 16 gets a full block of 16 more.
    const size_t pad = 16 - text.size() % 16;
    padded.append(pad, static_cast<char>(pad));
    std::string cipher(padded.size(), '\0');
    // The IV is all zero, so equal text under an equal password gives equal output and the tests
    // can compare strings. mbedtls overwrites the array while encrypting, so it has to be set
    // afresh for each call.
    unsigned char iv[16] = {};
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 256);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, padded.size(), iv,
                          reinterpret_cast<const unsigned char *>(padded.data()),
                          reinterpret_cast<unsigned char *>(&cipher[0]));
    mbedtls_aes_free(&aes);
    unsigned char out[1024];
    size_t n = 0;
    mbedtls_base64_encode(out, sizeof(out), &n, reinterpret_cast<const unsigned char *>(cipher.data()),
                          cipher.size());
    return std::string(reinterpret_cast<char *>(out), n);
}

// Builds the endpoint text a first register must carry: five fields joined by "@#@", of which only
// the second, the identity, is encrypted. The 30-character identity becomes 32 bytes of cipher and
// 44 characters of Base64.
std::string register_ep()
{
    return std::string("ep=I@#@") + encode(std::string(kCode) + "-****-****-v2.0") + "@#@" + kAppKey + "@#@" + kCode +
           "@#@v2.0";
}

// Advances the tick in steps so the timer thread sees each deadline.
void advance(u64 ms, u64 step = 100)
{
    // The total is rounded up to whole steps: 250 ms in steps of 100 moves the tick by 300.
    // Callers that probe just before a deadline therefore pass multiples of the step.
    for (u64 done = 0; done < ms; done += step) {
        vexo_test::fake_clock_advance(step);
    }
}

// Tells the two requests apart by path length: a register goes to "rd" alone, a heartbeat to "rd"
// plus the location the server assigned, which makes two segments.
bool is_register(const Pdu &p)
{
    return p.all(coap_dm_sim::kUriPath).size() == 1;
}

// Owns the simulated server, the log capture and the device info that the cases share. The helpers
// build on each other: start_and_register sends the first register, start_registered also waits
// for its answer, and steps_until repeats the wait-then-advance pattern for longer runs.
class CmccDm : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        // A second case in one process would find the first one's client
        // (and its stand-in gone): the program run whole, not by CTest.
        static bool s_case_ran = false;
        if (s_case_ran) {
            GTEST_SKIP() << "the client starts once per process: each case runs in a process of its own "
                            "(ctest, or --gtest_filter with one case)";
        }
        s_case_ran = true;
        vexo_test::coap_env_start();
        // The tick has to be under test control before the client starts, or its first timer would
        // be armed on another time base.
        vexo_test::fake_clock_install(1000000);
        vexo_test::install_wired_mac();
        log = std::make_unique<vexo_test::LogCapture>();
        ASSERT_TRUE(sim.start());
        uri = "coap://127.0.0.1:" + std::to_string(sim.port());
        vexo_settings_set("cmcc.dm_uri", uri.c_str());
        vexo_settings_set("cmcc.app_key", kAppKey);
        vexo_settings_set("cmcc.password", kPassword);
        vexo_settings_set("coap.ack_timeout_ms", "1000");
        // One resend after about a second keeps the unanswered case short: a silent server sees
        // two copies of a message before the client gives up.
        vexo_settings_set("coap.max_retransmit", "1");
        memset(&info, 0, sizeof(info));
        // Only the firmware version is filled in. dev_id stays null, which makes this the
        // gateway's own info; the sub-device cases copy it and set dev_id.
        info.fw_ver2 = const_cast<char *>(kFw);
    }
    void TearDown() override
    {
        sim.stop();
        log.reset();
    }
    // Waits until the client has handled n answers (or give-ups).
    bool handled(int n) const
    {
        // Counts log lines, because the client logs one "DM Rev " line per outcome. The count
        // covers the whole case, so n is a running total and not the number since the last call.
        return wait_until([&] { return log->count("DM Rev ") >= n; });
    }
    // Handled n answers and armed its next step.
    bool handled_and_armed(int n) const { return handled(n) && wait_until([] { return dm_timer_armed(); }); }

    // Starts the client; the first register goes out 3 s later.
    void start_and_register()
    {
        ASSERT_EQ(operator_cmcc_start_send(kCode, &info), 0);
        ASSERT_TRUE(wait_until([] { return vx_coap_ready(dm_coap_ctx()); }));
        advance(2900);
        // Nothing may go out at 2.9 s; the last 100 ms then reach the 3 s deadline. The context
        // must be ready before the tick moves, hence the wait above.
        EXPECT_EQ(sim.request_count(), 0u);
        advance(100);
        ASSERT_TRUE(sim.wait_requests(1, 5000));
    }
    // The first register sent and its answer handled.
    void start_registered()
    {
        start_and_register();
        ASSERT_TRUE(handled_and_armed(1));
    }
    // Steps the tick 3 s at a time until n requests arrived.
    bool steps_until(size_t n, int max_steps)
    {
        // The number of requests so far is also the number of outcomes to wait for, since each
        // request gets one answer. A step that brings no request leaves the count as it was and
        // simply advances again, so max_steps bounds the loop.
        for (int i = 0; i < max_steps && sim.request_count() < n; ++i) {
            const size_t before = sim.request_count();
            if (!handled_and_armed(static_cast<int>(before))) {
                return false;
            }
            advance(3000);
            (void)sim.wait_requests(before + 1, 3000);
        }
        return sim.request_count() >= n;
    }
    void answer_with(u8 register_code, std::vector<std::string> location, u8 heartbeat_code = code(2, 4))
    {
        // Captures by value because the script runs for later requests, after this function has
        // returned and its arguments are gone.
        sim.script([=](const Pdu &p) {
            Reply r;
            r.code = is_register(p) ? register_code : heartbeat_code;
            if (is_register(p)) {
                r.location = location;
            }
            return r;
        });
    }

    coap_dm_sim::Server sim;
    std::unique_ptr<vexo_test::LogCapture> log;
    std::string uri;
    operator_dev_info_s info{};
};

TEST_F(CmccDm, CodeMustHaveFifteenCharacters)
{
    // Lengths 14, 16 and 0 surround the one accepted length of 15. These calls come first, so they
    // also show that a refused code does not use up the single start.
    for (const char *bad : {"86123456789012", "8612345678901234", ""}) {
        EXPECT_EQ(operator_cmcc_start_send(bad, &info), -2) << bad;
    }
    EXPECT_EQ(operator_cmcc_start_send(nullptr, &info), -2);
    EXPECT_EQ(operator_cmcc_start_send(kCode, nullptr), -2);
    answer_with(code(2, 1), {"rd", "loc"});
    start_and_register();
    // The length check must hold on the path taken after the start as well, where a call no longer
    // sets up the client.
    for (const char *bad : {"86123456789012", "8612345678901234"}) {
        EXPECT_EQ(operator_cmcc_start_send(bad, &info), -2) << "also once started: " << bad;
    }
}

TEST_F(CmccDm, RegisterPduByteForByte)
{
    answer_with(code(4, 0), {});
    start_and_register();
    const Pdu req = sim.requests()[0];
    Pdu want;
    want.type = coap_dm_sim::kCon;
    want.code = code(0, 2);
    // Option 11 is Uri-Path and 15 is Uri-Query. The endpoint text appears twice, as the last
    // query and at the head of the payload, followed by the object list.
    want.options = {{11, "rd"}, {15, "b=U"}, {15, "lt=86400"}, {15, register_ep()}};
    want.payload = register_ep() + "&</1/1>,</2/1>,</3/0>";
    const std::vector<uint8_t> bytes = coap_dm_sim::build(want);
    // The sizes must match before std::equal below, which takes no end for its second range and
    // would read past it if the request were longer.
    ASSERT_EQ(req.raw.size(), bytes.size());
    EXPECT_EQ(req.raw[0], bytes[0]) << "confirmable, no token";
    EXPECT_EQ(req.raw[1], bytes[1]) << "POST";
    // Bytes 2 and 3 hold the message id, which the client picks, so the comparison skips them and
    // resumes at byte 4.
    EXPECT_TRUE(std::equal(req.raw.begin() + 4, req.raw.end(), bytes.begin() + 4)) << "after the message id";
}

TEST_F(CmccDm, ChainToTheDailyHeartbeat)
{
    answer_with(code(2, 1), {"rd", "a1B2c3"});
    start_registered();
    advance(3000);
    ASSERT_TRUE(sim.wait_requests(2, 5000));
    ASSERT_TRUE(handled_and_armed(2));
    const Pdu hb = sim.requests()[1];
    // The heartbeat differs from the register in three ways: the assigned location joins the path,
    // the query key is "epi" instead of "ep", and there is no lt, b or payload.
    const std::vector<std::pair<uint16_t, std::string>> want = {
        {11, "rd"},
        {11, "a1B2c3"},
        {15, std::string("epi=I@#@") + encode(std::string(kCode) + "-****-****-v2.0") + "@#@" + kAppKey + "@#@" +
                 kCode + "@#@v2.0"}};
    EXPECT_EQ(hb.options, want);
    EXPECT_TRUE(hb.payload.empty());
    char loc[64];
    dm_location(loc, sizeof(loc));
    EXPECT_STREQ(loc, "a1B2c3");
    // The next heartbeat a day later, not before.
    advance(86400000 - 10000, 1000);
    EXPECT_EQ(sim.request_count(), 2u);
    advance(10000);
    ASSERT_TRUE(sim.wait_requests(3, 5000));
    EXPECT_EQ(sim.requests()[2].options, want);
}

TEST_F(CmccDm, FailedHeartbeatReregistersWithoutIdentity)
{
    answer_with(code(2, 1), {"rd", "x9"}, code(4, 4));
    start_registered();
    advance(3000);
    ASSERT_TRUE(sim.wait_requests(2, 5000));
    ASSERT_TRUE(handled_and_armed(2));
    // A refused heartbeat leads to a new register after 1.5 s, not the usual 3 s: still two
    // requests at 1400 ms, the third at 1500 ms.
    advance(1400);
    EXPECT_EQ(sim.request_count(), 2u);
    advance(100);
    ASSERT_TRUE(sim.wait_requests(3, 5000));
    const Pdu re = sim.requests()[2];
    // The identity field is left empty but its separators remain, giving "@#@@#@", so the app key
    // stays the third field.
    const std::string ep = std::string("ep=I@#@@#@") + kAppKey + "@#@" + kCode + "@#@v2.0";
    EXPECT_EQ(re.all(15), (std::vector<std::string>{"b=U", "lt=86400", ep}));
    EXPECT_EQ(re.payload, ep + "&</1/1>,</2/1>,</3/0>");
}

TEST_F(CmccDm, TwentyOneFailedRegistersEndTheCycle)
{
    answer_with(code(4, 0), {});
    start_and_register();
    // The first register is already out, so 20 more make 21. The allowance of 30 steps leaves room
    // for steps in which nothing arrives.
    ASSERT_TRUE(steps_until(21, 30));
    // Waits for the answer only: after the 21st failure no timer is armed, so handled_and_armed
    // would time out here.
    ASSERT_TRUE(handled(21));
    EXPECT_EQ(dm_register_failures(), 21u);
    // Four times the normal retry delay passes without a 22nd request, which tells an ended cycle
    // from one that merely waits longer.
    advance(12000);
    EXPECT_FALSE(sim.wait_requests(22, 500));
    EXPECT_EQ(sim.request_count(), 21u);
}

// A register that cannot be sent at all (here: the server's address is not
// a CoAP address) counts as a failed one and is tried again on the schedule.
TEST_F(CmccDm, ARegisterThatCannotBeSentIsTriedAgain)
{
    // The scheme is changed before the start. No request can reach the server in this case, so
    // progress is read from the failure counter and not from request_count.
    vexo_settings_set("cmcc.dm_uri", "http://127.0.0.1:5683");
    ASSERT_EQ(operator_cmcc_start_send(kCode, &info), 0);
    for (int i = 0; i < 20 && dm_register_failures() < 2; ++i) {
        advance(3000);
        (void)wait_until([] { return dm_register_failures() >= 2; }, 500);
    }
    EXPECT_GE(dm_register_failures(), 2u);
}

TEST_F(CmccDm, SuccessResetsTheFailureCount)
{
    int n = 0;
    sim.script([&n](const Pdu &p) {
        Reply r;
        if (is_register(p)) {
            // Registers 1 to 5 get 4.00 and the sixth gets 2.01. The refusals carry a location
            // too, which the client must not take as a success.
            r.code = ++n < 6 ? code(4, 0) : code(2, 1);
            r.location = {"rd", "ok"};
        } else {
            r.code = code(2, 4);
        }
        return r;
    });
    start_and_register();
    ASSERT_TRUE(steps_until(5, 10));
    ASSERT_TRUE(handled(5));
    EXPECT_EQ(dm_register_failures(), 5u);
    ASSERT_TRUE(steps_until(6, 3));
    ASSERT_TRUE(wait_until([] { return dm_register_failures() == 0; }));
}

// Runs the first register with a location of len bytes and checks both outcomes: an accepted one
// is stored and becomes the heartbeat's second path segment, a refused one leaves the stored
// location empty and stops the cycle. The caller has to start the client first; the script can
// still be set here because the register waits for the tick.
void location_case(CmccDm *t, coap_dm_sim::Server *sim, size_t len, bool accepted)
{
    (void)t;
    const std::string loc(len, 'L');
    vexo_test::LogCapture log;
    sim->script([loc](const Pdu &) {
        Reply r;
        r.code = code(2, 1);
        r.location = {"rd", loc};
        return r;
    });
    ASSERT_TRUE(wait_until([] { return vx_coap_ready(dm_coap_ctx()); }));
    advance(3000);
    ASSERT_TRUE(sim->wait_requests(1, 5000));
    ASSERT_TRUE(wait_until([&] { return log.count("DM Rev Register Resp Success") == 1; }));
    if (accepted) {
        // Only the accepted case has a next step to wait for. With 49 bytes no timer is armed and
        // this wait would fail.
        ASSERT_TRUE(wait_until([] { return dm_timer_armed(); }));
    }
    advance(3000);
    char stored[64];
    dm_location(stored, sizeof(stored));
    if (accepted) {
        ASSERT_TRUE(sim->wait_requests(2, 5000));
        EXPECT_EQ(std::string(stored), loc);
        EXPECT_EQ(sim->requests()[1].all(11), (std::vector<std::string>{"rd", loc}));
    } else {
        EXPECT_FALSE(sim->wait_requests(2, 1000));
        EXPECT_STREQ(stored, "");
        EXPECT_EQ(log.count("location path is too large 49"), 1);
    }
}

TEST_F(CmccDm, LocationOf48BytesIsTaken)
{
    ASSERT_EQ(operator_cmcc_start_send(kCode, &info), 0);
    location_case(this, &sim, 48, true);
}

TEST_F(CmccDm, LocationOf49BytesEndsTheCycle)
{
    ASSERT_EQ(operator_cmcc_start_send(kCode, &info), 0);
    location_case(this, &sim, 49, false);
}

// The TLV entries of a "666/0" answer.
std::vector<std::pair<int, std::string>> tlv_entries(const std::string &block)
{
    std::vector<std::pair<int, std::string>> out;
    size_t at = 0;
    while (at + 4 <= block.size()) {
        EXPECT_EQ(static_cast<unsigned char>(block[at]), 0xE8u);
        const int id = (static_cast<unsigned char>(block[at + 1]) << 8) | static_cast<unsigned char>(block[at + 2]);
        const size_t n = static_cast<unsigned char>(block[at + 3]);
        out.emplace_back(id, block.substr(at + 4, n));
        at += 4 + n;
    }
    // A value cut off at the end makes substr return less than n, but the offset still moves by
    // the full n, so it passes the block's size and fails here.
    EXPECT_EQ(at, block.size());
    return out;
}

TEST_F(CmccDm, ResourceAnswersTheAttributesAsTlv)
{
    ASSERT_EQ(operator_cmcc_start_send(kCode, &info), 0);
    ASSERT_TRUE(wait_until([] { return vx_coap_ready(dm_coap_ctx()); }));
    Pdu answer;
    ASSERT_TRUE(sim.get(kDevicePort, "666/0", &answer));
    EXPECT_EQ(answer.code, code(2, 5));
    // The two bytes are one big-endian number, 0x2D16 or 11542.
    EXPECT_EQ(answer.all(coap_dm_sim::kContentFormat), (std::vector<std::string>{"\x2d\x16"}));
    // 14 headers of 4 bytes make 56. Twelve values under 16 characters take 24 each, the
    // 17-character MAC 44 and the 34-character platform 64: 56 + 288 + 44 + 64 = 452. Changing a
    // constant above can change this sum.
    EXPECT_EQ(answer.payload.size(), 452u);
    const std::vector<std::string> values = {"NULL", "NULL", kMacText,  "2M",   "256K", "ARM",  "FreeRTOS v8.1.2",
                                             kFw,    kPlatform, "NULL", "WIFI", "NULL", "NULL", "NULL"};
    const auto entries = tlv_entries(answer.payload);
    ASSERT_EQ(entries.size(), 14u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].first, 6601 + static_cast<int>(i));
        EXPECT_EQ(entries[i].second, encode(values[i])) << entries[i].first;
    }
    // Other methods are not served.
    ASSERT_TRUE(sim.get(kDevicePort, "666", &answer));
    EXPECT_EQ(answer.code, code(4, 4));
}

TEST_F(CmccDm, ValueBeyondTheLengthByteIsLeftOut)
{
    // 176 is a multiple of 16, so padding adds a whole block. The resulting 256 characters are one
    // more than a single length byte can express.
    const std::string platform(176, 'p');  // 192 bytes encrypted, 256 as Base64
    ASSERT_EQ(vexo_operator_cmcc_reg_params(nullptr, nullptr, nullptr, nullptr, kDevicePort, platform.c_str()), 0);
    ASSERT_EQ(operator_cmcc_start_send(kCode, &info), 0);
    ASSERT_TRUE(wait_until([] { return vx_coap_ready(dm_coap_ctx()); }));
    vexo_test::LogCapture log;
    Pdu answer;
    ASSERT_TRUE(sim.get(kDevicePort, "666/0", &answer));
    const auto entries = tlv_entries(answer.payload);
    ASSERT_EQ(entries.size(), 13u);
    for (const auto &e : entries) {
        // Id 6609 is the ninth entry, the platform. The entries after it keep their ids instead of
        // moving up.
        EXPECT_NE(e.first, 6609);
    }
    EXPECT_EQ(log.count("dm tlv 6609 left out: 256 bytes"), 1);
    // 175 bytes still fit one entry (in a block larger than the resource's).
    u8 buf[1024];
    // 175 characters pad to 176 bytes and 236 of Base64, so the entry fits its length byte. The
    // whole block is then 624 bytes, which is why the buffer is larger than 512.
    const size_t n = dm_tlv_block(buf, sizeof(buf), kMacText, kFw, std::string(175, 'p').c_str(), kPassword);
    EXPECT_EQ(tlv_entries(std::string(reinterpret_cast<char *>(buf), n)).size(), 14u);
    // The resource's 512-byte block: what would pass its end is left out.
    const size_t m = dm_tlv_block(buf, 512, kMacText, kFw, std::string(175, 'p').c_str(), kPassword);
    EXPECT_LE(m, 512u);
    // The first eight entries take 244 bytes, the platform 240 and the tenth 28, which is exactly
    // 512. The eleventh would end at 540, so it and the rest are dropped.
    EXPECT_EQ(tlv_entries(std::string(reinterpret_cast<char *>(buf), m)).size(), 10u);
}

// The key is derived once per password and kept: a changed password, and the
// first one again, still encrypt under their own keys, on any thread.
TEST_F(CmccDm, EachPasswordEncryptsUnderItsOwnKey)
{
    const auto encoded = [](const char *text, const char *password) {
        char *out = dm_aes_encode(text, password);
        std::string s = out != nullptr ? out : "";
        // The encoder returns a pool buffer that the caller owns; it is copied into a string first
        // and then released.
        Free(out);
        return s;
    };
    // The first password returns after each other one, so a key kept from the previous call would
    // show up as a wrong result.
    for (const char *password : {kPassword, "another-password", kPassword, "", kPassword}) {
        EXPECT_EQ(encoded("02:11:22:33:44:55", password), encode("02:11:22:33:44:55", password)) << password;
    }
    std::string other;
    std::thread([&] { other = encoded("NULL", "another-password"); }).join();
    EXPECT_EQ(other, encode("NULL", "another-password"));
    EXPECT_EQ(encoded("NULL", kPassword), encode("NULL", kPassword));
}

// A sub-device's answers only log: the gateway's location and timers stay
// its own, also when the answers cross.
TEST_F(CmccDm, SubDeviceAnswersLeaveTheGatewayCycleAlone)
{
    sim.script([](const Pdu &p) {
        Reply r;
        r.kind = Reply::kHold;
        // Both devices register on the same path, so the code inside the payload is what tells
        // them apart.
        const bool sub = p.payload.find("@#@862222222222222@#@") != std::string::npos;
        r.code = sub ? code(2, 1) : code(4, 0);
        r.location = {"rd", sub ? "subloc" : "gwloc"};
        return r;
    });
    start_and_register();
    operator_dev_info_s sub = info;
    // A non-null dev_id marks the info as a sub-device's. The copy is separate, so the gateway's
    // info stays unchanged.
    sub.dev_id = const_cast<char *>("sub-1");
    sub.initial = 1;
    ASSERT_EQ(operator_cmcc_start_send("862222222222222", &sub), 0);
    ASSERT_TRUE(wait_until([&] { return sim.held_count() == 2; }));
    // Index 0 is the gateway's register, which had arrived before the sub-device was sent.
    // Releasing 1 first puts a success with a location ahead of the gateway's own refusal, the
    // order in which a mix-up would store "subloc".
    sim.release_held({1, 0});  // the sub-device's 2.01 first, then the gateway's 4.00
    ASSERT_TRUE(wait_until([] { return dm_register_failures() == 1; }));
    ASSERT_TRUE(log->wait_for("DM sub-device response"));
    ASSERT_TRUE(wait_until([] { return dm_timer_armed(); }));
    char loc[64];
    dm_location(loc, sizeof(loc));
    EXPECT_STREQ(loc, "");
    sim.script([](const Pdu &) {
        Reply r;
        r.kind = Reply::kSilent;
        return r;
    });
    advance(3000);
    ASSERT_TRUE(sim.wait_requests(3, 5000));
    EXPECT_TRUE(is_register(sim.requests()[2])) << "the gateway's register again, no heartbeat";
}

TEST_F(CmccDm, UnansweredRegisterIsRetried)
{
    sim.script([](const Pdu &) {
        Reply r;
        r.kind = Reply::kSilent;
        return r;
    });
    start_and_register();
    // This second request is libcoap's resend of the same register and not a new attempt, so the
    // failure count rises only once, after the client gives up.
    ASSERT_TRUE(sim.wait_requests(2, 5000)) << "one resend";
    ASSERT_TRUE(wait_until([] { return dm_register_failures() == 1; }, 10000));
    ASSERT_TRUE(wait_until([] { return dm_timer_armed(); }));
    advance(3000);
    ASSERT_TRUE(sim.wait_requests(3, 5000));
    EXPECT_TRUE(is_register(sim.requests()[2]));
}

TEST_F(CmccDm, KeysNeverReachTheLog)
{
    answer_with(code(2, 1), {"rd", "k"});
    start_registered();
    advance(3000);
    ASSERT_TRUE(sim.wait_requests(2, 5000));
    ASSERT_TRUE(log->wait_for("DM Rev Heartbeat Resp Success"));
    // Makes sure there was a key to hide; without it the search of the log could pass because
    // nothing was sent.
    EXPECT_NE(sim.requests()[0].payload.find(kAppKey), std::string::npos) << "the key is on the wire";
    for (const std::string &line : log->lines()) {
        EXPECT_EQ(line.find("MKEYMARK"), std::string::npos) << line;
        EXPECT_EQ(line.find("PWMARKER"), std::string::npos) << line;
    }
    EXPECT_NE(log->find_regex("DM Register EP:ep=I@#@.*@#@\\*\\*\\*\\*@#@861234567890123@#@v2.0"), "");
    EXPECT_GE(log->count("IN:861234567890123-****-****-v2.0 OUT:"), 1) << "identity values are logged";
}

// Sub-device sends from host threads, the cycle's timers and GETs from the
// server at once.
TEST_F(CmccDm, SendsTimersAndGetsAtOnce)
{
    answer_with(code(2, 1), {"rd", "gw"});
    start_registered();
    constexpr int kThreads = 3;
    constexpr int kEach = 8;
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([this] {
            operator_dev_info_s sub = info;
            // Each thread changes its own copy of info, so the shared one is only read.
            sub.dev_id = const_cast<char *>("sub");
            for (int i = 0; i < kEach; ++i) {
                EXPECT_EQ(operator_cmcc_start_send("862222222222222", &sub), 0);
            }
        });
    }
    coap_dm_sim::Server getter;
    ASSERT_TRUE(getter.start());
    int answers = 0;
    for (int i = 0; i < 5; ++i) {
        Pdu answer;
        answers += getter.get(kDevicePort, "666/0", &answer) && answer.payload.size() == 452;
        // Five rounds of 700 ms move the tick by 3.5 s, past the heartbeat's 3 s deadline, while
        // the host threads are still free to send.
        advance(700);  // the gateway's heartbeat falls due meanwhile
    }
    for (auto &h : hosts) {
        h.join();
    }
    EXPECT_EQ(answers, 5);
    // 26 requests: the gateway's register and heartbeat plus 3 x 8 sub-device registers.
    EXPECT_TRUE(sim.wait_requests(2 + kThreads * kEach, 10000));
    EXPECT_TRUE(wait_until([&] { return log->count("DM sub-device response") == kThreads * kEach; }));
    EXPECT_TRUE(log->wait_for("DM Rev Heartbeat Resp Success"));
}

// libcoap's resource directory as the registrar: it assigns the location;
// it takes updates by PUT only, so the heartbeat's POST is refused and the
// client registers again, which the directory accepts.
TEST_F(CmccDm, RegistersWithLibcoapResourceDirectory)
{
    sim.stop();
    // The fork comes before the client starts, so the child does not copy a running client. If
    // exec fails, _exit ends the child without running the test program's exit handlers.
    const pid_t rd = fork();
    ASSERT_GE(rd, 0);
    if (rd == 0) {
        execlp("coap-rd-notls", "coap-rd-notls", "-A", "127.0.0.1", "-p", "5700", static_cast<char *>(nullptr));
        _exit(127);
    }
    vexo_settings_set("cmcc.dm_uri", "coap://127.0.0.1:5700");
    vexo_test::LogCapture log;
    ASSERT_EQ(operator_cmcc_start_send(kCode, &info), 0);
    bool registered = false;
    for (int i = 0; i < 10 && !registered; ++i) {
        advance(3000);  // coap-rd may not listen yet: the register is retried
        registered = log.wait_for("HeartbeatUrl:", 1500);
    }
    ASSERT_TRUE(registered);
    EXPECT_NE(log.find_regex("HeartbeatUrl:[0-9a-f]+-[0-9a-f]+"), "");
    ASSERT_TRUE(wait_until([] { return dm_timer_armed(); }));
    advance(3000);
    // 4 5 is the answer 4.05, method not allowed. The client treats it like any failed heartbeat
    // and registers again after 1.5 s.
    ASSERT_TRUE(log.wait_for("DM Rev Heartbeat Resp Err. 4 5"));
    ASSERT_TRUE(wait_until([] { return dm_timer_armed(); }));
    advance(1500);
    EXPECT_TRUE(wait_until([&] { return log.count("HeartbeatUrl:") == 2; }));
    kill(rd, SIGTERM);
    waitpid(rd, nullptr, 0);
}

}  // namespace
