// LAN RPC against the stand-in peers on UDP 6608 in a private namespace:
// start-up, the key of each call kind, the peer table, no master, the
// datagram bound, concurrent callers and a keyless host's partial frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "lan_netns.h"
#include "lan_rpc.h"
#include "log_capture.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace
{

using lan_peer::Bytes;

// Sixteen key characters plus the literal's terminator. The log checks search for this text, so it
// has to stay distinctive enough not to occur in a line by chance.
const char kLocalKey[] = "LOCALKEY-marker1";  // 16 characters
// Sixteen bytes with no terminator, so it must not be used as a C string; the log check spells its
// text out instead.
const u8 kSession[16] = {'S', 'E', 'S', 'S', 'I', 'O', 'N', '-', 'm', 'a', 'r', 'k', 'e', 'r', '0', '2'};
// Seventeen bytes, because C++ rejects a 16-character literal in a 16-byte array: the terminator
// needs its place.
const u8 kNodeKey[17] = "NODEKEY-marker03";

// The first octet sits in the highest byte: 0x0A is 10, 0x42 is 66, then 0x00 and 0x02 give
// 10.66.0.2.
constexpr unw_ip_addr kMasterAddr = 0x0A420002u;  // 10.66.0.2
constexpr unw_ip_addr kNodeAddr = 0x0A420003u;    // 10.66.0.3

std::atomic<int> g_lookups{0};
// Atomic because the test thread writes it while the library may call master_lookup from a thread
// of its own.
std::atomic<bool> g_master_known{true};

// Returns 0 whether or not a master is known; the absence is told by master_known, which the
// memset leaves at 0 along with an empty address and id.
i32 master_lookup(lan_rpc_master_info_s *info)
{
    g_lookups++;
    memset(info, 0, sizeof(*info));
    if (g_master_known) {
        info->master_known = 1;
        info->master.addr = kMasterAddr;
        strcpy(info->master.id, "master-0001");
    }
    return 0;
}

// Fails and fills nothing in, so if a second lan_rpc_init replaced the first configuration, the
// notification in the first test would have no address to go to.
i32 other_lookup(lan_rpc_master_info_s *) { return -99; }

std::mutex g_event_mu;
std::vector<std::string> g_events;

// Writes one event as "event:id:attr", for example "0:table-node:1". The values are copied into a
// string here, so the list does not depend on how long node stays valid.
void on_node_event(i32 event, const lan_rpc_node_s *node)
{
    std::lock_guard<std::mutex> l(g_event_mu);
    g_events.push_back(std::to_string(event) + ":" + node->id + ":" + std::to_string(node->attr));
}

// Stores the record {"lckey":"LOCALKEY-marker1"}, 10 + 16 + 2 = 28 bytes, without a terminator.
// lan_rpc_init needs it, so it must be written before the call.
void store_local_key()
{
    const std::string rec = std::string(R"({"lckey":")") + kLocalKey + "\"}";
    ASSERT_EQ(wd_common_write("gw_ai", reinterpret_cast<const u8 *>(rec.data()), i32(rec.size())), 0);
}

// May run in any test, in any order: once the library is up, a further lan_rpc_init returns 0 and
// keeps its socket and first configuration, as the first test checks.
void init_once()
{
    store_local_key();
    const lan_rpc_cfg_s cfg = {0, on_node_event, master_lookup};
    ASSERT_EQ(lan_rpc_init(&cfg), 0);
}

class LanRpc : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        if (!lan_test::netns_ready()) {
            GTEST_SKIP() << "no private network namespace here";
        }
        // NoKnownMasterSendsNothing leaves this false, and the flag outlives the fixture, so it is
        // set again before every test body.
        g_master_known = true;
    }
};

// The id is fixed at 5 and shows up in the exact text and size checks below. The tests delete a
// request themselves after a sync call, and leave it alone once it went to a notify or async call.
jrpc_s request(const char *method, const std::string &arg)
{
    jrpc_s r = {};
    jrpc_create_request(&r, method, 5);
    jrpc_write_string(&r, JRPC_PARAMS, "arg", arg.c_str());
    return r;
}

