// The three smart-pairing decoders against phone-side encoders written from
// the wire formats (tests/support/pairing_encoders): round trips, the
// formats' worked examples, the header and lock rules, and frames whose
// announced lengths or indexes do not fit the decoders' buffers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "mc_key.h"
#include "netcfg_decoders.h"
#include "pairing_encoders.h"
#include "runtime_base.h"
#include "vexo_settings.h"

using namespace vexo_test;

namespace
{

const u8 kSourcePhone[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kAp[6] = {0x0A, 0x01, 0x02, 0x03, 0x04, 0x05};

struct Lock {
    u32 decoder;
    bool src;
    bool bssid;
    u8 channel;
};

struct Finish {
    std::string ssid;
    std::string passwd;
    std::string token;
    u32 type;
};

std::vector<Lock> g_locks;
std::vector<Finish> g_finishes;

void on_lock(u32 decoder, const u8 *src, const u8 *bssid, u8 channel)
{
    g_locks.push_back({decoder, src != nullptr, bssid != nullptr, channel});
}

i32 on_decoder_finish(const netcfg_cred_s *cred, u32 type)
{
    g_finishes.push_back({std::string(cred->ssid, cred->ssid_len), std::string(cred->passwd, cred->passwd_len),
                          std::string(cred->token, cred->token_len), type});
    return 0;
}

class Decoders : public ::testing::Test
{
   protected:
    static void SetUpTestSuite() { start_runtime_base(); }
    void SetUp() override
    {
        g_locks.clear();
        g_finishes.clear();
        vexo_settings_set("netcfg.mc_key", kMcKey);
    }
    void TearDown() override
    {
        ez_mc_uninit();
        ak_bc_uninit();
        qrb_bc_uninit();
    }
};

// ---- multicast ----------------------------------------------------------

i32 mc_feed(const McPacket &p, u8 channel = 6, const u8 *bssid = kAp)
{
    const auto mac = mc_mac(p);
    return ez_mc_parse(mac.data(), kSourcePhone, bssid, 80, channel);
}

i32 mc_feed_all(const std::vector<McPacket> &packets, u8 channel = 6)
{
    i32 last = 0;
    for (const McPacket &p : packets) {
        last = mc_feed(p, channel);
    }
    return last;
}

struct McCase {
    const char *name;
    std::string ssid;
    std::string password;
    std::string token;
};

TEST_F(Decoders, MulticastRoundTrips)
{
    const McCase cases[] = {
        {"odd ssid, empty password", "abc", "", "tok12345"},
        {"16-character password", "HomeNet", "0123456789abcdef", "AY1234567890abcd"},
        {"longest of each", std::string(32, 'S'), std::string(47, 'p'), std::string(16, 't')},
        {"one byte each", "x", "y", "z"},
    };
    for (const McCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_locks.clear();
        g_finishes.clear();
        ASSERT_EQ(ez_mc_init(on_lock, on_decoder_finish, NETCFG_SMART), 0);
        EXPECT_EQ(mc_feed_all(mc_stream(c.ssid, c.password, c.token, kMcKey)), 0);
        // Delivered by the next call, once.
        EXPECT_TRUE(g_finishes.empty());
        EXPECT_EQ(mc_feed({0x78, 'X', 'V'}), 0);
        EXPECT_EQ(mc_feed({0x78, 'X', 'V'}), 0);
        ASSERT_EQ(g_finishes.size(), 1u);
        EXPECT_EQ(g_finishes[0].ssid, c.ssid);
        EXPECT_EQ(g_finishes[0].passwd, c.password);
        EXPECT_EQ(g_finishes[0].token, c.token);
        EXPECT_EQ(g_finishes[0].type, static_cast<u32>(NETCFG_SMART));
        ASSERT_EQ(g_locks.size(), 1u);
        EXPECT_EQ(g_locks[0].decoder, static_cast<u32>(NETCFG_DECODER_MULTICAST));
        EXPECT_EQ(g_locks[0].channel, 6);
    }
}

TEST_F(Decoders, MulticastWorkedExampleOfTheSsidAbc)
{
    const std::vector<McPacket> abc = {
        {0x40, 0x03, 0x03}, {0x41, 0x41, 0xC2}, {0x42, 0x35, 0x24}, {0x43, 0x62, 0x61}, {0x44, 0x00, 0x63}};
    EXPECT_EQ(mc_section(2, "abc", ieee_crc32(reinterpret_cast<const uint8_t *>("abc"), 3)), abc);
    ASSERT_EQ(ez_mc_init(on_lock, on_decoder_finish, NETCFG_SMART_BESIDE_AP), 0);
    // Head packets in any order and repeated; a wrong byte is ignored.
    EXPECT_EQ(mc_feed({0x7A, '1', '0'}), -2816);
    EXPECT_EQ(mc_feed({0x79, 'T', 'X'}), -2816);
    EXPECT_EQ(mc_feed({0x7A, '1', '0'}), -2816);
    EXPECT_EQ(mc_feed({0x79, 'T', 'S'}), -2816);
    EXPECT_EQ(mc_feed({0x78, 'X', 'V'}), 0);
    mc_feed_all(mc_section(0, "", 0));
    mc_feed_all(mc_section(1, "t", ieee_crc32(reinterpret_cast<const uint8_t *>("t"), 1)));
    EXPECT_EQ(mc_feed_all(abc), 0);
    mc_feed({0x00, 0, 0});
    ASSERT_EQ(g_finishes.size(), 1u);
    EXPECT_EQ(g_finishes[0].ssid, "abc");
    EXPECT_EQ(g_finishes[0].passwd, "");
    EXPECT_EQ(g_finishes[0].type, static_cast<u32>(NETCFG_SMART_BESIDE_AP));
}

TEST_F(Decoders, MulticastLocksOnTheBusiestChannelOrOnFourFramesOfOneAccessPoint)
{
    // Head packets count for their channel; the busiest wins, the lower on a tie.
    ASSERT_EQ(ez_mc_init(on_lock, on_decoder_finish, NETCFG_SMART), 0);
    const u8 other_ap[6] = {0x0A, 9, 9, 9, 9, 9};
    const auto mac = [](const McPacket &p) { return mc_mac(p); };
    ez_mc_parse(mac({0x78, 'X', 'V'}).data(), kSourcePhone, kAp, 80, 6);
    ez_mc_parse(mac({0x79, 'T', 'S'}).data(), kSourcePhone, other_ap, 80, 3);
    ez_mc_parse(mac({0x79, 'T', 'S'}).data(), kSourcePhone, kAp, 80, 3);
    EXPECT_EQ(ez_mc_parse(mac({0x7A, '1', '0'}).data(), kSourcePhone, other_ap, 80, 6), 0);
    ASSERT_EQ(g_locks.size(), 1u);
    EXPECT_EQ(g_locks[0].channel, 3);

    // Before the head completes: four frames in a row from one access point.
    g_locks.clear();
    ASSERT_EQ(ez_mc_init(on_lock, on_decoder_finish, NETCFG_SMART), 0);
    ez_mc_parse(mac({0x05, 1, 1}).data(), kSourcePhone, kAp, 80, 11);  // no head yet: not counted
    ez_mc_parse(mac({0x78, 'X', 'V'}).data(), kSourcePhone, kAp, 80, 11);
    ez_mc_parse(mac({0x1F, 1, 1}).data(), kSourcePhone, kAp, 80, 11);  // never a pattern frame
    ez_mc_parse(mac({0x21, 1, 1}).data(), kSourcePhone, kAp, 80, 11);
    ez_mc_parse(mac({0x43, 1, 1}).data(), kSourcePhone, kAp, 80, 11);
    ez_mc_parse(mac({0x44, 1, 1}).data(), kSourcePhone, kAp, 80, 11);
    EXPECT_TRUE(g_locks.empty());
    ez_mc_parse(mac({0x02, 1, 1}).data(), kSourcePhone, kAp, 80, 11);
    ASSERT_EQ(g_locks.size(), 1u);
    EXPECT_EQ(g_locks[0].channel, 11);
    // Once per initialisation.
    ez_mc_parse(mac({0x79, 'T', 'S'}).data(), kSourcePhone, kAp, 80, 11);
    ez_mc_parse(mac({0x7A, '1', '0'}).data(), kSourcePhone, kAp, 80, 11);
    EXPECT_EQ(g_locks.size(), 1u);
}

TEST_F(Decoders, MulticastRefusesWhatItsBuffersCannotHold)
{
    ASSERT_EQ(ez_mc_init(on_lock, on_decoder_finish, NETCFG_SMART), 0);
    mc_feed_all(mc_head());
    const std::string ssid = "HomeNet";
    // An SSID length of 33, a token of 17 and parts beyond the buffers are
    // not taken: the true sections still complete and nothing spills.
    mc_feed({0x40, 33, 33});
    mc_feed({0x20, 17, 17});
    mc_feed({static_cast<u8>(0x40 | 19), 'X', 'X'});  // SSID bytes 32-33
    mc_feed({static_cast<u8>(0x20 | 11), 'X', 'X'});  // token bytes 16-17
    mc_feed({static_cast<u8>(0x20 | 31), 'X', 'X'});  // past the whole record
    mc_feed({static_cast<u8>(0x40 | 31), 'X', 'X'});
    mc_feed({0x00, 60, 60});                           // password beyond the format
    EXPECT_EQ(mc_feed_all(mc_stream(ssid, "secret", "tok", kMcKey)), 0);
    mc_feed({0x00, 0, 0});
    ASSERT_EQ(g_finishes.size(), 1u);
    EXPECT_EQ(g_finishes[0].ssid, ssid);
    EXPECT_EQ(g_finishes[0].passwd, "secret");
    EXPECT_EQ(g_finishes[0].token, "tok");

    // A stray part beyond the section's last index keeps it incomplete.
    g_finishes.clear();
    ASSERT_EQ(ez_mc_init(on_lock, on_decoder_finish, NETCFG_SMART), 0);
    mc_feed_all(mc_head());
    mc_feed({static_cast<u8>(0x40 | 9), 'Q', 'Q'});
    EXPECT_EQ(mc_feed_all(mc_stream(ssid, "secret", "tok", kMcKey)), -1);
    mc_feed({0x00, 0, 0});
    EXPECT_TRUE(g_finishes.empty());
}

TEST_F(Decoders, MulticastWrongKeyOrChannelOrNoRecord)
{
    LogCapture log;
    ASSERT_EQ(ez_mc_init(on_lock, on_decoder_finish, NETCFG_SMART), 0);
    // Another key: the password's CRC never agrees; nothing is delivered.
    EXPECT_EQ(mc_feed_all(mc_stream("net", "password1", "tok", "zzzzzzzzzzzzzzzz")), -1);
    EXPECT_TRUE(g_finishes.empty());
    EXPECT_EQ(log.count("password1"), 0);
    const auto mac = mc_mac({0x78, 'X', 'V'});
    EXPECT_EQ(ez_mc_parse(mac.data(), kSourcePhone, kAp, 80, 0), -2);
    EXPECT_EQ(ez_mc_parse(mac.data(), kSourcePhone, kAp, 80, 15), -2);
    EXPECT_EQ(ez_mc_parse(nullptr, kSourcePhone, kAp, 80, 1), -2);
    EXPECT_EQ(ez_mc_init(nullptr, on_decoder_finish, 0), -2);
    ez_mc_uninit();
    EXPECT_EQ(ez_mc_parse(mac.data(), kSourcePhone, kAp, 80, 1), -2);
}

// ---- AirKiss ----------------------------------------------------------------

i32 ak_feed(const std::vector<uint16_t> &values, u16 base, u8 direction = 0, u8 channel = 1)
{
    i32 last = 0;
    for (const uint16_t v : values) {
        last = ak_bc_parse(kSourcePhone, kAp, static_cast<u16>(base + v), channel, direction);
    }
    return last;
}

TEST_F(Decoders, AirKissRoundTripsAcrossBothDirections)
{
    const std::string ssid = "Home-5G";
    const std::string pwd = "0123456789";
    ASSERT_EQ(ak_bc_init(on_lock, on_decoder_finish, NETCFG_SMART), 0);
    EXPECT_EQ(get_airkiss_random(), 0);
    const auto stream = ak_stream(ssid, pwd, 0xA7);
    // Each direction learns its own base; magic and prefix come from the
    // to-DS side, the sequences from both.
    const std::vector<uint16_t> header(stream.begin(), stream.begin() + 8);
    const std::vector<uint16_t> fields(stream.begin() + 8, stream.begin() + 20);
    const std::vector<uint16_t> seqs(stream.begin() + 20, stream.end());
    ak_feed(header, 60, 0);
    ak_feed(header, 90, 1);
    ak_feed(fields, 60, 0);
    ak_feed(std::vector<uint16_t>(seqs.begin(), seqs.begin() + 12), 90, 1);
    EXPECT_EQ(ak_feed(std::vector<uint16_t>(seqs.begin() + 12, seqs.end()), 60, 0), 0);
    ak_feed({1}, 60, 0);
    ak_feed({1}, 90, 1);
    ASSERT_EQ(g_finishes.size(), 1u);
    EXPECT_EQ(g_finishes[0].ssid, ssid);
    EXPECT_EQ(g_finishes[0].passwd, pwd);
    EXPECT_EQ(g_finishes[0].token, "");
    EXPECT_EQ(g_finishes[0].type, static_cast<u32>(NETCFG_AIRKISS_RESULT));
    EXPECT_EQ(get_airkiss_random(), 0xA7);
    ASSERT_EQ(g_locks.size(), 2u);  // one per direction's first capture
    EXPECT_EQ(g_locks[0].decoder, static_cast<u32>(NETCFG_DECODER_AIRKISS));
    // Pairing stops, and frees the decoder, as soon as the credentials are
    // out; the gateway reads the byte later, when it binds its token.
    ak_bc_uninit();
    EXPECT_EQ(get_airkiss_random(), 0xA7);
    ASSERT_EQ(ak_bc_init(on_lock, on_decoder_finish, 0), 0);
    ak_bc_uninit();
    EXPECT_EQ(get_airkiss_random(), -1);
}

TEST_F(Decoders, AirKissHeaderRules)
{
    ASSERT_EQ(ak_bc_init(on_lock, on_decoder_finish, 0), 0);
    // 101..104 held in the ring as 103, 104, 101, 102.
    for (const u16 len : {103, 104, 101, 102}) {
        ak_bc_parse(kSourcePhone, kAp, len, 3, 0);
    }
    ASSERT_EQ(g_locks.size(), 1u);
    EXPECT_EQ(g_locks[0].channel, 3);
    for (const u16 len : {101, 102, 103}) {
        ak_bc_parse(kSourcePhone, kAp, len, 3, 0);
    }
    EXPECT_EQ(ak_bc_parse(kSourcePhone, kAp, 104, 3, 0), 0);

    // A base of 128 is not captured; bases 60 and 61 restart the search.
    g_locks.clear();
    ASSERT_EQ(ak_bc_init(on_lock, on_decoder_finish, 0), 0);
    for (const u16 len : {129, 130, 131, 132}) {
        EXPECT_NE(ak_bc_parse(kSourcePhone, kAp, len, 3, 0), 0);
    }
    EXPECT_TRUE(g_locks.empty());
    ak_feed(ak_header(), 60);
    EXPECT_EQ(ak_feed(ak_header(), 61), -2816);
    EXPECT_EQ(ak_feed(ak_header(), 61), -2816);
    EXPECT_EQ(ak_feed(ak_header(), 61), 0);
}

TEST_F(Decoders, AirKissFieldExamples)
{
    // A 10-character password is announced by 0x40, 0x5A, 0x67, 0x7E.
    EXPECT_EQ(ak_prefix(10), (std::vector<uint16_t>{0x40, 0x5A, 0x67, 0x7E}));
    // A total of 10 has three sequences, the last of two data frames.
    const std::vector<uint8_t> payload(10, 0x41);
    EXPECT_EQ(ak_sequence(payload, 2).size(), 4u);
    EXPECT_EQ(ak_sequence(payload, 1).size(), 6u);

    ASSERT_EQ(ak_bc_init(on_lock, on_decoder_finish, 0), 0);
    ak_feed(ak_header(), 40);
    ak_feed(ak_header(), 40);
    // A first magic frame of 0x08 reads as 0x00; a total of 99 is refused.
    ak_feed({0x08, 0x1A, 0x20, 0x30, 0x08, 0x1A, 0x20, 0x30}, 40);
    ak_feed(ak_prefix(3), 40);
    std::vector<uint8_t> data = {'a', 'b', 'c', 7, 'n', 'e', 't', '1', '2', '3'};
    for (uint8_t i = 0; i < 3; ++i) {
        ak_feed(ak_sequence(data, i), 40);
    }
    // The short last sequence is read once two more sequence frames follow.
    EXPECT_EQ(ak_feed(std::vector<uint16_t>{0x80, 0x80}, 40), 0);
    ak_feed({0x100}, 40);
    ASSERT_EQ(g_finishes.size(), 1u);
    EXPECT_EQ(g_finishes[0].ssid, "net123");
    EXPECT_EQ(g_finishes[0].passwd, "abc");
    EXPECT_EQ(get_airkiss_random(), 7);

    g_finishes.clear();
    ASSERT_EQ(ak_bc_init(on_lock, on_decoder_finish, 0), 0);
    ak_feed(ak_header(), 40);
    ak_feed(ak_header(), 40);
    const auto big = ak_magic(99, 0);
    ak_feed(big, 40);
    ak_feed(big, 40);
    ak_feed(ak_prefix(0), 40);
    for (uint8_t i = 0; i < 25; ++i) {
        ak_feed(ak_sequence(std::vector<uint8_t>(100, 'x'), i), 40);
    }
    ak_feed({0x100}, 40);
    EXPECT_TRUE(g_finishes.empty());
}

TEST_F(Decoders, AirKissRefusesPayloadsItsBuffersCannotHold)
{
    struct Case {
        const char *name;
        uint8_t total;
        uint8_t pwd_len;
    };
    const Case cases[] = {
        {"ssid of 33 bytes", 34, 0},
        {"password longer than the payload", 10, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_finishes.clear();
        ASSERT_EQ(ak_bc_init(on_lock, on_decoder_finish, 0), 0);
        ak_feed(ak_header(), 40);
        ak_feed(ak_header(), 40);
        ak_feed(ak_magic(c.total, 0), 40);
        ak_feed(ak_magic(c.total, 0), 40);
        ak_feed(ak_prefix(c.pwd_len), 40);
        const std::vector<uint8_t> data(c.total, 'z');
        for (uint8_t i = 0; 4u * i < c.total; ++i) {
            ak_feed(ak_sequence(data, i), 40);
        }
        // A sequence index past the 25 the buffer holds is dropped too.
        ak_feed(ak_sequence(std::vector<uint8_t>(128, 'z'), 30), 40);
        ak_feed({0x100, 0x100}, 40);
        EXPECT_TRUE(g_finishes.empty());
    }
}

TEST_F(Decoders, AirKissIgnoresASequenceIndexBeyondItsBuffer)
{
    ASSERT_EQ(ak_bc_init(on_lock, on_decoder_finish, 0), 0);
    const auto stream = ak_stream("net", "pw", 1);
    ak_feed(std::vector<uint16_t>(stream.begin(), stream.begin() + 20), 40);
    // A well-formed sequence 30 would mark a sequence no payload has.
    ak_feed(ak_sequence(std::vector<uint8_t>(128, 'z'), 30), 40);
    ak_feed(std::vector<uint16_t>(stream.begin() + 20, stream.end()), 40);
    ak_feed({0x100}, 40);
    ASSERT_EQ(g_finishes.size(), 1u);
    EXPECT_EQ(g_finishes[0].ssid, "net");
}

TEST_F(Decoders, AirKissMimoFramesLockWithoutAddressesAndAreFiltered)
{
    ASSERT_EQ(ak_bc_init(on_lock, on_decoder_finish, 0), 0);
    auto mimo = [](s8 rssi, u32 type, const std::vector<uint16_t> &values, u16 base = 50, u8 chan = 9) {
        i32 rc = 0;
        for (const uint16_t v : values) {
            rc = mimo_ak_bc_parse(rssi, type, 0, static_cast<u16>(base + v), chan);
        }
        return rc;
    };
    // Types beyond the four records are not used.
    EXPECT_EQ(mimo(-40, 7, ak_header()), -1);
    EXPECT_TRUE(g_locks.empty());
    mimo(-40, 2, ak_header());
    ASSERT_EQ(g_locks.size(), 1u);
    EXPECT_FALSE(g_locks[0].src);
    EXPECT_FALSE(g_locks[0].bssid);
    EXPECT_EQ(g_locks[0].channel, 9);
    EXPECT_EQ(mimo(-44, 2, ak_header()), 0);  // locks the mean -44
    const std::string ssid = "mimo";
    const auto stream = ak_stream(ssid, "pw", 3);
    const std::vector<uint16_t> fields(stream.begin() + 8, stream.end());
    // Another type, or 16 away from the mean: not used.
    EXPECT_EQ(mimo(-44, 1, fields), -1);
    EXPECT_EQ(mimo(-60, 2, fields), -1);
    EXPECT_EQ(mimo(-29, 2, fields), 0);
    mimo(-44, 2, {1});
    ASSERT_EQ(g_finishes.size(), 1u);
    EXPECT_EQ(g_finishes[0].ssid, ssid);
    EXPECT_EQ(g_finishes[0].passwd, "pw");
    EXPECT_EQ(mimo_ak_bc_parse(-40, 2, 0, 60, 0), -2);
}

// ---- step-coded ---------------------------------------------------------

i32 qrb_feed(const std::vector<uint16_t> &values, u16 base = 30, u8 direction = 0)
{
    i32 last = 0;
    for (const uint16_t v : values) {
        last = qrb_bc_parse(kSourcePhone, kAp, static_cast<u16>(base + v), 4, direction);
    }
    return last;
}

void qrb_start()
{
    ASSERT_EQ(qrb_bc_init(on_lock, on_decoder_finish, NETCFG_SMART_BESIDE_AP), 0);
    qrb_feed(qrb_header());
    qrb_feed(qrb_header());
}

TEST_F(Decoders, StepCodedRoundTrips)
{
    const McCase cases[] = {
        {"all three", "Office", "pass word!", "AY12345678901234"},
        {"empty password and token", "n", "", ""},
        {"longest", std::string(32, 's'), std::string(64, 'p'), std::string(16, 't')},
    };
    for (const McCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_locks.clear();
        g_finishes.clear();
        ASSERT_EQ(qrb_bc_init(on_lock, on_decoder_finish, NETCFG_SMART), 0);
        EXPECT_EQ(qrb_feed(qrb_stream(c.ssid, c.password, c.token)), 0);
        qrb_feed({1});
        qrb_feed({1});
        ASSERT_EQ(g_finishes.size(), 1u);
        EXPECT_EQ(g_finishes[0].ssid, c.ssid);
        EXPECT_EQ(g_finishes[0].passwd, c.password);
        EXPECT_EQ(g_finishes[0].token, c.token);
        EXPECT_EQ(g_finishes[0].type, static_cast<u32>(NETCFG_SMART));
        ASSERT_EQ(g_locks.size(), 1u);
        EXPECT_EQ(g_locks[0].decoder, static_cast<u32>(NETCFG_DECODER_STEP_CODED));
    }
}

TEST_F(Decoders, StepCodedHeaderAndMagic)
{
    // Any rotation of 101, 103, 106, 110 gives base 100; an AirKiss header
    // does not match.
    ASSERT_EQ(qrb_bc_init(on_lock, on_decoder_finish, 0), 0);
    for (const u16 len : {101, 102, 103, 104, 105, 106, 107}) {
        qrb_bc_parse(kSourcePhone, kAp, len, 2, 0);
    }
    EXPECT_TRUE(g_locks.empty());
    for (const u16 len : {106, 110, 101, 103}) {
        qrb_bc_parse(kSourcePhone, kAp, len, 2, 0);
    }
    EXPECT_EQ(g_locks.size(), 1u);
    // A total of 10 is announced by 0x10, 0x2A, 0x37, 0x4E and accepted at
    // once; a wrong check is refused.
    EXPECT_EQ(qrb_magic(10), (std::vector<uint16_t>{0x10, 0x2A, 0x37, 0x4E}));
    qrb_start();
    EXPECT_EQ(qrb_feed({0x10, 0x2A, 0x37, 0x4F}), -1);
    EXPECT_EQ(qrb_feed(qrb_magic(10)), -2816);
}

TEST_F(Decoders, StepCodedPayloadCrcCopies)
{
    const std::string ssid = "net";
    const std::string pwd = "pw";
    const auto payload = qrb_payload(ssid, pwd, "tk");
    const uint8_t total = static_cast<uint8_t>(payload.size());
    const uint8_t good = maxim_crc8(payload.data(), payload.size());
    const uint8_t bad = static_cast<uint8_t>(good ^ 0x5A);
    struct Case {
        const char *name;
        std::vector<uint8_t> copies;
        bool delivered;
    };
    const Case cases[] = {
        {"no crc field: unchecked", {}, true},
        {"one copy that matches", {good}, true},
        {"one copy that differs: waits", {bad}, false},
        {"two equal copies of another crc: collected again", {bad, bad}, false},
        {"two of three agree", {good, bad, good}, true},
        {"none of three agree, then a good pair", {0x12, 0x34, 0x56, good, good}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_finishes.clear();
        qrb_start();
        // Copies before the magic field: sent right behind it, a copy's
        // window would still hold the magic's four values and miss it.
        for (const uint8_t crc : c.copies) {
            qrb_feed(qrb_crc_field(total, crc));
        }
        qrb_feed(qrb_magic(total));
        for (uint8_t i = 0; 4u * i < total; ++i) {
            qrb_feed(qrb_sequence(payload, i));
        }
        qrb_feed({1});
        EXPECT_EQ(g_finishes.size(), c.delivered ? 1u : 0u);
        if (c.delivered && !g_finishes.empty()) {
            EXPECT_EQ(g_finishes[0].ssid, ssid);
            EXPECT_EQ(g_finishes[0].token, "tk");
        }
    }
}

TEST_F(Decoders, StepCodedRefusals)
{
    // A token of 17 discards the payload: the sequences are collected again.
    qrb_start();
    std::vector<uint8_t> payload = qrb_payload("ssid", "pw", std::string(17, 't'));
    const uint8_t total = static_cast<uint8_t>(payload.size());
    qrb_feed(qrb_magic(total));
    for (uint8_t i = 0; 4u * i < total; ++i) {
        qrb_feed(qrb_sequence(payload, i));
    }
    qrb_feed({1});
    EXPECT_TRUE(g_finishes.empty());

    // A sequence beyond the announced count clears every stored one.
    qrb_start();
    payload = qrb_payload("abcdef", "pw", "tk");
    qrb_feed(qrb_magic(static_cast<uint8_t>(payload.size())));
    for (uint8_t i = 0; 4u * i < payload.size(); ++i) {
        qrb_feed(qrb_sequence(payload, i));
        if (i == 0) {
            qrb_feed(qrb_sequence(std::vector<uint8_t>(40, 1), 9));
        }
    }
    qrb_feed({1});
    EXPECT_TRUE(g_finishes.empty());
    qrb_feed(qrb_sequence(payload, 0));
    qrb_feed({1});
    EXPECT_EQ(g_finishes.size(), 1u);

    // A total beyond the 116-byte buffer is no magic field; indexes of 29
    // and more are dropped.
    g_finishes.clear();
    qrb_start();
    qrb_feed(qrb_magic(200));
    for (uint8_t i = 0; i < 50; ++i) {
        qrb_feed(qrb_sequence(std::vector<uint8_t>(200, 3), i));
    }
    qrb_feed({1});
    EXPECT_TRUE(g_finishes.empty());
}

}  // namespace
