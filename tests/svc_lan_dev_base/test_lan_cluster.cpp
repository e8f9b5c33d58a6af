// Cluster membership against confirms from the stand-in peers: timelines of
// confirms and ticks, the confirm codec's edge cases, the callback table,
// the master lookup that feeds LAN RPC, and the confirm text never carrying
// the key text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cluster_env.h"
#include "fake_clock.h"
#include "lan_cluster_inner.h"
#include "lan_rpc.h"
#include "log_capture.h"
#include "uni_time.h"
#include "wait_until.h"

namespace
{

using cluster_test::events;
using cluster_test::run;
using cluster_test::tick;

class Cluster : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        if (!cluster_test::start()) {
            GTEST_SKIP() << "no private network namespace here";
        }
        cluster_test::back_to_waiting();
    }
};

struct Timeline {
    const char *name;
    const char *script;
    std::vector<std::string> expected;
};

const Timeline kTimelines[] = {
    // 3 + 1 across two windows: adopted at the second tick, with the
    // sender's address.
    {"three then one", "A A A | A |", {"t2:2:master-A:a420002:7"}},
    // Four in one window only make a candidate; the next window adopts.
    {"four in one window", "A A A A | |", {}},
    {"four then one", "A A A A | A |", {"t2:2:master-A:a420002:7"}},
    // Another id in every window restarts the count: never adopted.
    {"A and B alternating", "A B A B | A B A B | B A B A | A B |", {}},
    // A restart of the master (new seq) drops it: state 0 with a zeroed
    // master, then four more confirms adopt it again.
    {"seq 7 to 8",
     "A#7 A#7 A#7 | A#7 | A#8 | A#8 A#8 A#8 | A#8 |",
     {"t2:2:master-A:a420002:7", "t3:0::0:0", "t5:2:master-A:a420002:8"}},
    // A new address with the same id and seq re-reports at once.
    {"ip change", "A A A | A | A@3 |", {"t2:2:master-A:a420002:7", "t3:2:master-A:a420003:7"}},
    // 15 s without a confirm forget the candidate...
    {"candidate forgotten after 15 s", "A A A | | | | A |", {}},
    // ...10 s do not.
    {"candidate kept over 10 s", "A A A | | A |", {"t3:2:master-A:a420002:7"}},
};

TEST_F(Cluster, ConfirmTimelines)
{
    for (const auto &t : kTimelines) {
        SCOPED_TRACE(t.name);
        cluster_test::back_to_waiting();
        run(t.script);
        EXPECT_EQ(events(), t.expected);
    }
}

TEST_F(Cluster, SilenceNeverDropsAConfirmedMaster)
{
    run("A A A | A |");
    ASSERT_EQ(events().size(), 1u);
    u32 heard = 0;
    lan_cluster_get_master_keepalive_time(&heard);
    u32 now = 0;
    uni_get_system_time(&now, nullptr);
    EXPECT_EQ(heard, now);
    run("| | | | | |");
    u8 st = 0;
    lan_cluster_node_s m = {};
    lan_cluster_get_state(&st, &m);
    EXPECT_EQ(st, 2);
    EXPECT_STREQ(m.id, "master-A");
    u32 later = 0;
    EXPECT_EQ(lan_cluster_get_master_keepalive_time(&later), &later);
    EXPECT_EQ(later, heard);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Cluster, ConfirmWithoutSeqCountsAsSeqZero)
{
    for (int i = 0; i < 3; ++i) {
        cluster_test::confirm_text(2, R"({"id":"master-A","cap":1000})");
    }
    tick();
    cluster_test::confirm_text(2, R"({"id":"master-A","cap":1000})");
    tick();
    EXPECT_EQ(events(), std::vector<std::string>{"t2:2:master-A:a420002:0"});
}

TEST_F(Cluster, MalformedConfirmsAreDropped)
{
    struct Case {
        const char *text;
        i32 rc;
    } cases[] = {
        {R"({"id":"master-A","cap":"1000","seq":1})", -9},
        {R"({"id":5,"cap":1000,"seq":1})", -9},
        {R"({"cap":1000,"seq":1})", -9},
        {"not json", -8},
    };
    lan_cluster_node_s n;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lan_cluster_master_confirm_msg_json2st(c.text, &n), c.rc);
    }
    EXPECT_EQ(lan_cluster_master_confirm_msg_json2st(nullptr, &n), -2);
    // Over the wire: dropped with the parse line, the window untouched.
    vexo_test::LogCapture logs;
    const u32 before = lan_cluster_confirms_heard();
    ASSERT_TRUE(lan_test::master_peer().send_to(
        lan_peer::confirm_frame(cases[0].text, cluster_test::kKey2Text), cluster_test::kLibAddr, 6681));
    EXPECT_TRUE(logs.wait_for("parse master confirm mag error"));
    // A frame under another key text never reaches the parser.
    ASSERT_TRUE(lan_test::master_peer().send_to(
        lan_peer::confirm_frame(lan_peer::confirm_text("master-A", 1000, 1), "KEY2TEXT-other00"),
        cluster_test::kLibAddr, 6681));
    cluster_test::confirm(2, "master-B", 1);
    EXPECT_EQ(lan_cluster_confirms_heard(), before + 1);
    tick();
    EXPECT_TRUE(events().empty());
}