// A sync call on a thread while the peer answers under key.
i32 call_answered(const std::function<i32(jrpc_s *, jrpc_s *)> &call, const lan_peer::Udp &peer, const u8 *key,
                  std::string *seen, std::string *result_who = nullptr)
{
    // Starts at a non-zero value, so that a 0 can come from the call alone.
    i32 rc = 1;
    // The sync call blocks until its reply arrives, so it gets a thread while this one plays the
    // peer. The lambda captures locals by reference, which is why the join must come before the
    // return.
    std::thread t([&] {
        jrpc_s req = request("m", "a");
        jrpc_s resp = {};
        rc = call(&req, &resp);
        if (rc == 0 && result_who != nullptr) {
            const char *who = nullptr;
            // The text is copied out before resp is deleted below, so the caller's string does not
            // depend on the response.
            jrpc_read_string(&resp, JRPC_RESULT, "who", &who);
            *result_who = who != nullptr ? who : "";
        }
        jrpc_delete(&req);
        jrpc_delete(&resp);
    });
    const bool answered = lan_peer::answer_one(peer, key, R"({"who":"peer"})", seen);
    if (!answered) {
        // Let the call end by expiry.
        for (int i = 0; i < 8; ++i) {
            // Expiry follows the test clock, so without these steps the join could wait for good.
            // Eight steps of 1000 go past the limit of 5 the callers pass, and the short real
            // pause lets the library's threads notice each step.
            vexo_test::fake_clock_advance(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    t.join();
    return rc;
}

TEST_F(LanRpc, InitNeedsTheLocalKeyAndHappensOnce)
{
    // A failed start can be seen only while the library is down. If another test has already
    // brought it up in this process, the descriptor is not negative and this part is passed over.
    if (lan_rpc_fd_get() < 0) {
        // Without this record there is no local key, which makes the following lan_rpc_init fail.
        wd_common_delete("gw_ai");
        vexo_test::LogCapture logs;
        const lan_rpc_cfg_s cfg = {0, on_node_event, master_lookup};
        EXPECT_NE(lan_rpc_init(&cfg), 0);
        EXPECT_TRUE(logs.wait_for("lan_rpc_localkey_get error", 2000));
        EXPECT_EQ(lan_rpc_fd_get(), -1);
        // The port is free again for the next try.
        init_once();
        EXPECT_GE(lan_rpc_fd_get(), 0);
        for (const auto &line : logs.lines()) {
            EXPECT_EQ(line.find(kLocalKey), std::string::npos) << line;
        }
    }
    const lan_rpc_cfg_s other = {0, nullptr, other_lookup};
    // The same descriptor after the second call shows that the socket was not opened again.
    const i32 fd = lan_rpc_fd_get();
    EXPECT_EQ(lan_rpc_init(&other), 0);
    EXPECT_EQ(lan_rpc_fd_get(), fd);
    // The first configuration stays: the master is still found.
    jrpc_s n = {};
    jrpc_create_notification(&n, "ping");
    EXPECT_EQ(lan_rpc_slave_call_notify(&n), 0);
    Bytes in;
    // Receiving also takes the datagram off the shared peer socket, where a later test would
    // otherwise read it as its own.
    EXPECT_TRUE(lan_test::master_peer().recv(&in, nullptr, nullptr, 10000));
}

// Goes through sync and async calls in both directions and has the peer answer with one expected
// key at a time, so a frame under another key fails. The first call expects the local key, so no
// session key may have been set earlier in the process: the tests that set one have to run after
// this one.
TEST_F(LanRpc, EachCallKindUsesItsKey)
{
    init_once();
    vexo_test::LogCapture logs;
    std::string seen;
    std::string who;
    // Towards the master: the local key until a session key is set.
    EXPECT_EQ(call_answered([](jrpc_s *q, jrpc_s *r) { return lan_rpc_slave_call_sync(q, r, 5); },
                            lan_test::master_peer(), reinterpret_cast<const u8 *>(kLocalKey), &seen, &who),
              0);
    EXPECT_EQ(who, "peer");
    EXPECT_EQ(seen, R"({"json_rpc":"2.0","id":5,"method":"m","params":{"arg":"a"}})");
    // From here on frames to the master are expected under kSession, and the local key no longer
    // opens them.
    ASSERT_EQ(lan_rpc_session_key_set(kSession), 0);
    EXPECT_EQ(call_answered([](jrpc_s *q, jrpc_s *r) { return lan_rpc_slave_call_sync(q, r, 5); },
                            lan_test::master_peer(), kSession, &seen),
              0);
    // Towards a node: the node's own key, and its replies are read under it.
    lan_rpc_node_s node = {};
    node.addr = kNodeAddr;
    strcpy(node.id, "node-0001");
    // The node has to be in the table before its key is set; an id that is not there gets -1, as
    // "nobody" does below.
    ASSERT_EQ(lan_rpc_node_add(&node), 0);
    ASSERT_EQ(lan_rpc_node_key_set("node-0001", kNodeKey), 0);
    EXPECT_EQ(call_answered([](jrpc_s *q, jrpc_s *r) { return lan_rpc_master_call_sync("node-0001", q, r, 5); },
                            lan_test::node_peer(), kNodeKey, &seen),
              0);
    EXPECT_EQ(lan_rpc_node_key_set("nobody", kNodeKey), -1);

    // Asynchronous: the master's id under the device key, a node's under its key.
    struct Done {
        // Written by the callback, possibly on a library thread, and read here, hence atomic. It
        // starts at 1, so the wait below ends only after a callback has reported 0.
        std::atomic<int> rc{1};
    } master_done, node_done;
    auto cb = [](i32 result, jrpc_s *, void *user) { static_cast<Done *>(user)->rc = result; };
    jrpc_s a = request("m", "async");
    ASSERT_EQ(lan_rpc_call_async("master-0001", &a, cb, &master_done, 5), 0);
    EXPECT_TRUE(lan_peer::answer_one(lan_test::master_peer(), kSession, "{}", &seen));
    jrpc_s b = request("m", "async");
    ASSERT_EQ(lan_rpc_call_async("node-0001", &b, cb, &node_done, 5), 0);
    EXPECT_TRUE(lan_peer::answer_one(lan_test::node_peer(), kNodeKey, "{}", &seen));
    // Waits for both callbacks, which hold pointers to the two structs on this stack frame.
    EXPECT_TRUE(vexo_test::wait_until([&] { return master_done.rc == 0 && node_done.rc == 0; }));
    jrpc_s c = request("m", "x");
    EXPECT_EQ(lan_rpc_call_async("unknown-id", &c, cb, &node_done, 5), -6);
    jrpc_s d = request("m", "x");
    jrpc_s resp = {};
    EXPECT_EQ(lan_rpc_master_call_sync("unknown-id", &d, &resp, 5), -6);
    jrpc_delete(&d);  // left to the caller
    jrpc_s e = request("m", "x");
    EXPECT_EQ(lan_rpc_master_call_notify("unknown-id", &e), -6);

    // No key material in any line.
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(line.find(kLocalKey), std::string::npos) << line;
        // Written out because kSession has no terminator that find could stop at.
        EXPECT_EQ(line.find("SESSION-marker02"), std::string::npos) << line;
        EXPECT_EQ(line.find("NODEKEY-marker03"), std::string::npos) << line;
    }
}

// Checks the return codes and also the wire: each call must fail, and neither peer socket may see
// a datagram.
TEST_F(LanRpc, NoKnownMasterSendsNothing)
{
    init_once();
    g_master_known = false;
    auto cb = [](i32, jrpc_s *, void *) {};
    jrpc_s a = request("m", "x");
    jrpc_s resp = {};
    EXPECT_EQ(lan_rpc_slave_call_sync(&a, &resp, 1), -1);
    jrpc_delete(&a);
    jrpc_s b = request("m", "x");
    EXPECT_EQ(lan_rpc_slave_call_notify(&b), -1);
    jrpc_s c = request("m", "x");
    // The id that worked in EachCallKindUsesItsKey gives -6 here: it is known only through
    // master_lookup and is not an entry of the node table.
    EXPECT_EQ(lan_rpc_call_async("master-0001", &c, cb, nullptr, 1), -6);
    Bytes in;
    // Absence can only be shown by waiting. The first receive allows 200 ms for a stray frame, so
    // 10 ms is enough for the second socket.
    EXPECT_FALSE(lan_test::master_peer().recv(&in, nullptr, nullptr, 200));
    EXPECT_FALSE(lan_test::node_peer().recv(&in, nullptr, nullptr, 10));
}

TEST_F(LanRpc, FrameOverTheDatagramIsRefusedBeforeSending)
{
    init_once();
    // Text of 959 bytes encrypts to 960: a 1024-byte frame, the largest.
    const std::string head = R"({"json_rpc":"2.0","id":5,"method":"m","params":{"arg":")";
    const std::string tail = R"("}})";
    // The head is 55 bytes and the tail 3, which leaves 959 - 55 - 3 = 901 characters of x. The
    // sizes are taken from the literals, so they must match the text that request() produces.
    const std::string fits(959 - head.size() - tail.size(), 'x');
    jrpc_s ok = request("m", fits);
    EXPECT_EQ(lan_rpc_slave_call_notify(&ok), 0);
    Bytes in;
    ASSERT_TRUE(lan_test::master_peer().recv(&in, nullptr, nullptr, 10000));
    // 960 encrypted bytes and 64 bytes of framing make 1024.
    EXPECT_EQ(in.size(), 1024u);
    jrpc_s big = request("m", fits + "x");
    // One more character makes 960 bytes of text, which is refused with -3 by the notify and the
    // sync call alike.
    EXPECT_EQ(lan_rpc_slave_call_notify(&big), -3);
    jrpc_s big2 = request("m", fits + "x");
    jrpc_s resp = {};
    EXPECT_EQ(lan_rpc_slave_call_sync(&big2, &resp, 1), -3);
    jrpc_delete(&big2);
    EXPECT_FALSE(lan_test::master_peer().recv(&in, nullptr, nullptr, 200));
}

