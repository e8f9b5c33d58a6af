// The LAN control server against the LAN app stand-in, in the test's own
// network namespace, over the DP engine's test bench: the client table,
// the idle check on the test tick, reassembly over the select loop, the
// send path's faults, listen hooks, every command with its replies before
// and after activation, the pushes and the discovery broadcast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "ak_lan.h"
#include "pairing_encoders.h"
#include "com_protocol.h"
#include "dp_fixture.h"
#include "fake_clock.h"
#include "fake_host_tables.h"
#include "faulty_net.h"
#include "gw_intf.h"
#include "gw_protocol_cfg.h"
#include "lan_client.h"
#include "lan_data_report.h"
#include "lan_dp_report.h"
#include "lan_frame.h"
#include "lan_server.h"
#include "lan_sockets.h"
#include "log_capture.h"
#include "mqc_replay.h"
#include "netcfg_module.h"
#include "sys_timer.h"
#include "uni_time.h"
#include "vexo_settings.h"
#include "wait_until.h"

namespace
{

using lan_client::Bytes;
using lan_client::Client;
using lan_client::GwFrame;
using vexo_test::wait_until;

// SetUp stores this text as the gateway's lckey, so the clients and the server work with the same
// key. The log test also searches the captured lines for it.
constexpr char kLocalKey[] = "0123456789abcdef";
constexpr char kPk[] = "pkLan00000000001";

lan_client::Key local_key()
{
    return lan_client::text_key(kLocalKey);
}

// The key for commands and answers while the gateway is in GW_WSM_REGISTERED, where local_key()
// does not yet apply to the answers.
lan_client::Key key3()
{
    return lan_client::md5_key("ZxCvBnMaSdFgHjKl");
}

std::string text_of(const lan_client::Key &key, const GwFrame &f)
{
    // A successful answer may carry no payload, which gives an empty text without a decryption.
    return f.payload.empty() ? "" : lan_client::json_of(lan_client::decrypt(key, f.payload));
}

// The error texts have no "}": the whole plain text without its padding.
std::string error_of(const lan_client::Key &key, const GwFrame &f)
{
    Bytes p = lan_client::decrypt(key, f.payload);
    // The last byte counts the padding and is believed only when it is possible. A text of exactly
    // 16 characters, such as "parse data error", is followed by a whole block of padding with the
    // count 16, so the bound has to include 16. Any other last byte leaves the text whole.
    if (!p.empty() && p.back() <= 16 && p.back() <= p.size()) {
        p.resize(p.size() - p.back());
    }
    return std::string(p.begin(), p.end());
}

// Starts a server for each test on top of the DP bench and stops it afterwards. Tests talk to it
// through client(), which has only sent a heartbeat, or app(), which has also shown the local key.
// The difference matters for pushes, for the idle check and for who keeps a slot.
class LanServer : public dp_test::DpTest
{
   protected:
    void SetUp() override
    {
        DpTest::SetUp();
        // The structure starts zeroed and the copy leaves out the last byte, so the id always
        // keeps its terminator.
        gw_desc_if_s di{};
        strncpy(di.id, dp_test::kGwId, sizeof(di.id) - 1);
        strcpy(di.lpv, "3.3");
        strcpy(di.pv, "2.2");
        strcpy(di.product_key, kPk);
        gw_cntl_set_desc_if(&di);
        gw_actv_if_s ai{};
        strcpy(ai.lckey, kLocalKey);
        gw_cntl_set_actv_if(&ai);
        com_protocol_set_cfg_reader(vexo_test::gw_read_protocol_cfg);
        gw_nw_status_set_override(2);
        ASSERT_EQ(vexo_settings_set("lan.select_timeout_ms", "100"), 0);
        auto &wired = vexo_test::FakeWired::instance();
        wired.reset();
        vexo_test::WiredState st;
        // The discovery tests expect this address in the "ip" member of the announcement.
        strcpy(st.ip.ip, "10.77.0.1");
        wired.set_state(st);
        wired.install();
        // Identity, key, network state, select wait and address are all set by now, so the first
        // probe already meets the complete configuration.
        ASSERT_EQ(lan_pro_cntl_init(0), 0);
        ready();
        // The same command text in the same second is the same command: each
        // test's commands are its own.
        vexo_test::fake_clock_advance(1000);
    }
    // Waits until the server answers, and its probe connection is gone.
    static void ready()
    {
        // The server's thread may not be listening yet, so each try opens a new connection, which
        // its destructor closes again at the end of the try.
        ASSERT_TRUE(wait_until([] {
            Client c;
            return c.connected() && heartbeat(c);
        }));
        ASSERT_TRUE(wait_until([] { return __get_lpc_socket_num() == 0; }));
    }
    void TearDown() override
    {
        // The exit call does not wait for the server's thread. The bench below it is torn down
        // only after the server no longer counts as running.
        lan_pro_cntl_exit();
        EXPECT_TRUE(wait_until([] { return lan_pro_cntl_is_running() == 0; }));
        // Some tests lower the state to GW_WSM_REGISTERED, and SetUp above does not raise it
        // again.
        gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
        DpTest::TearDown();
    }

