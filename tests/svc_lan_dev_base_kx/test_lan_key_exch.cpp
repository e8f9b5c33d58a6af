// The session-key responder on TCP 6682, run by the LAN control server's
// thread, against the initiator stand-in written from the wire format; the
// library's own initiator engine against the responder; frame checks; one
// exchange at a time; no secret in the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cluster_peer.h"
#include "gw_intf.h"
#include "lan_key_exch.h"
#include "lan_netns.h"
#include "lan_pro_cntl.h"
#include "log_capture.h"
#include "vexo_hal.h"
#include "vexo_os_intf.h"
#include "vexo_settings.h"
#include "wait_until.h"

namespace
{

using lan_peer::Bytes;
using lan_peer::Key16;
using lan_peer::KxInitiator;
using vexo_test::wait_until;

// Exactly 16 characters, because the responder takes the key as 16 raw bytes and the terminator is
// not part of it. Being readable text, it can also be searched for in the log.
constexpr char kPsk[] = "PSKTEXT-marker05";  // 16 characters

Key16 psk()
{
    Key16 k;
    memcpy(k.data(), kPsk, 16);
    return k;
}

// One callback of the responder. Phase 0 reports the start and phase 1 an accepted challenge, both
// with the pre-shared key. Phase 2 ends the exchange: result 0 comes with the new session key, and
// a refused proof gives a negative result with the pre-shared key again.
struct Result {
    u8 phase;
    i32 result;
    Key16 key;
    u32 peer;
};

std::mutex g_mu;
std::vector<Result> g_results;

// Copies the 16 key bytes at once, so a stored result does not depend on the caller's buffer. The
// lock is needed because the LAN server's thread calls this while tests read the results.
void on_result(const char *context, u8 phase, i32 result, const u8 *key16, u32 peer)
{
    EXPECT_STREQ(context, "");
    Result r{phase, result, {}, peer};
    memcpy(r.key.data(), key16, 16);
    std::lock_guard<std::mutex> l(g_mu);
    g_results.push_back(r);
}

std::vector<Result> results()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_results;
}

// Counts on a copy from results(), so it must not be called with g_mu held: the mutex is not
// recursive.
size_t count_phase(u8 phase)
{
    size_t n = 0;
    for (const auto &r : results()) {
        n += r.phase == phase ? 1 : 0;
    }
    return n;
}

// Set as the last step of the suite's set-up. If the network namespace is absent or an assertion
// stops the set-up early, it stays false and the tests are skipped.
bool g_ok = false;
// Outcome and duration of the exchange run in the suite's set-up, checked later by the first test.
// -1 means that it was never timed.
bool g_first_answered = false;
long long g_first_ms = -1;
constexpr uint16_t kLanPort = 6668;
std::vector<int> g_probes;

// Returns a connected socket, or -1 with the socket already closed. The caller closes it, except
// on the LAN port, where it is kept in g_probes for close_probes().
int tcp_connect(uint16_t port = LAN_KEY_EXCH_PORT)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    if (port == kLanPort) {
        g_probes.push_back(fd);
    }
    return fd;
}

void close_probes()
{
    for (int fd : g_probes) {
        close(fd);
    }
    g_probes.clear();
}