TEST_F(LanRpc, NodeTableEventsOnTheTestTick)
{
    init_once();
    {
        // The lock ends with this block: on_node_event takes the same mutex, which is not
        // recursive, and may run inside the table calls below.
        std::lock_guard<std::mutex> l(g_event_mu);
        g_events.clear();
    }
    lan_rpc_node_s n = {};
    n.addr = 0x0A420009u;
    n.attr = 1;
    strcpy(n.id, "table-node");
    // Three adds of one id: new, unchanged, then with attr 2. The lookups must find a single entry
    // that holds the latest attr.
    ASSERT_EQ(lan_rpc_node_add(&n), 0);
    ASSERT_EQ(lan_rpc_node_add(&n), 0);
    n.attr = 2;
    ASSERT_EQ(lan_rpc_node_add(&n), 0);
    lan_rpc_node_s found = {};
    EXPECT_EQ(lan_rpc_node_find_by_id("table-node", &found), 1);
    EXPECT_EQ(found.attr, 2u);
    unw_ip_addr ip = 0;
    EXPECT_EQ(lan_rpc_node_find_ip_by_id("table-node", &ip), 1);
    EXPECT_EQ(ip, 0x0A420009u);
    EXPECT_EQ(lan_rpc_node_find_by_ip(0x0A420009u, &found), 1);
    // An entry lives until its age reaches 20000 on the test clock: it is still there at 19000 and
    // gone after the further 1000. The check is called by hand, so no real time is involved.
    vexo_test::fake_clock_advance(19000);
    lan_rpc_node_timeout_check();
    EXPECT_EQ(lan_rpc_node_find_by_id("table-node", nullptr), 1);
    vexo_test::fake_clock_advance(1000);
    lan_rpc_node_timeout_check();
    EXPECT_EQ(lan_rpc_node_find_by_id("table-node", nullptr), 0);
    std::lock_guard<std::mutex> l(g_event_mu);
    std::vector<std::string> mine;
    for (const auto &e : g_events) {
        // Nodes left by other tests can expire on the same clock steps and report events too, so
        // only those of this id are compared.
        if (e.find(":table-node:") != std::string::npos) {
            mine.push_back(e);
        }
    }
    // Three adds and one expiry give three events, so one of the repeated adds is silent. The last
    // event carries attr 2, the value of the final add.
    EXPECT_EQ(mine, (std::vector<std::string>{"0:table-node:1", "2:table-node:1", "1:table-node:2"}));
}