TEST_F(Cluster, ConfirmCodec)
{
    lan_cluster_node_s n = {};
    strcpy(n.id, "abcdefghijklmnopqrstuvwxy");
    n.cap = 1000;
    n.seq = 42;
    char buf[128];
    lan_cluster_master_confirm_msg_st2json(&n, buf);
    EXPECT_STREQ(buf, R"({"id":"abcdefghijklmnopqrstuvwxy","cap":1000,"seq":42})");
    lan_cluster_node_s back = {};
    ASSERT_EQ(lan_cluster_master_confirm_msg_json2st(R"({"id":"abcdefghijklmnopqrstuvwxyz0123","cap":66536,"seq":3})",
                                                     &back),
              0);
    EXPECT_STREQ(back.id, "abcdefghijklmnopqrstuvwxy");
    EXPECT_EQ(back.cap, 1000);
    EXPECT_EQ(back.seq, 3u);
    // Thresholds on the low 16 bits.
    EXPECT_EQ(lan_cluster_has_master_cap(999), 0);
    EXPECT_EQ(lan_cluster_has_master_cap(1000), 1);
    EXPECT_EQ(lan_cluster_has_node_cap(99), 0);
    EXPECT_EQ(lan_cluster_has_node_cap(100), 1);
    EXPECT_EQ(lan_cluster_normal_node_ack(), -4);
    lan_cluster_node_s me;
    EXPECT_EQ(lan_cluster_get_my_node(&me), 0);
    EXPECT_STREQ(me.id, "node-self-0001");
    EXPECT_EQ(lan_cluster_get_my_node(nullptr), -2);
}

TEST_F(Cluster, NinthStateCallbackIsRefused)
{
    // One is registered by the bench.
    auto noop = [](u8, const lan_cluster_node_s *) {};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(lan_cluster_reg_state_cb(noop), 0);
    }
    vexo_test::LogCapture logs;
    EXPECT_EQ(lan_cluster_reg_state_cb(noop), -1);
    EXPECT_EQ(logs.count("state cb num is full"), 1);
}

TEST_F(Cluster, LookupFollowsThePublishedState)
{
    vexo_test::LogCapture logs;
    lan_rpc_master_info_s info;
    memset(&info, 0xEE, sizeof(info));
    EXPECT_EQ(lan_cluster_lan_rpc_master_get_cb(&info), 0);
    EXPECT_EQ(info.master_known, 0);
    EXPECT_EQ(info.is_master, 0);
    EXPECT_EQ(info.master.addr, 0u);

    // No master: a LAN RPC call to the master fails and sends nothing.
    jrpc_s req = {};
    jrpc_create_request(&req, "probe", 1);
    jrpc_s resp = {};
    EXPECT_EQ(lan_rpc_slave_call_sync(&req, &resp, 1), -1);
    jrpc_delete(&req);
    jrpc_delete(&resp);
    lan_peer::Bytes got;
    EXPECT_FALSE(lan_test::master_peer().recv(&got, nullptr, nullptr, 300));

    run("A A A | A@3 |");
    ASSERT_EQ(lan_cluster_lan_rpc_master_get_cb(&info), 0);
    EXPECT_EQ(info.master_known, 1);
    EXPECT_EQ(info.is_master, 0);
    EXPECT_EQ(info.master.addr, cluster_test::kAddrB3);
    EXPECT_STREQ(info.master.id, "master-A");
    const u8 zero[17] = {};
    EXPECT_EQ(memcmp(info.master.key, zero, sizeof(zero)), 0);

    // The LAN RPC now reaches the adopted master under the local key.
    std::string seen;
    std::thread t([&] {
        jrpc_s r = {};
        jrpc_create_request(&r, "probe", 2);
        jrpc_s a = {};
        EXPECT_EQ(lan_rpc_slave_call_sync(&r, &a, 5), 0);
        jrpc_delete(&r);
        jrpc_delete(&a);
    });
    EXPECT_TRUE(lan_peer::answer_one(lan_test::node_peer(), cluster_test::local_key(), "{}", &seen));
    t.join();
    EXPECT_NE(seen.find("probe"), std::string::npos);
    // Neither the confirms' key text nor the key the calls ran under.
    ASSERT_FALSE(logs.lines().empty());
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(line.find(cluster_test::kKey2Text), std::string::npos) << line;
        EXPECT_EQ(line.find(cluster_test::kLocalKey), std::string::npos) << line;
    }
}

TEST_F(Cluster, InnerStateMapping)
{
    lan_cluster_node_s m = {};
    strcpy(m.id, "x");
    lan_cluster_node_s out;
    u8 st = 9;
    lan_cluster_status_change_inner2out(3, &m, &st, &out);
    EXPECT_EQ(st, 2);
    EXPECT_STREQ(out.id, "x");
    lan_cluster_status_change_inner2out(1, &m, &st, &out);
    EXPECT_EQ(st, 1);
    lan_cluster_status_change_inner2out(2, &m, &st, &out);
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(out.id, "");
    m.ip = 5;
    lan_cluster_status_change_inner2out(0, &m, &st, &out);
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(out.id, "x");
}

}  // namespace