    // A completed connect only shows that the kernel took the connection. The answered heartbeat
    // shows that the server has accepted the client and serves it, so a count of clients taken
    // afterwards includes it.
    static std::unique_ptr<Client> client()
    {
        auto c = std::make_unique<Client>();
        EXPECT_TRUE(c->connected());
        EXPECT_TRUE(heartbeat(*c));
        return c;
    }
    // A client that showed the local key, as apps do with a query on
    // connecting.
    static std::unique_ptr<Client> app()
    {
        auto c = client();
        EXPECT_TRUE(prove(*c));
        return c;
    }
    static bool prove(Client &c)
    {
        GwFrame f;
        // The result code is left unchecked on purpose: with no DP value reported yet the query is
        // answered with an error text, and the key counts as shown all the same.
        return c.command(60, 10, local_key(), "{}", &f) && f.type == 10 && f.num == 60;
    }
    // The answer carries number 0, not the 77 that was sent. The next frame must be that answer,
    // so a push still waiting in the stream makes this return false; read pending pushes first.
    // Several tests use this to show that nothing else was sent.
    static bool heartbeat(Client &c)
    {
        GwFrame f;
        if (!c.send(lan_client::app_frame(77, 9, {})) || !c.recv_frame(&f)) {
            return false;
        }
        return f.num == 0 && f.type == 9 && f.ret == 0 && f.payload.empty() && f.crc_ok;
    }
};

TEST_F(LanServer, FourthClientClosedTheOthersKept)
{
    // Three apps that showed the key keep their slots.
    auto a = app();
    auto b = app();
    auto c = app();
    EXPECT_EQ(lan_pro_cntl_get_valid_connect_cnt(), 3);
    Client d;
    // The connect itself succeeds, since the kernel completes it before the server looks at its
    // table. The refusal shows as a close afterwards.
    ASSERT_TRUE(d.connected());
    EXPECT_TRUE(d.closed_by_peer());
    EXPECT_TRUE(heartbeat(*a));
    EXPECT_TRUE(heartbeat(*b));
    EXPECT_TRUE(heartbeat(*c));
}

TEST_F(LanServer, MiddleCloseKeepsTheOtherSlots)
{
    auto a = client();
    auto b = client();
    auto c = client();
    b->close();
    // The new client must not connect before the server has noticed the close, or it would find
    // three slots taken instead of two.
    ASSERT_TRUE(wait_until([] { return __get_lpc_socket_num() == 2; }));
    EXPECT_TRUE(heartbeat(*a));
    EXPECT_TRUE(heartbeat(*c));
    auto d = client();
    EXPECT_EQ(__get_lpc_socket_num(), 3);
}

// Both clients have to show the key, because heartbeats alone do not keep a client that never did.
// At the end the clock has moved 31 s: the idle client has been silent for all of it, the busy one
// for 11 s since its heartbeat at 20 s. The idle limit therefore has to lie between these values.
TEST_F(LanServer, IdleClientClosedOnTheTestTickHeartbeatsKeep)
{
    auto idle = app();
    auto busy = app();
    vexo_test::fake_clock_advance(20000);
    ASSERT_TRUE(heartbeat(*busy));
    vexo_test::fake_clock_advance(11000);
    EXPECT_TRUE(idle->closed_by_peer());
    EXPECT_TRUE(heartbeat(*busy));
    EXPECT_EQ(__get_lpc_socket_num(), 1);
}

TEST_F(LanServer, SilentHalfFrameDoesNotDelayAnother)
{
    auto slow = client();
    auto quick = client();
    const Bytes query = lan_client::app_frame(5, 10, lan_client::encrypt(local_key(), lan_client::text_bytes("{}")));
    // The first 20 bytes stop inside the frame, so the server has to hold them for this client
    // while it answers the other one. The rest must then complete the same frame.
    ASSERT_TRUE(slow->send(Bytes(query.begin(), query.begin() + 20)));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(heartbeat(*quick));
    }
    ASSERT_TRUE(slow->send(Bytes(query.begin() + 20, query.end())));
    GwFrame f;
    ASSERT_TRUE(slow->recv_frame(&f));
    EXPECT_EQ(f.num, 5u);
    EXPECT_EQ(f.type, 10u);
}

TEST_F(LanServer, SplitAndPipelinedFramesEachAnsweredOnce)
{
    auto c = client();
    const Bytes q = lan_client::app_frame(21, 10, lan_client::encrypt(local_key(), lan_client::text_bytes("{}")));
    const Bytes hb = lan_client::app_frame(22, 9, {});
    // Two stray bytes stand before the query, and the heartbeat follows it directly. The server
    // has to skip the first and find the second behind the end of the query.
    Bytes both = Bytes{0xde, 0xad};
    both.insert(both.end(), q.begin(), q.end());
    both.insert(both.end(), hb.begin(), hb.end());
    // A cut at 1 separates the two stray bytes; a cut at 7 leaves the first 5 bytes of the query
    // in the first part. The later cuts move the break further into the stream.
    for (size_t cut : {1u, 7u, 23u, 30u, 50u}) {
        ASSERT_TRUE(c->send(Bytes(both.begin(), both.begin() + static_cast<long>(cut))));
        // Without the pause both parts could arrive in one read, and the reassembly would not be
        // exercised.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(c->send(Bytes(both.begin() + static_cast<long>(cut), both.end())));
        GwFrame f;
        ASSERT_TRUE(c->recv_frame(&f));
        EXPECT_EQ(f.num, 21u);
        ASSERT_TRUE(c->recv_frame(&f));
        EXPECT_EQ(f.type, 9u);
        // Bytes left over from this round would also spoil the next one, which uses the same
        // connection.
        EXPECT_FALSE(c->recv_frame(&f, 200)) << "a frame answered twice";
    }
}