// Threads call the master and a node under different keys while the
// receiver runs; every call reaches its peer under its key.
TEST_F(LanRpc, ConcurrentCallersKeepTheirPeerAndKey)
{
    init_once();
    ASSERT_EQ(lan_rpc_session_key_set(kSession), 0);
    lan_rpc_node_s node = {};
    node.addr = kNodeAddr;
    strcpy(node.id, "node-0001");
    ASSERT_EQ(lan_rpc_node_add(&node), 0);
    ASSERT_EQ(lan_rpc_node_key_set("node-0001", kNodeKey), 0);
    constexpr int kCalls = 10;
    std::atomic<int> peer_failures{0};
    std::atomic<int> call_failures{0};
    std::atomic<bool> stop{false};
    auto serve = [&](const lan_peer::Udp &peer, const u8 *key) {
        int answered = 0;
        // Two of the four callers use each peer and make 10 calls apiece, so a server is done
        // after 20 answers. The stop flag ends it sooner when calls have failed.
        while (answered < 2 * kCalls && !stop) {
            std::string seen;
            if (lan_peer::answer_one(peer, key, R"({"who":"peer"})", &seen, 200)) {
                answered++;
            } else if (!seen.empty()) {
                // A receive that merely timed out leaves seen empty and is tried again without
                // being counted.
                peer_failures++;
            }
        }
    };
    std::thread m(serve, std::cref(lan_test::master_peer()), kSession);
    std::thread n(serve, std::cref(lan_test::node_peer()), static_cast<const u8 *>(kNodeKey));
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                jrpc_s req = request("m", std::to_string(t));
                jrpc_s resp = {};
                // Even thread numbers call the master under the session key, odd ones the node
                // under its own key, so both keys are in use at the same moment.
                const i32 rc = t % 2 == 0 ? lan_rpc_slave_call_sync(&req, &resp, 10)
                                          : lan_rpc_master_call_sync("node-0001", &req, &resp, 10);
                if (rc != 0) {
                    call_failures++;
                }
                jrpc_delete(&req);
                jrpc_delete(&resp);
            }
        });
    }
    // A call whose frame the peer refused would wait for expiry on the
    // test tick: the tick moves slowly so such a call ends (and fails).
    std::atomic<bool> callers_done{false};
    std::thread ticker([&] {
        while (!callers_done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            vexo_test::fake_clock_advance(1000);
        }
    });
    for (auto &c : callers) {
        c.join();
    }
    // The order matters: the ticker runs until every caller has returned, since a caller may be
    // waiting for expiry, and the servers are stopped last so that they can answer to the end.
    callers_done = true;
    ticker.join();
    stop = true;
    m.join();
    n.join();
    EXPECT_EQ(call_failures, 0);
    EXPECT_EQ(peer_failures, 0);
}