class KeyExch : public ::testing::Test
{
   protected:
    static void SetUpTestSuite()
    {
        if (!lan_test::netns_ready()) {
            return;
        }
        // The LAN server runs first and waits in a long select when the
        // responder registers, as on a gateway whose LAN devices start after
        // its network.
        ASSERT_EQ(vexo_settings_set("lan.select_timeout_ms", "10000"), 0);
        // The link is reported as up before the LAN server is started.
        gw_nw_status_set_override(GW_WF_NW_STAT_STA_LINKED);
        ASSERT_EQ(lan_pro_cntl_init(0), 0);
        // The probe brings the server to a known point: the connection shows that it listens, and
        // the count of 1 that its loop has taken the client. Once the count is back to 0, the loop
        // has handled the close and enters its 10 s select with no client left.
        ASSERT_TRUE(wait_until([] { return tcp_connect(kLanPort) >= 0; }));
        ASSERT_TRUE(wait_until([] { return lan_pro_cntl_get_valid_connect_cnt() == 1; }));
        close_probes();
        ASSERT_TRUE(wait_until([] { return lan_pro_cntl_get_valid_connect_cnt() == 0; }));
        ASSERT_EQ(lan_key_exch_nodeB_init(on_result, reinterpret_cast<const u8 *>(kPsk)), 0);
        // Started: phase 0 with the pre-shared key.
        ASSERT_EQ(results().size(), 1u);
        EXPECT_EQ(results()[0].phase, 0);
        EXPECT_EQ(results()[0].key, psk());
        // A second start returns 0 but reports nothing, so the list still holds the single phase 0
        // entry.
        EXPECT_EQ(lan_key_exch_nodeB_init(on_result, reinterpret_cast<const u8 *>(kPsk)), 0);
        EXPECT_EQ(results().size(), 1u);
        // A master that sends its challenge right after connecting.
        const auto t0 = std::chrono::steady_clock::now();
        // Timed from before the connection, so the measured time covers connecting, the challenge
        // and the proof.
        KxInitiator first(psk(), "127.0.0.1", LAN_KEY_EXCH_PORT);
        g_first_answered = first.connected() && first.send_rand_a() && first.answer();
        g_first_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // Its result comes before the tests start.
        wait_until([] { return count_phase(2) == 1; }, 15000);
        // The long select was needed only for the timed exchange; from here on the loop wakes at
        // least every 100 ms.
        ASSERT_EQ(vexo_settings_set("lan.select_timeout_ms", "100"), 0);
        g_ok = true;
    }
    void SetUp() override
    {
        if (!g_ok) {
            GTEST_SKIP() << "no private network namespace here";
        }
        // Drops the results of the set-up and of earlier tests, so the tests can expect exact
        // counts.
        std::lock_guard<std::mutex> l(g_mu);
        g_results.clear();
    }
};

// The responder serves once the LAN server's loop has its socket: the
// first connection may need a retry while it starts.
std::unique_ptr<KxInitiator> connect_initiator(const Key16 &key = psk())
{
    // The last attempt is returned even if it never connected, so the pointer is not null but
    // connected() may still be false.
    std::unique_ptr<KxInitiator> i;
    wait_until([&] {
        i.reset(new KxInitiator(key, "127.0.0.1", LAN_KEY_EXCH_PORT));
        return i->connected();
    });
    return i;
}

// The responder registered while the server waited in its select: a master
// that sends its challenge at once is answered within one select cycle
// (10 s here), not after the wait.
TEST_F(KeyExch, ChallengeRightAfterConnectAnsweredAtOnce)
{
    EXPECT_TRUE(g_first_answered);
    EXPECT_GE(g_first_ms, 0);
    // Waiting out the select would take about 10000 ms, so 2000 separates the two behaviours with
    // room for a slow machine.
    EXPECT_LT(g_first_ms, 2000);
}

TEST_F(KeyExch, FullExchangeGivesThePeersKey)
{
    auto ini = connect_initiator();
    ASSERT_TRUE(ini->connected());
    ASSERT_TRUE(ini->send_rand_a());
    ASSERT_TRUE(ini->answer());
    ASSERT_TRUE(wait_until([] { return count_phase(2) == 1; }));
    const auto r = results();
    // Exactly two results, phase 1 and then phase 2; the phase 0 entry of the start was cleared in
    // SetUp().
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].phase, 1);
    EXPECT_EQ(r[0].key, psk());
    EXPECT_EQ(r[0].peer, 0x7F000001u);
    EXPECT_EQ(r[1].phase, 2);
    EXPECT_EQ(r[1].result, 0);
    // Both ends must hold the same key. The next check rules out that the responder merely handed
    // back the pre-shared one.
    EXPECT_EQ(r[1].key, ini->key());
    EXPECT_NE(r[1].key, psk());
    EXPECT_TRUE(ini->closed());
}

TEST_F(KeyExch, WrongProofGetsTheShortRefusal)
{
    auto ini = connect_initiator();
    ASSERT_TRUE(ini->send_rand_a());
    // The argument true makes the initiator send a wrong proof.
    ASSERT_TRUE(ini->answer(true));
    const Bytes refusal = ini->recv_raw();
    // Byte 3 is the frame's type and byte 7 the low byte of its length. The length does not count
    // 12 of the frame's bytes: 35 + 12 = 47.
    ASSERT_EQ(refusal.size(), 47u);
    EXPECT_EQ(refusal[3], 4);
    EXPECT_EQ(refusal[7], 35);  // length = 1 + 34
    ASSERT_TRUE(wait_until([] { return count_phase(2) == 1; }));
    // A well-formed frame with a wrong proof ends with -1, not with the -15 of a malformed frame.
    EXPECT_EQ(results().back().result, -1);
    EXPECT_EQ(results().back().key, psk());
    EXPECT_TRUE(ini->closed());
}