TEST_F(LanServer, SendPathFaults)
{
    // These three calls must come before a client connects: the pushes report OPRT_LAN_NO_CLIENT
    // just because the table is empty.
    EXPECT_EQ(__mlp_gw_tcp_send(1000, 0, 9, 0, nullptr, 0, false), OPRT_LAN_SOCKET_FAULT);
    EXPECT_EQ(lan_data_report_cb(208, 0, "{}", 2), OPRT_LAN_NO_CLIENT);
    rfc_data_s dummy{};
    EXPECT_EQ(lan_dp_sata_report(&dummy, 4), OPRT_LAN_NO_CLIENT);

    // A peer that stops reading fills its window: the send fails or is
    // partial, the client is flagged and closed.
    vexo_test::LogCapture logs;
    // The client has to show the key, or the pushes below would not be sent to it at all. It never
    // reads, so the data piles up in the socket buffers.
    auto stuck = app();
    const std::string big(3000, 'x');
    bool failed = false;
    // The loop ends at the first log line about a short or failed send. Its bound of 5000 pushes
    // of 3000 bytes, about 15 MB, keeps it finite if that line never comes.
    for (int i = 0; i < 5000 && !failed; ++i) {
        lan_data_report_cb(208, 0, big.data(), static_cast<u32>(big.size()));
        failed = logs.count("send_len:") > 0;
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(wait_until([] { return __get_lpc_socket_num() == 0; }));
}

// Counted in the hook and polled by the test from its own thread, hence atomic.
std::atomic<int> g_hook_reads{0};
int g_hook_fd = -1;

// Names the one descriptor that the server is to watch for this hook.
i32 hook_get_fd(i32 fds[2], i32 *count)
{
    fds[0] = g_hook_fd;
    *count = 1;
    return 0;
}

i32 hook_on_read(unw_fd_set_s *set, i32 *handled)
{
    if (vexo_hal_net_fd_isset(g_hook_fd, set)) {
        char buf[64];
        // The datagram has to be taken out of the socket. Left there, the descriptor would stay
        // readable, the hook would run again, and the count would pass the 1 that the test waits
        // for.
        recv(g_hook_fd, buf, sizeof(buf), 0);
        g_hook_reads.fetch_add(1);
        *handled = 1;
    }
    return 0;
}

TEST_F(LanServer, HooksServedNinthRefused)
{
    // The descriptor must be set before the hook is registered, since the running server may ask
    // for it from then on.
    g_hook_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(g_hook_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t alen = sizeof(a);
    // The bind left the port at 0, so the kernel chose one. Reading the address back gives the
    // later sendto its destination.
    getsockname(g_hook_fd, reinterpret_cast<sockaddr *>(&a), &alen);
    const lan_listen_hook_intf_s hook{hook_get_fd, hook_on_read, nullptr};
    ASSERT_EQ(lan_listen_server_rsg(&hook), 0);
    const lan_listen_hook_intf_s empty{};
    // A hook without callbacks is accepted and takes a place too. The real hook and these seven
    // make eight, so the next one is refused with -1, while a null pointer gives -2.
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(lan_listen_server_rsg(&empty), 0);
    }
    EXPECT_EQ(lan_listen_server_rsg(&empty), -1);
    EXPECT_EQ(lan_listen_server_rsg(nullptr), -2);
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(out, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    EXPECT_TRUE(wait_until([] { return g_hook_reads.load() == 1; }));
    auto c = client();  // clients are served beside the hook
    close(out);
}

// ---- commands ------------------------------------------------------------------

struct Reply {
    u32 ret;
    std::string text;
};

// Sends one command and returns its answer decrypted with the same key. The answer must repeat the
// command's number and type. JSON and error texts are cut differently after decryption, so ret
// selects between text_of and error_of.
Reply lan_command(Client &c, u32 type, const std::string &json, const lan_client::Key &key, u32 num = 40)
{
    GwFrame f;
    EXPECT_TRUE(c.command(num, type, key, json, &f));
    // Status pushes may come first.
    while (f.type == 8 && c.recv_frame(&f)) {
    }
    EXPECT_EQ(f.num, num);
    EXPECT_EQ(f.type, type);
    if (f.ret == 0) {
        return {0, text_of(key, f)};
    }
    return {f.ret, error_of(key, f)};
}

// The command with its time, as apps send it (a text that carries a "t"
// already is sent as it is).
std::string timed(const std::string &json)
{
    return json.find("\"t\":") != std::string::npos ? json : lan_client::with_time(json, uni_time_get_posix());
}

// The command is always packed with the local key, while the error text is read with reply_key,
// because before activation the answers come under key3(). The next frame is taken as the answer,
// so no push may be waiting. The text of a successful answer is dropped.
Reply dp_control(Client &c, u32 type, const std::string &json, u32 seq, const lan_client::Key &reply_key = local_key())
{
    GwFrame f;
    EXPECT_TRUE(c.send(lan_client::app_frame(seq, type, lan_client::pack_v33(local_key(), seq, 2, timed(json)))));
    EXPECT_TRUE(c.recv_frame(&f));
    return {f.ret, f.ret == 0 ? "" : error_of(reply_key, f)};
}

TEST_F(LanServer, DpControlReachesTheHostFromTheLan)
{
    auto c = client();
    const Reply ok = dp_control(*c, 13, R"({"devId":"gw00000000000001","dps":{"1":true}})", 100);
    EXPECT_EQ(ok.ret, 0u);
    // The answer can arrive before the host has seen the command, so the list is polled, under the
    // mutex that guards it.
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> l(dp_test::seen().mu);
        return !dp_test::seen().cmds.empty();
    }));
    {
        std::lock_guard<std::mutex> l(dp_test::seen().mu);
        EXPECT_EQ(dp_test::seen().cmds[0].src, DP_CMD_LAN);
    }
    // The text decrypts and parses, but it has no "dps" member, so it gets as far as the command's
    // own check.
    EXPECT_EQ(dp_control(*c, 7, R"({"devId":"x"})", 101).text, "data format error");
    // A decrypted text that is not one JSON object fails in the payload
    // codec, before the command's own checks.
    EXPECT_EQ(dp_control(*c, 7, "not json }", 102).text, "parse data error");
    GwFrame f;
    ASSERT_TRUE(c->send(lan_client::app_frame(9, 7, Bytes(20, 1))));
    ASSERT_TRUE(c->recv_frame(&f));
    EXPECT_EQ(error_of(local_key(), f), "parse data error");
}

TEST_F(LanServer, DpControlReplayRefusedWhileTheCheckIsOn)
{
    ASSERT_EQ(mqc_replay_init(), 0);
    mqc_set_time_check(1);
    auto c = client();
    // The time is fixed in the text, so timed() leaves it alone and repeated sends encrypt the
    // very same text. With a fresh time, a repeat in a later second would count as a new command.
    const std::string json =
        R"({"devId":"gw00000000000001","dps":{"1":true},"t":)" + std::to_string(uni_time_get_posix()) + "}";
    EXPECT_EQ(dp_control(*c, 13, json, 500).ret, 0u);
    EXPECT_EQ(dp_control(*c, 13, json, 500).text, "parse data error");
    // The clear sequence is no part of the cipher text: the same command
    // under a higher one is the same command.
    EXPECT_EQ(dp_control(*c, 13, json, 501).text, "parse data error");
    // Another value makes another text, so this one runs even though it follows refused commands.
    EXPECT_EQ(dp_control(*c, 13, R"({"devId":"gw00000000000001","dps":{"1":false}})", 502).ret, 0u);
    // Switches the check back off for the tests that follow.
    mqc_set_time_check(0);
}

TEST_F(LanServer, TokensPasswordsAndKeysNeverLogged)
{
    // Capturing starts before the client connects, so the lines of the connection are searched as
    // well.
    vexo_test::LogCapture logs;
    auto c = client();
    const auto k = local_key();
    lan_command(*c, 12, R"({"token":"AYMarkTok1234"})", k);
    lan_command(*c, 15, R"({"ssid":"home","passwd":"MarkPassWd99"})", k);
    lan_command(*c, 12, R"({"token":"AYMarkTok1234")", k);  // no "}" after decryption
    gw_cntl_set_wsm_stat(GW_WSM_REGISTERED);
    lan_command(*c, 12, R"({"token":"AYMarkTok5678"})", key3());
    // The searches use the common middle of the marks: "MarkTok" finds both the token sent before
    // the state change and the one sent after it.
    for (const std::string &line : logs.lines()) {
        EXPECT_EQ(line.find("MarkTok"), std::string::npos) << line;
        EXPECT_EQ(line.find("MarkPassWd"), std::string::npos) << line;
        EXPECT_EQ(line.find(kLocalKey), std::string::npos) << line;
        EXPECT_EQ(line.find("ZxCvBnMaSdFgHjKl"), std::string::npos) << line;
    }
}