// The response id is always 1, whatever the request's id was; keyed_request_answered matches
// replies by the frame's seq instead.
void lan_echo(jrpc_s *, void *, unw_ip_addr, jrpc_s *resp)
{
    jrpc_create_response(resp, 1);
    jrpc_write_string(resp, JRPC_RESULT, "who", "gateway");
}

// A request from the keyed peer at 10.66.0.2 (device key), answered under
// its key within timeout_ms.
bool keyed_request_answered(u16 seq, int timeout_ms = 3000)
{
    const lan_peer::Udp &peer = lan_test::master_peer();
    const std::string text =
        R"({"json_rpc":"2.0","id":)" + std::to_string(seq) + R"(,"method":"lan_echo","params":{}})";
    if (!peer.send_to(lan_peer::frame(seq, 0, lan_peer::encrypt(text, kSession), kSession), "10.66.0.1", 6608)) {
        return false;
    }
    Bytes in;
    // Skips datagrams that do not parse or decrypt under the key, or that belong to another seq,
    // such as a late reply to an earlier request. The timeout applies to each receive anew, not to
    // the whole loop.
    while (peer.recv(&in, nullptr, nullptr, timeout_ms)) {
        lan_peer::Frame f;
        std::string reply;
        if (lan_peer::parse(in, kSession, &f) && f.type == 1 && f.seq == seq &&
            lan_peer::decrypt(f.payload, kSession, &reply)) {
            return reply.find(R"("who":"gateway")") != std::string::npos;
        }
    }
    return false;
}