// Takes the frame by value, so the shared good frame stays intact and each case differs from it in
// one byte only.
Bytes with(Bytes b, size_t at, uint8_t v)
{
    b[at] = v;
    return b;
}

TEST_F(KeyExch, BadFirstFramesEndTheExchange)
{
    const Bytes rand_a(16, 0x11);
    // A valid type 3 frame whose length byte is 50, so 49 and 51 below are one less and one more
    // than the truth.
    const Bytes good = lan_peer::kx_frame(3, rand_a, psk());
    Bytes long_len = good;
    long_len[7] = 51;  // claims one byte more than was sent
    // Frames that fail the frame check give -15. The type 5 frame is correctly built but comes
    // before any challenge, so it passes that check and gives -1.
    struct Case {
        const char *name;
        Bytes frame;
        i32 result;
    } cases[] = {
        {"HMAC over the header", lan_peer::kx_frame(3, rand_a, psk(), true), -15},
        {"type 5 first", lan_peer::kx_frame(5, Bytes(32, 0x22), psk()), -1},
        {"45 bytes", Bytes(good.begin(), good.begin() + 45), -15},
        {"bad head", with(good, 0, 0x56), -15},
        {"unknown type", with(good, 3, 7), -15},
        {"length below the type's", with(good, 7, 49), -15},
        {"length beyond the bytes", long_len, -15},
        {"bad tail", with(good, good.size() - 1, 0x54), -15},
        {"other key", lan_peer::kx_frame(3, rand_a, Key16{}), -15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block releases g_mu before the exchange. Held any longer, it would block
            // on_result() and deadlock the results() call inside wait_until.
            std::lock_guard<std::mutex> l(g_mu);
            g_results.clear();
        }
        auto ini = connect_initiator();
        ASSERT_TRUE(ini->send_raw(c.frame));
        ASSERT_TRUE(wait_until([] { return count_phase(2) == 1; }));
        // The phase 2 result stands alone: a refused first frame never reaches phase 1.
        EXPECT_EQ(results().size(), 1u);
        EXPECT_EQ(results().back().result, c.result);
        EXPECT_TRUE(ini->closed());
    }
}

TEST_F(KeyExch, SplitReadFailsTheExchange)
{
    // One frame is read with one receive: a frame in two segments fails.
    auto ini = connect_initiator();
    const Bytes f = lan_peer::kx_frame(3, Bytes(16, 0x33), psk());
    // The remaining bytes are never sent; the first 20 are enough to end the exchange, so the
    // responder does not wait for more.
    ASSERT_TRUE(ini->send_raw(Bytes(f.begin(), f.begin() + 20)));
    ASSERT_TRUE(wait_until([] { return count_phase(2) == 1; }));
    EXPECT_EQ(results().back().result, -15);
    EXPECT_TRUE(ini->closed());
}

TEST_F(KeyExch, SecondConnectionReplacesTheFirstWithoutResult)
{
    auto first = connect_initiator();
    ASSERT_TRUE(first->send_rand_a());
    // Phase 1 proves that the first exchange is under way before the second connection arrives.
    ASSERT_TRUE(wait_until([] { return count_phase(1) == 1; }));
    auto second = connect_initiator();
    EXPECT_TRUE(first->closed());
    ASSERT_TRUE(second->send_rand_a());
    ASSERT_TRUE(second->answer());
    ASSERT_TRUE(wait_until([] { return count_phase(2) == 1; }));
    const auto r = results();
    // Phase 1 of the first, then phases 1 and 2 of the second. A result for the replaced exchange
    // would make it four.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].result, 0);
    EXPECT_EQ(r[2].key, second->key());
}