TEST_F(LanServer, CommandsAndTheirFixedTexts)
{
    auto c = client();
    const auto k = local_key();
    // Nothing has been reported yet, so there is no DP value to return. After the report below,
    // the same kind of query succeeds.
    EXPECT_EQ(lan_command(*c, 10, "{}", k).text, "json obj data unvalid");
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true,"2":35})", 1), 0);
    // The report is asynchronous; the query that follows needs its values in place. It can also
    // cause a status push to this client, which lan_command skips.
    flush();
    const Reply q = lan_command(*c, 16, "{}", k);
    EXPECT_EQ(q.ret, 0u);
    EXPECT_NE(q.text.find(R"("dps":{)"), std::string::npos) << q.text;
    EXPECT_EQ(lan_command(*c, 10, R"({"cid":"nobody"})", k).text, "devid not found");
    EXPECT_EQ(lan_command(*c, 17, R"({"gid":"g1","sid":"s1"})", k).ret, 0u);
    EXPECT_EQ(lan_command(*c, 17, R"({"gid":"g1"})", k).text, "data format error");
    EXPECT_EQ(lan_command(*c, 19, R"({"sceneId":"r1"})", k).ret, 0u);
    EXPECT_EQ(lan_command(*c, 19, R"({"other":1})", k).text, "data format error");
    EXPECT_EQ(lan_command(*c, 14, R"({"type":1,"time":0})", k).ret, 0u);
    EXPECT_EQ(lan_command(*c, 14, R"({"type":1})", k).text, "data format error");
    EXPECT_EQ(lan_command(*c, 12, R"({"tok":"x"})", k).text, "data format error");
    // A query that cannot be decrypted.
    GwFrame f;
    // An empty payload leaves nothing to decrypt, so the query fails before its content is looked
    // at.
    ASSERT_TRUE(c->send(lan_client::app_frame(3, 10, {})));
    ASSERT_TRUE(c->recv_frame(&f));
    EXPECT_EQ(f.ret, 1u);
    EXPECT_EQ(error_of(k, f), "parse data error");
    // An unknown type is not answered.
    ASSERT_TRUE(c->send(lan_client::app_frame(4, 11, lan_client::encrypt(k, lan_client::text_bytes("{}")))));
    // heartbeat() accepts nothing but a heartbeat answer as the next frame, so an answer to type
    // 11 would make it fail.
    EXPECT_TRUE(heartbeat(*c));
}

// Permit join's "time" reaches the host only when it is a u32 in seconds.
struct PermitRow {
    const char *name;
    const char *time;  // the JSON value
    long long seconds;  // what the host is given; -1: refused as a format error
};

// GoogleTest finds this by the type of its argument and prints the row's name; otherwise it would
// print the raw bytes of the row, pointers included.
void PrintTo(const PermitRow &row, std::ostream *os)
{
    *os << row.name;
}

// A value of -1 means that the host was not called. The type is wider than u32 so that the largest
// time, 4294967295, cannot be mistaken for it.
std::atomic<long long> g_join_seconds{-1};
std::atomic<int> g_join_permit{-1};

// Records what the host is given. The test reads the values right after the answer without
// waiting, so the call has to come before the answer is sent.
i32 on_permit_join(u8, bool permit, u32 timeout_s)
{
    g_join_seconds = timeout_s;
    g_join_permit = permit ? 1 : 0;
    return 1;
}

class PermitJoinTime : public LanServer, public ::testing::WithParamInterface<PermitRow>
{
   protected:
    void SetUp() override
    {
        LanServer::SetUp();
        gw_cntl_copy_gw_cbs(&saved_);
        // Starting from a copy keeps the bench's other callbacks; only the permit join callback is
        // exchanged.
        gw_cbs_intf_s cbs = saved_;
        cbs.gw_permit_join_cb = on_permit_join;
        gw_register_gw_cbs(&cbs);
        // The records are global and would otherwise still hold the values of the previous row.
        g_join_seconds = -1;
        g_join_permit = -1;
    }
    void TearDown() override
    {
        // The saved callbacks go back before the base class takes the bench down.
        gw_register_gw_cbs(&saved_);
        LanServer::TearDown();
    }
    gw_cbs_intf_s saved_{};
};

TEST_P(PermitJoinTime, RangeCheckedBeforeTheHost)
{
    const PermitRow &row = GetParam();
    auto c = client();
    // The value is inserted as raw JSON, so a row can hold a number in any notation or, with its
    // quotes, a string.
    const Reply r = lan_command(*c, 14, std::string(R"({"type":1,"time":)") + row.time + "}", local_key());
    if (row.seconds < 0) {
        EXPECT_EQ(r.text, "data format error");
        EXPECT_EQ(g_join_seconds.load(), -1) << "the host was called";
    } else {
        EXPECT_EQ(r.ret, 0u) << r.text;
        EXPECT_EQ(g_join_seconds.load(), row.seconds);
        // A time of 0 closes the network: the host gets permit false although the command says
        // type 1.
        EXPECT_EQ(g_join_permit.load(), row.seconds != 0 ? 1 : 0);
    }
    EXPECT_TRUE(heartbeat(*c));
}

// The rows stand on both sides of the u32 range. 4294967295 is passed on unchanged, while
// 4294967296 is refused; cut to 32 bits it would become 0 and mean closing. 90.7 loses its
// fraction and arrives as 90. The lambda turns the row names into the names of the tests.
INSTANTIATE_TEST_SUITE_P(
    Rows, PermitJoinTime,
    ::testing::Values(PermitRow{"zero_closes", "0", 0}, PermitRow{"three_minutes", "180", 180},
                      PermitRow{"fraction_cut", "90.7", 90}, PermitRow{"largest", "4294967295", 4294967295LL},
                      PermitRow{"minus_one", "-1", -1}, PermitRow{"far_below", "-1e12", -1},
                      PermitRow{"one_past_u32", "4294967296", -1}, PermitRow{"huge", "1e300", -1},
                      PermitRow{"text", R"("60")", -1}),
    [](const ::testing::TestParamInfo<PermitRow> &i) { return std::string(i.param.name); });

TEST_F(LanServer, BeforeActivationOnlyHeartbeatTokenAndQuery)
{
    gw_cntl_set_wsm_stat(GW_WSM_REGISTERED);
    auto c = client();
    const auto k = key3();
    // The command is packed with the local key, as after activation, but the refusal has to be
    // readable with the key for this state.
    EXPECT_EQ(dp_control(*c, 13, R"({"dps":{"1":true}})", 200, k).text, "parse data error");
    EXPECT_EQ(dp_control(*c, 7, R"({"dps":{"1":true}})", 201, k).text, "parse data error");
    // The one text holds the members of all five commands, so a refusal comes from the state of
    // the gateway and not from a missing member.
    for (u32 type : {14u, 15u, 17u, 18u, 19u}) {
        EXPECT_EQ(lan_command(*c, type, R"({"type":1,"time":5,"ssid":"s","gid":"g","sid":"s","dpId":[1],"sceneId":"r"})", k)
                      .text,
                  "inner process failed")
            << type;
    }
    // The query is served, under the pre-activation key.
    EXPECT_EQ(lan_command(*c, 10, "{}", k).text, "json obj data unvalid");
    // No type-8 push before activation.
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":false})", 1), 0);
    flush();
    // A push would be the next frame in the stream and make this heartbeat fail.
    EXPECT_TRUE(heartbeat(*c));
    {
        std::lock_guard<std::mutex> l(dp_test::seen().mu);
        EXPECT_TRUE(dp_test::seen().cmds.empty());
    }
}