// A host without any key leaves a partial frame (a 7-byte header claiming
// 960 bytes, then one byte a second) from each of five ports, and sends a
// whole frame with an empty code from a sixth: the keyed peer is served
// throughout, the keyless frame never.
TEST_F(LanRpc, KeylessPartialFramesDoNotBlockAKeyedPeer)
{
    init_once();
    ASSERT_EQ(lan_rpc_session_key_set(kSession), 0);
    ASSERT_EQ(lan_rpc_method_register("lan_echo", lan_echo, nullptr), 0);
    // Far from the 0 to 2 used by the keyless frames, and raised for every request, so a reply can
    // be tied to its own request.
    u16 seq = 7000;
    ASSERT_TRUE(keyed_request_answered(seq++));
    // The last two bytes hold the length, high byte first: 0x03C0 is 3 * 256 + 192 = 960.
    const Bytes header = {0x55, 0xAA, 0x00, 0x00, 0x00, 0x03, 0xC0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(lan_test::stranger(i).send_to(header, "10.66.0.1", 6608));
    }
    const std::string keyless =
        R"({"json_rpc":"2.0","id":1,"method":"lan_echo","params":{}})";
    int answered = 0;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 5; ++i) {
            // After three rounds each port has sent 7 + 3 = 10 of the 967 bytes its header
            // announces, so its frame stays incomplete throughout.
            ASSERT_TRUE(lan_test::stranger(i).send_to(Bytes{0x00}, "10.66.0.1", 6608));
        }
        // The text is a valid call of a registered method, so the missing key is the one thing
        // that can keep it from being answered.
        ASSERT_TRUE(lan_test::stranger(5).send_to(lan_peer::frame(u16(round), 0, lan_peer::bytes_of(keyless), nullptr),
                                                  "10.66.0.1", 6608));
        vexo_test::fake_clock_advance(1000);
        answered += keyed_request_answered(seq++) ? 1 : 0;
    }
    EXPECT_EQ(answered, kRounds);
    Bytes in;
    EXPECT_FALSE(lan_test::stranger(5).recv(&in, nullptr, nullptr, 100)) << "a keyless request was answered";
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(lan_test::stranger(i).recv(&in, nullptr, nullptr, 10));
    }
    // The partial frames are still pending at this point, and the keyed peer must be served all
    // the same.
    EXPECT_TRUE(keyed_request_answered(seq++));
}

}  // namespace