TEST_F(KeyExch, LibraryInitiatorAgreesWithTheResponder)
{
    int fd = -1;
    // Failed attempts leave fd at -1, and tcp_connect() has already closed their sockets, so
    // retrying leaks nothing.
    ASSERT_TRUE(wait_until([&] { return (fd = tcp_connect()) >= 0; }));
    lan_key_exch_s *x = nullptr;
    ASSERT_EQ(lan_key_exch_session_alloc(0, fd, reinterpret_cast<const u8 *>(kPsk), &x), 0);
    EXPECT_EQ(x->state, LAN_KEY_EXCH_INIT_IDLE);
    u8 key[16];
    // No key is handed out before the exchange is done.
    EXPECT_EQ(lan_key_exch_get_session_key(x, key), -1);
    // The test drives the engine by hand, in the order a caller must keep: send the challenge,
    // take the answer and send the proof, then read once more to see the close. The state is
    // checked after each step.
    ASSERT_EQ(lan_key_exch_send_randA_msg(x), 0);
    EXPECT_EQ(x->state, LAN_KEY_EXCH_INIT_RANDA_SENT);
    ASSERT_EQ(lan_key_exch_on_data_recv(x), 0);
    EXPECT_EQ(x->state, LAN_KEY_EXCH_INIT_PROOF_SENT);
    // The responder's close ends the exchange.
    ASSERT_EQ(lan_key_exch_on_data_recv(x), 0);
    EXPECT_EQ(x->state, LAN_KEY_EXCH_INIT_DONE);
    ASSERT_EQ(lan_key_exch_get_session_key(x, key), 0);
    ASSERT_TRUE(wait_until([] { return count_phase(2) == 1; }));
    EXPECT_EQ(memcmp(results().back().key.data(), key, 16), 0);
    // A separate computation from the pre-shared key and the two random values, so a mistake
    // shared by both library ends would still show.
    EXPECT_EQ(results().back().key,
              lan_peer::session_key(psk(), *reinterpret_cast<const Key16 *>(x->randA),
                                    *reinterpret_cast<const Key16 *>(x->randB)));
    // Freeing the session does not close the socket; the test does that itself, afterwards.
    EXPECT_EQ(lan_key_exch_session_free(x), 0);
    close(fd);
    EXPECT_EQ(lan_key_exch_session_alloc(0, 0, nullptr, &x), -2);
    EXPECT_EQ(lan_key_exch_send_randA_msg(nullptr), -2);
    EXPECT_EQ(lan_key_exch_on_fd_error(nullptr), -2);
}

// Gives the same value whatever range is asked for.
u32 fixed_random(u32) { return 0xAB; }

TEST_F(KeyExch, ChallengeComesFromThePlatformRandomSource)
{
    // A platform whose random source gives 0xAB: randB is all 0xAB.
    auto *linux_table = static_cast<os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
    ASSERT_NE(linux_table, nullptr);
    static os_system_intf_s fixed;
    // Starts from a copy of the real table, so only the random source differs while the other
    // system functions keep working.
    fixed = *linux_table;
    fixed.get_random_data = fixed_random;
    vexo_os_adapt_reg_intf(INTF_SYSTEM, &fixed);
    vexo_os_system_intf_init();
    auto ini = connect_initiator();
    // The outcome is kept and asserted only after the real table is back. An ASSERT here would
    // return at once and leave the fixed random source in place for later tests.
    const bool ok = ini->send_rand_a() && ini->answer();
    vexo_os_adapt_reg_intf(INTF_SYSTEM, linux_table);
    vexo_os_system_intf_init();
    ASSERT_TRUE(ok);
    Key16 expected;
    expected.fill(0xAB);
    EXPECT_EQ(ini->rand_b(), expected);
    ASSERT_TRUE(wait_until([] { return count_phase(2) == 1; }));
    EXPECT_EQ(results().back().result, 0);
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST_F(KeyExch, NoSecretReachesTheLog)
{
    vexo_test::LogCapture logs;
    auto ini = connect_initiator();
    ASSERT_TRUE(ini->send_rand_a());
    ASSERT_TRUE(ini->answer());
    ASSERT_TRUE(wait_until([] { return count_phase(2) == 1; }));
    // A refused exchange is run as well, so the lines logged on the failure path are searched too.
    auto wrong = connect_initiator();
    ASSERT_TRUE(wrong->send_rand_a());
    ASSERT_TRUE(wrong->answer(true));
    ASSERT_TRUE(wait_until([] { return count_phase(2) == 2; }));
    const Key16 k = ini->key();
    // The pre-shared key is searched as text and as hex. The last entry, the first 4 bytes of the
    // session key as 8 digits, also finds a shortened print of it.
    const std::vector<std::string> secrets = {kPsk, hex(psk().data(), 16), hex(k.data(), 16),
                                              hex(ini->rand_a().data(), 16), hex(k.data(), 4)};
    // Without any captured line the loops below would pass without checking anything.
    ASSERT_FALSE(logs.lines().empty());
    for (const auto &line : logs.lines()) {
        for (const auto &s : secrets) {
            EXPECT_EQ(line.find(s), std::string::npos) << line;
        }
    }
}

}  // namespace