TEST_F(LanServer, StatusPushToEveryClient)
{
    auto a = app();
    auto b = app();
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":35})", 1), 0);
    for (Client *c : {a.get(), b.get()}) {
        GwFrame f;
        ASSERT_TRUE(c->recv_frame(&f));
        EXPECT_EQ(f.type, 8u);
        // A push answers no request and carries number 0.
        EXPECT_EQ(f.num, 0u);
        const std::string json = lan_client::unpack_v33(local_key(), f.payload);
        EXPECT_NE(json.find(R"("dps":{"2":35})"), std::string::npos) << json;
        EXPECT_NE(json.find(R"("t":)"), std::string::npos) << json;
    }
    // The second argument appears as the ret of the frame. The payload is read with text_of,
    // because it is plain cipher text without the wrapping that unpack_v33 takes off the status
    // push.
    EXPECT_EQ(lan_data_report_cb(208, 1, "{\"g\":1}", 7), 0);
    GwFrame f;
    ASSERT_TRUE(a->recv_frame(&f));
    EXPECT_EQ(f.type, 208u);
    EXPECT_EQ(f.ret, 1u);
    EXPECT_EQ(text_of(local_key(), f), "{\"g\":1}");
    // Takes the 208 push out of this client's stream, so that the next frame read from it is the
    // status push sent after the fault.
    ASSERT_TRUE(b->recv_frame(&f));

    // The send to the first client fails: the second still gets the push.
    vexo_test::FaultyNet::install();
    vexo_test::FaultyNet::reset();
    // One send fails with EPIPE. It is the one to the first client, so the push must go on through
    // the table after an error.
    vexo_test::FaultyNet::refuse(vexo_test::NetOp::Send, EPIPE, -1, 1);
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":36})", 1), 0);
    ASSERT_TRUE(b->recv_frame(&f));
    EXPECT_EQ(f.type, 8u);
    EXPECT_EQ(vexo_test::FaultyNet::refused(vexo_test::NetOp::Send), 1);
    vexo_test::FaultyNet::uninstall();
    EXPECT_TRUE(a->closed_by_peer()) << "the failed client is closed at the next cycle";
}

// ---- discovery ---------------------------------------------------------------------

class Listener
{
   public:
    explicit Listener(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    }
    ~Listener() { close(fd_); }
    // Returns false when nothing arrives in time, and for an empty datagram too. Tests that expect
    // silence pass a short timeout so that they need not wait the full 3 s.
    bool recv(Bytes *out, int timeout_ms = 3000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return false;
        }
        uint8_t buf[2048];
        // The global function has to be named with "::", because inside the class recv means the
        // method.
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        out->assign(buf, buf + (n > 0 ? n : 0));
        return n > 0;
    }

   private:
    int fd_;
};

// Returns the JSON of the next announcement, or an empty text if none arrives. The frame must fill
// its datagram exactly. It is encrypted with a fixed key and not with the local key, so it can be
// read without knowing the device.
std::string announcement(Listener &l)
{
    Bytes d;
    if (!l.recv(&d)) {
        return "";
    }
    GwFrame f;
    EXPECT_EQ(lan_client::parse_gw_frame(d.data(), d.size(), &f), d.size());
    EXPECT_EQ(f.type, 19u);
    return lan_client::json_of(lan_client::decrypt(lan_client::md5_key("pQwRtYuLkJhGfDsA"), f.payload));
}

// A client counts for pushes from the frame that showed the key, before
// that frame is answered: a push the app triggers on the answer reaches it.
TEST_F(LanServer, APushRightAfterTheFirstAnswerReachesTheApp)
{
    // Whether the push or the marking of the client comes first is a matter of timing, so one
    // round proves little.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto a = app();
        ASSERT_EQ(lan_data_report_cb(208, 0, "{}", 2), 0);
        GwFrame f;
        ASSERT_TRUE(a->recv_frame(&f));
        EXPECT_EQ(f.type, 208u);
        a.reset();
        // The slot must be free again before the next round; otherwise the closed connection could
        // still be counted as a client.
        ASSERT_TRUE(wait_until([] { return __get_lpc_socket_num() == 0; }));
    }
}

TEST_F(LanServer, DiscoveryMembersInOrder)
{
    Listener l(6667);
    // The members every announcement here starts with. The texts are compared whole, so both the
    // order and the absence of other members are checked.
    const std::string base = std::string(R"({"ip":"10.77.0.1","gwId":")") + dp_test::kGwId +
                             R"(","active":2,"ablilty":0,"encrypt":true,"productKey":")" + kPk +
                             R"(","version":"3.3")";
    vexo::lan::udp_dev_discovery();
    EXPECT_EQ(announcement(l), base + R"(,"token":true})");
    // With a capability set, "lan_cap" and "lan_seq" appear together, just before "token". The
    // value 65536 further down, one past 16 bits, removes both again, although the sequence is
    // still 5.
    lan_linkage_set_cap(1000);
    lan_linkage_set_seqno(5);
    vexo::lan::udp_dev_discovery();
    EXPECT_EQ(announcement(l), base + R"(,"lan_cap":1000,"lan_seq":5,"token":true})");
    lan_linkage_set_cap(65536);
    vexo::lan::udp_dev_discovery();
    EXPECT_EQ(announcement(l), base + R"(,"token":true})");
    gw_nw_status_set_override(0);
    vexo::lan::udp_dev_discovery();
    Bytes d;
    EXPECT_FALSE(l.recv(&d, 300)) << "offline: silence";
    gw_nw_status_set_override(2);
    vexo::lan::discovery_tick();
    EXPECT_NE(announcement(l), "");
    ASSERT_EQ(lan_pro_cntl_disable(), 0);
    vexo::lan::discovery_tick();
    EXPECT_FALSE(l.recv(&d, 300)) << "switched off on an activated gateway: silence";
    // The old server has to be gone before it is enabled again, and ready() then makes sure that
    // the new one answers.
    ASSERT_TRUE(wait_until([] { return lan_pro_cntl_is_running() == 0; }));
    ASSERT_EQ(lan_pro_cntl_enable(), 0);
    ready();
    // The members take well over 64 bytes, so the text does not fit and the call reports -1.
    char small[64];
    EXPECT_EQ(vexo::lan::announcement_text(small, sizeof(small), "10.77.0.1"), -1);

    // A product key that fills its field without an end is cut at the field.
    gw_desc_if_s di{};
    gw_cntl_copy_desc_if(&di);
    memset(di.product_key, 'P', sizeof(di.product_key));
    // A marker that must not turn up in the announcement if reading the product key runs on past
    // its field.
    strcpy(di.firmware_key, "FWKEY");
    gw_cntl_set_desc_if(&di);
    vexo::lan::udp_dev_discovery();
    const std::string text = announcement(l);
    EXPECT_NE(text.find("\"productKey\":\"" + std::string(sizeof(di.product_key), 'P') + "\","), std::string::npos)
        << text;
    EXPECT_EQ(text.find("FWKEY"), std::string::npos) << text;
}

TEST_F(LanServer, DescriptorsBeyondTheFdSetAreClosedWithALogLine)
{
    vexo_test::LogCapture logs;
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlimit before = rl;
    // The soft limit is raised to at least 2048 if it is lower, and the hard limit only if it
    // would lie below the soft one. Without this, dup() could fail before it reaches 1030.
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 2048);
    rl.rlim_max = std::max<rlim_t>(rl.rlim_max, rl.rlim_cur);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    std::vector<int> fillers;
    for (;;) {
        // dup() returns the lowest free number, so repeating it fills the gaps from below.
        const int fd = dup(2);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= 1030) {
            break;
        }
    }
    // Every descriptor below 1030 is taken: the server accepts above 1023.
    Client high;
    // The client lives in the same process, so its own socket gets a high number as well. Its
    // connect must still work for the server to have something to refuse.
    ASSERT_TRUE(high.connected());
    EXPECT_TRUE(high.closed_by_peer());
    EXPECT_TRUE(logs.wait_for("beyond the fd set"));
    high.close();
    for (int fd : fillers) {
        close(fd);
    }
    // The limit belongs to the whole process, so it is put back for the later tests.
    setrlimit(RLIMIT_NOFILE, &before);
    auto c = client();  // the server goes on
}

TEST_F(LanServer, DiscoveryOpensANewSocketAfterAFailedSend)
{
    Listener l(6667);
    // The first announcement makes sure that a working socket is open before the fault is set.
    vexo::lan::udp_dev_discovery();
    ASSERT_NE(announcement(l), "");
    vexo_test::FaultyNet::install();
    vexo_test::FaultyNet::reset();
    vexo_test::FaultyNet::refuse(vexo_test::NetOp::Send, ENETUNREACH, -1, 1);
    vexo::lan::udp_dev_discovery();
    EXPECT_EQ(vexo_test::FaultyNet::refused(vexo_test::NetOp::Send), 1);
    Bytes d;
    EXPECT_FALSE(l.recv(&d, 300));
    // The count is taken after the failed send. The next announcement has to raise it by exactly
    // one, which shows that the failed socket was not used again.
    const int sockets = vexo_test::FaultyNet::calls(vexo_test::NetOp::Socket);
    vexo::lan::udp_dev_discovery();
    EXPECT_NE(announcement(l), "");
    EXPECT_EQ(vexo_test::FaultyNet::calls(vexo_test::NetOp::Socket), sockets + 1);
    vexo_test::FaultyNet::uninstall();
}

TEST_F(LanServer, WechatModeNoticesWhileLinkedThenTheDiscoveryPacket)
{
    // SetUp has started the server in normal mode. It must have stopped before it can be started
    // in the WeChat mode, with the Wi-Fi state and the identifiers set in between.
    lan_pro_cntl_exit();
    ASSERT_TRUE(wait_until([] { return lan_pro_cntl_is_running() == 0; }));
    auto &wifi = vexo_test::FakeWifi::instance();
    wifi.reset();
    vexo_test::WifiState ws;
    ws.mode = WWM_STATION;
    ws.station = WSS_CONNECTING;
    wifi.set_state(ws);
    wifi.install();
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    gw_wsm_s wsm{};
    wsm.nc_tp = GW_NC_TP_WECHAT;
    wsm.stat = GW_WSM_ACTIVATED;
    gw_cntl_set_wsm(&wsm);
    gw_actv_if_s ai{};
    strcpy(ai.lckey, kLocalKey);
    strcpy(ai.wx_app_id, "wx123");
    strcpy(ai.wx_uuid, "0123456789");
    gw_cntl_set_actv_if(&ai);
    // Sets the byte that the notices have to carry.
    vexo_test::airkiss_pairing_with_random(0x33);
    ASSERT_EQ(lan_pro_cntl_init(1), 0);
    {
        Listener notices(10000);
        Bytes d;
        vexo::lan::discovery_tick();
        EXPECT_FALSE(notices.recv(&d, 300)) << "nothing while the station is not linked";
        ws.station = WSS_GOT_IP;
        wifi.set_state(ws);
        vexo::lan::discovery_tick();
        // One tick sends ten notices, each a datagram of a single byte.
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(notices.recv(&d));
            EXPECT_EQ(d, Bytes{0x33});
        }
    }
    // Another device's discovery packet is no activation; the phone's is.
    ASSERT_TRUE(wait_until([] {
        const u8 other[16] = {0xFD, 0x01, 0xFE, 0xFC, 0, 0x10, 0, 1, 0, 0, 0, 16, 0, 0, 0x10, 0x02};
        const u8 act[16] = {0xFD, 0x01, 0xFE, 0xFC, 0, 0x10, 0, 1, 0, 0, 0, 16, 0, 0, 0, 1};
        // The two packets differ only in their last two bytes. The server may not have its port
        // open yet, so the packets are sent again until the activation is seen, with up to 200 ms
        // for each try.
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(12476);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, other, sizeof(other), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        EXPECT_EQ(get_ak_active_status(), 0);
        sendto(fd, act, sizeof(act), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        close(fd);
        return wait_until([] { return get_ak_active_status() == 1; }, 200);
    }));
    // Opened only after the activation, because a second socket on the same port could take the
    // packets meant for the server.
    Listener disc(12476);
    vexo::lan::discovery_tick();
    Bytes d;
    ASSERT_TRUE(disc.recv(&d));
    // A header of 16 bytes and 61 bytes of JSON.
    ASSERT_EQ(d.size(), 16u + 61u);
    EXPECT_EQ(std::string(d.begin() + 16, d.end()), R"({"deviceInfo":{"deviceType":"wx123","deviceId":"0123456789"}})");
    wifi.uninstall();
}

TEST_F(LanServer, StartAndExitRepeatedly)
{
    // Each round leaves a client connected when the server is told to stop, so its thread has to
    // close that client as well. A start right after the stop must find the port usable again.
    for (int i = 0; i < 200; ++i) {
        auto c = client();
        ASSERT_EQ(lan_pro_cntl_exit(), 0);
        ASSERT_TRUE(wait_until([] { return lan_pro_cntl_is_running() == 0; }));
        EXPECT_TRUE(c->closed_by_peer());
        ASSERT_EQ(lan_pro_cntl_init(0), 0);
        ready();
    }
    EXPECT_EQ(lan_pro_cntl_disable(), 0);
    EXPECT_TRUE(wait_until([] { return lan_pro_cntl_is_running() == 0; }));
    // Switched off on an activated gateway: nothing starts.
    EXPECT_EQ(lan_pro_cntl_init(0), 0);
    EXPECT_EQ(lan_pro_cntl_is_running(), 0);
    // Enabling starts the server by itself, without another init call.
    EXPECT_EQ(lan_pro_cntl_enable(), 0);
    EXPECT_EQ(lan_pro_cntl_is_running(), 1);
}

// The start's last step (the discovery timer) fails while the server thread
// already serves, with a client connected: the start returns the failure,
// the thread ends and releases the state with its timer, and a later start
// works.
std::unique_ptr<Client> g_early_client;
// Takes the place of the call that starts the discovery timer. It returns only after a client is
// connected, so the failure always meets a thread that is already running. The test expects the
// same -77 back from lan_pro_cntl_init.
i32 timer_start_failing_once_served(timer_id, u32, u32)
{
    // The thread is in its loop once its port takes a connection.
    EXPECT_TRUE(wait_until([] {
        g_early_client = std::make_unique<Client>();
        return g_early_client->connected();
    }));
    return -77;
}

TEST_F(LanServer, StartFailingAfterItsThreadExistsUnwinds)
{
    // The server's thread deletes its discovery timer after it stops
    // counting as running: the count without it is the one to come back to.
    const i32 timers = sys_get_timer_num() - 1;
    ASSERT_EQ(lan_pro_cntl_exit(), 0);
    ASSERT_TRUE(wait_until([] { return lan_pro_cntl_is_running() == 0; }));
    // The old timer goes away after the server stops counting as running. Without this wait it
    // could still be counted and blur the comparison after the failed start.
    ASSERT_TRUE(wait_until([&] { return sys_get_timer_num() == timers; }));
    vexo::lan::set_timer_start(timer_start_failing_once_served);
    EXPECT_EQ(lan_pro_cntl_init(0), -77);
    // Put back right after the failed start, so that the start at the end of the test gets its
    // timer.
    vexo::lan::set_timer_start(nullptr);
    ASSERT_NE(g_early_client, nullptr);
    EXPECT_TRUE(g_early_client->closed_by_peer());
    g_early_client.reset();
    EXPECT_TRUE(wait_until([] { return lan_pro_cntl_is_running() == 0; }));
    EXPECT_TRUE(wait_until([&] { return sys_get_timer_num() == timers; })) << "the discovery timer is left";
    // A refused connect shows that the listening socket is closed too.
    EXPECT_TRUE(wait_until([] {
        Client p;
        return !p.connected();
    }));
    ASSERT_EQ(lan_pro_cntl_init(0), 0);
    ready();
    auto c = client();
}

TEST_F(LanServer, DisconnectAllClosesClientsAndServer)
{
    auto c = client();
    EXPECT_EQ(lan_disconnect_all_sockets(), 0);
    EXPECT_TRUE(c->closed_by_peer());
    // The listening socket has to go as well as the clients, so a new connect must fail.
    EXPECT_TRUE(wait_until([] {
        Client p;
        return !p.connected();
    }));
}

// ---- a host on the LAN without the key ----------------------------------------------

// An attacker beside an app: the attacker is written from the wire format
// (the LAN app stand-in), never holds the local key, and the app's own
// traffic is served throughout.
class LanKeyless : public LanServer
{
   protected:
    // The next frame that is not a status push.
    static GwFrame reply(Client &c)
    {
        GwFrame f;
        EXPECT_TRUE(c.recv_frame(&f));
        while (f.type == 8 && c.recv_frame(&f)) {
        }
        return f;
    }
    // Sends a payload as it is and returns either the error text or "accepted", so a caller can
    // compare one string for both outcomes. The sender need not know the key; the test uses it
    // here to read the answer.
    static std::string refusal(Client &c, u32 num, u32 type, const Bytes &payload)
    {
        EXPECT_TRUE(c.send(lan_client::app_frame(num, type, payload)));
        const GwFrame f = reply(c);
        EXPECT_EQ(f.num, num);
        return f.ret == 0 ? "accepted" : error_of(local_key(), f);
    }
    // The number of commands the host has received in this test. Comparing it before and after
    // shows whether a refused command ran anyway.
    static size_t host_commands()
    {
        std::lock_guard<std::mutex> l(dp_test::seen().mu);
        return dp_test::seen().cmds.size();
    }
    // The app's discovery, heartbeat, query, command and push.
    void app_served(Client &app)
    {
        // The value grows with each call, so each command has a new text and is not taken for a
        // repeat within the same second.
        static int value = 10;
        ++value;
        Listener l(6667);
        vexo::lan::udp_dev_discovery();
        EXPECT_NE(announcement(l), "");
        EXPECT_TRUE(heartbeat(app));
        EXPECT_TRUE(prove(app));
        const size_t before = host_commands();
        EXPECT_EQ(dp_control(app, 13, R"({"devId":"gw00000000000001","dps":{"2":)" + std::to_string(value) + "}}",
                             static_cast<u32>(value))
                      .ret,
                  0u);
        // Waits for exactly one more command, since the host receives it on another thread.
        EXPECT_TRUE(wait_until([&] { return host_commands() == before + 1; }));
        // The reported value is 50 above the one commanded, for example 61 after 11, so the push
        // can be told from the command.
        ASSERT_EQ(sf_obj_dp_report_async(nullptr, (R"({"2":)" + std::to_string(value + 50) + "}").c_str(), 1), 0);
        GwFrame f;
        ASSERT_TRUE(app.recv_frame(&f));
        EXPECT_EQ(f.type, 8u);
        EXPECT_NE(lan_client::unpack_v33(local_key(), f.payload).find(std::to_string(value + 50)), std::string::npos);
    }
};

// Changes two bytes in the clear part in front of the cipher text, which itself stays as it was.
// The payload is taken by value, so the caller's copy is unchanged; it must have at least 15
// bytes.
Bytes rewritten_header(Bytes payload)
{
    payload[10] = static_cast<u8>(payload[10] + 7);  // sequence
    payload[14] = 9;                                  // source
    return payload;
}

TEST_F(LanKeyless, NoPushWithoutTheKeyAndAPushSentBackNeverRuns)
{
    auto attacker = client();
    // The variable hides the method of the same name, hence the "this->".
    auto app = this->app();
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 1), 0);
    GwFrame push;
    ASSERT_TRUE(app->recv_frame(&push));
    ASSERT_EQ(push.type, 8u);
    GwFrame f;
    EXPECT_FALSE(attacker->recv_frame(&f, 300)) << "a status push reached a client without the key";
    ASSERT_EQ(lan_data_report_cb(208, 0, "{\"g\":1}", 7), 0);
    ASSERT_TRUE(app->recv_frame(&f));
    EXPECT_EQ(f.type, 208u);
    EXPECT_FALSE(attacker->recv_frame(&f, 300)) << "a frame push reached a client without the key";

    const size_t before = host_commands();
    const struct {
        const char *name;
        u32 type;
        Bytes payload;
    } rows[] = {
        {"as type 7", 7, push.payload},
        {"as type 13", 13, push.payload},
        {"with its sequence and source rewritten", 13, rewritten_header(push.payload)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(refusal(*attacker, 70, row.type, row.payload), "parse data error");
    }
    // Commands still on their way through the engine have to arrive before they are counted.
    flush();
    EXPECT_EQ(host_commands(), before) << "a status push ran as a command";
    app_served(*app);
}

TEST_F(LanKeyless, CapturedCommandRunsOnce)
{
    auto attacker = client();
    auto app = this->app();
    // Packed once and kept, so that the rows below send the same bytes again and not a newly
    // encrypted text.
    const Bytes cmd =
        lan_client::pack_v33(local_key(), 80, 2, timed(R"({"devId":"gw00000000000001","dps":{"1":true}})"));
    ASSERT_TRUE(app->send(lan_client::app_frame(80, 13, cmd)));
    EXPECT_EQ(reply(*app).ret, 0u);
    const size_t ran = 1;
    EXPECT_TRUE(wait_until([&] { return host_commands() == ran; }));
    const struct {
        const char *name;
        Client *from;
        u32 type;
        Bytes payload;
    } rows[] = {
        {"the attacker replays it", attacker.get(), 13, cmd},
        {"the attacker replays it as type 7", attacker.get(), 7, cmd},
        {"under another sequence and source", attacker.get(), 13, rewritten_header(cmd)},
        {"the app sends it again within the second", app.get(), 13, cmd},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The frame number 81 is not the 80 of the first send, so the refusal cannot depend on a
        // repeated frame number.
        EXPECT_EQ(refusal(*row.from, 81, row.type, row.payload), "parse data error");
    }
    // A command without its time may be valid at any time: refused.
    EXPECT_EQ(refusal(*app, 82, 13, lan_client::pack_v33(local_key(), 82, 2, R"({"dps":{"1":false}})")),
              "parse data error");
    // Once the clock was set from the cloud, a time outside the window is
    // refused.
    const u32 now = uni_time_get_posix();
    // The time itself stays the same; what changes is its source. After this, a command 600 s old
    // is refused and one 60 s old is accepted.
    ASSERT_EQ(uni_time_set_posix(now, TIME_SOURCE_CLOUD), 0);
    EXPECT_EQ(refusal(*app, 83, 13,
                      lan_client::pack_v33(local_key(), 83, 2,
                                           lan_client::with_time(R"({"dps":{"1":false}})", now - 600))),
              "parse data error");
    EXPECT_EQ(refusal(*app, 84, 13,
                      lan_client::pack_v33(local_key(), 84, 2,
                                           lan_client::with_time(R"({"dps":{"1":false}})", now - 60))),
              "accepted");
    flush();
    // Of everything sent after the first command, just the one stamped 60 s back has run.
    EXPECT_EQ(host_commands(), ran + 1);
    app_served(*app);
}

TEST_F(LanKeyless, KeylessConnectionsGiveTheirSlotsToApps)
{
    auto k1 = client();
    auto k2 = client();
    auto k3 = client();
    // The table is full of connections that only heartbeat: an app still
    // gets a slot, the oldest of them gives its slot up.
    auto app = this->app();
    EXPECT_TRUE(k1->closed_by_peer());
    EXPECT_TRUE(heartbeat(*k2));
    EXPECT_TRUE(heartbeat(*k3));
    app_served(*app);
    // Heartbeats without the key do not keep a slot past the idle time.
    vexo_test::fake_clock_advance(20000);
    // By the end the clock has moved 31 s. k2 and the app both sent a heartbeat 11 s before that,
    // yet k2 is closed, because its heartbeats do not count without the key.
    ASSERT_TRUE(heartbeat(*k2));
    ASSERT_TRUE(heartbeat(*app));
    vexo_test::fake_clock_advance(11000);
    EXPECT_TRUE(k2->closed_by_peer());
    EXPECT_TRUE(k3->closed_by_peer());
    EXPECT_TRUE(heartbeat(*app));
    // Three apps that showed the key: a fourth connection is closed at once.
    auto b = this->app();
    auto c = this->app();
    Client d;
    ASSERT_TRUE(d.connected());
    EXPECT_TRUE(d.closed_by_peer());
    app_served(*app);
}

// ---- WeChat mode -----------------------------------------------------------------------

TEST(LanWechat, DiscoveryPacketAndActivationCheck)
{
    // These are the values of the WeChat mode test above. The packet is built once and kept, so
    // either test may be the first to build it.
    ASSERT_EQ(ak_lan_disc_init("wx123", "0123456789"), 0);
    u16 len = 0;
    const u8 *p = ak_lan_disc_packet(&len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 16 + 61);
    // Bytes 10 and 11 hold the total length with the high byte first: 16 + 61 = 77, which is 0x4D.
    EXPECT_EQ(p[10], 0x00);
    EXPECT_EQ(p[11], 0x4D);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p) + 16, len - 16),
              R"({"deviceInfo":{"deviceType":"wx123","deviceId":"0123456789"}})");
    EXPECT_EQ(ak_lan_disc_init("other", "x"), 0);
    EXPECT_EQ(ak_lan_disc_packet(&len), p);  // built once

    // The last byte is 2 here and 1 in the test above; both count as an activation.
    const u8 act[16] = {0xFD, 0x01, 0xFE, 0xFC, 0, 0x10, 0, 1, 0, 0, 0, 16, 0, 0, 0, 2};
    EXPECT_TRUE(ak_is_activation(act, 16));
    u8 disc[16];
    memcpy(disc, act, 16);
    // This one byte turns the activation into a discovery packet, which must not count.
    disc[14] = 0x10;
    EXPECT_FALSE(ak_is_activation(disc, 16));
    // The bytes are right, but 15 of them are one short of the header.
    EXPECT_FALSE(ak_is_activation(act, 15));

    // Must be bound before the call, which sends its ten notices at once.
    Listener l(10000);
    EXPECT_EQ(ak_lan_nwc_fin_inform(0x5A), 0);
    for (int i = 0; i < 10; ++i) {
        Bytes d;
        ASSERT_TRUE(l.recv(&d));
        EXPECT_EQ(d, Bytes{0x5A});
    }
}

}  // namespace
