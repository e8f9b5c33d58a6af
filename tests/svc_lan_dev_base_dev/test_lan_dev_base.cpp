// The LAN device base: the stored sequence number, the start as the gateway
// runs it, the key-exchange watchdog on the test tick, the exchange results
// reaching LAN RPC, whether a master is alive, and the resource handles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base_resource_ref.h"
#include "clock_driver.h"
#include "dev_env.h"
#include "fake_clock.h"
#include "lan_cluster.h"
#include "lan_cluster_inner.h"
#include "lan_dev_base.h"
#include "lan_dev_base_inner.h"
#include "lan_key_exch.h"
#include "lan_pub_sub_mq.h"
#include "lan_rpc.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace
{

using lan_peer::Action;
using lan_peer::KxInitiator;
using lan_peer::Request;
using vexo_test::wait_until;

class DevBase : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        if (!dev_test::start()) {
            GTEST_SKIP() << "no private network namespace here";
        }
        lan_rpc_session_key_set(cluster_test::local_key());
    }
};

std::string stored_seq()
{
    u8 *data = nullptr;
    u32 len = 0;
    if (wd_common_read(LAN_DEV_BASE_SEQ_KEY, &data, &len) != 0) {
        return "<none>";
    }
    std::string s(reinterpret_cast<char *>(data), len);
    wd_common_free_data(data);
    return s;
}

std::string padded(const char *text)
{
    return std::string(text) + std::string(16 - strlen(text), '\0');
}

TEST_F(DevBase, TheStartTookTheStoredNumberAndAnnouncesNumberAndCapability)
{
    // Started with "41" stored: the node runs with 41 (or later bumps of
    // it), and the next start's value is stored.
    const std::string a = dev_test::announcement();
    EXPECT_NE(a.find("\"lan_cap\":1000,"), std::string::npos) << a;
    EXPECT_NE(a.find("\"lan_seq\":" + std::to_string(lan_dev_base_get_seq()) + ","), std::string::npos) << a;
    lan_cluster_node_s me = {};
    ASSERT_EQ(lan_cluster_get_my_node(&me), 0);
    EXPECT_STREQ(me.id, "gw-devbase-000000000001-e");  // the first 25 characters
    EXPECT_EQ(me.seq, dev_test::kStoredSeq);
    EXPECT_EQ(me.cap, 1000);
}

TEST_F(DevBase, SequenceNumberStoredForTheNextStart)
{
    struct Case {
        const char *name;
        bool present;
        std::string stored;
        u32 value;
        const char *next;
    };
    const Case cases[] = {
        {"absent", false, "", 0, "1"},
        {"255 wraps", true, padded("255"), 255, "0"},
        {"unreadable text counts as 0", true, padded("zz"), 0, "1"},
        {"a short value", true, "7", 7, "8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wd_common_delete(LAN_DEV_BASE_SEQ_KEY);
        if (c.present) {
            ASSERT_EQ(wd_common_write(LAN_DEV_BASE_SEQ_KEY, reinterpret_cast<const u8 *>(c.stored.data()),
                                      i32(c.stored.size())),
                      0);
        }
        EXPECT_EQ(lan_dev_base_load_seqno(), c.value);
        // Always a 16-byte decimal text padded with NULs.
        EXPECT_EQ(stored_seq(), padded(c.next));
    }
}

using dev_test::advance;

TEST_F(DevBase, WatchdogAfterAJoinWithoutExchangeRaisesTheNumberOnItsSchedule)
{
    // A join without exchange: expiries 60 s after it, then 80 ... 160 s,
    // then hourly; each +10 modulo 256, announced.
    dev_test::back_to_waiting();
    dev_test::join_master_a();
    const u32 s0 = lan_dev_base_get_seq();
    const u32 delays[] = {60000, 80000, 100000, 120000, 140000, 160000, 3600000, 3600000};
    u32 expect = s0;
    for (u32 d : delays) {
        SCOPED_TRACE(d);
        advance(d - 10000);
        EXPECT_EQ(lan_dev_base_get_seq(), expect) << "fired early";
        advance(10000);
        expect = (expect + 10) % 256;
        ASSERT_TRUE(wait_until([&] { return lan_dev_base_get_seq() == expect; }));
        EXPECT_NE(dev_test::announcement().find("\"lan_seq\":" + std::to_string(expect) + ","),
                  std::string::npos);
    }
}

lan_peer::Key16 psk()
{
    lan_peer::Key16 k{};
    memcpy(k.data(), cluster_test::kLocalKey, 16);
    return k;
}

// True once the outcome line of the latest exchange is followed by LAN
// RPC taking the key it chose (the outcome is logged before the key is
// handed over).
bool key_taken_after_outcome(const vexo_test::LogCapture &log, const char *outcome)
{
    const std::vector<std::string> lines = log.lines();
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].find(outcome) != std::string::npos) {
            for (size_t j = i + 1; j < lines.size(); ++j) {
                if (lines[j].find("lan rpc session key set") != std::string::npos) {
                    return true;
                }
            }
            return false;
        }
    }
    return false;
}

// A full exchange from addr (this namespace's loopback is the only local
// address the initiator can use); the new session key, which LAN RPC has
// taken on return.
lan_peer::Key16 exchange(vexo_test::LogCapture &log, bool wrong_proof = false, const char *addr = "127.0.0.1")
{
    const char *outcome = wrong_proof ? "key exch error" : "key exch success";
    const int before = log.count(outcome);
    KxInitiator i(psk(), addr, LAN_KEY_EXCH_PORT);
    EXPECT_TRUE(i.connected());
    EXPECT_TRUE(i.send_rand_a());
    EXPECT_TRUE(i.answer(wrong_proof));
    EXPECT_TRUE(wait_until([&] { return log.count(outcome) > before; }));
    EXPECT_TRUE(wait_until([&] { return key_taken_after_outcome(log, outcome); }));
    return i.key();
}

TEST_F(DevBase, SessionKeyOfAnExchangeCarriesTheNextMessages)
{
    dev_test::back_to_waiting();
    dev_test::join_master_a();
    vexo_test::LogCapture log;
    const lan_peer::Key16 key = exchange(log);
    // The master answers under the new key only: a publication gets
    // through, so LAN RPC took the key.
    dev_test::master_key(key.data());
    dev_test::master().script([](const Request &) { return Action{}; });
    lan_pub_node_s *pub = nullptr;
    ASSERT_EQ(lan_pub_sub_mq_add_publish_service("key-check", &pub), 0);
    const int sent = log.count("send lan lnk msg OK");
    ASSERT_EQ(lan_pub_sub_mq_publish(pub, R"({"k":1})"), 0);
    ASSERT_TRUE(wait_until([] { return dev_test::master().count() >= 1; }));
    EXPECT_EQ(dev_test::master().requests()[0].param, R"({"topic":"key-check","content":{"k":1}})");
    // The call ends with the master's answer under the same key: a key
    // changed before that answer is read would turn it away, and the call
    // would wait out its time-out on the test tick.
    ASSERT_TRUE(wait_until([&] { return log.count("send lan lnk msg OK") > sent; }));
    // A failed exchange falls back to the local key.
    exchange(log, true);
    dev_test::master_key(cluster_test::local_key());
    dev_test::master().script([](const Request &) { return Action{}; });
    ASSERT_EQ(lan_pub_sub_mq_publish(pub, R"({"k":2})"), 0);
    ASSERT_TRUE(wait_until([] { return dev_test::master().count() >= 1; }));
    EXPECT_EQ(dev_test::master().requests()[0].param, R"({"topic":"key-check","content":{"k":2}})");
    // The log carries neither key.
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find(cluster_test::kLocalKey), std::string::npos) << line;
    }
}

TEST_F(DevBase, AFailedExchangeFromANewPeerRaisesTheNumberOnce)
{
    vexo_test::LogCapture log;
    // 127.0.0.1 is the last peer after a success.
    exchange(log);
    const u32 s0 = lan_dev_base_get_seq();
    // The initiator connecting to this namespace's own address comes from
    // it: a new peer, raised once; again from it, not.
    exchange(log, true, cluster_test::kLibAddr);
    EXPECT_EQ(lan_dev_base_get_seq(), (s0 + 10) % 256);
    exchange(log, true, cluster_test::kLibAddr);
    EXPECT_EQ(lan_dev_base_get_seq(), (s0 + 10) % 256);
    EXPECT_EQ(log.count("lan_linkage_set_seqno notify master"), 1);
    EXPECT_NE(dev_test::announcement().find("\"lan_seq\":" + std::to_string((s0 + 10) % 256) + ","),
              std::string::npos);
    // Back to loopback: new again.
    exchange(log, true);
    EXPECT_EQ(lan_dev_base_get_seq(), (s0 + 20) % 256);
}

TEST_F(DevBase, ExchangeShortlyBeforeTheJoinWithTheSameMasterNeedsNoWatchdog)
{
    // The master confirms from this namespace's loopback, where the
    // initiator connects from, so both have the same address. Three
    // confirms, a tick, the fourth confirm and the tick that joins.
    struct Case {
        const char *name;
        bool watchdog;
    };
    const Case cases[] = {{"5 s before", false}, {"25 s before", true}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dev_test::back_to_waiting();
        const std::string id = "master-L" + std::to_string(n++);
        vexo_test::LogCapture log;
        if (c.watchdog) {
            exchange(log);
            advance(15000);
        }
        dev_test::local_confirm(id);
        dev_test::local_confirm(id);
        dev_test::local_confirm(id);
        advance(5000);
        if (!c.watchdog) {
            exchange(log);
        }
        dev_test::local_confirm(id);
        advance(5000);
        u8 st = 0;
        lan_cluster_node_s m = {};
        lan_cluster_get_state(&st, &m);
        ASSERT_EQ(st, 2);
        ASSERT_EQ(m.ip, 0x7F000001u);
        EXPECT_EQ(log.count("key exch is ok before join in cluster"), c.watchdog ? 0 : 1);
        EXPECT_EQ(log.count("start timer check key exch"), c.watchdog ? 1 : 0);
    }
    dev_test::back_to_waiting();
}

TEST_F(DevBase, MasterAliveWhileItsConfirmsAreFresh)
{
    dev_test::join_master_a();
    EXPECT_EQ(lan_scene_linkage_master_is_alive(), 1);
    // Silent 61 s: not alive (the cluster also drops it after 15 s).
    advance(61000);
    EXPECT_EQ(lan_scene_linkage_master_is_alive(), 0);
}

TEST_F(DevBase, MasterCapableStartGivesTheSenderItsParameters)
{
    // Capability 1000: 5 attempts per message, more than 10 failures in a
    // row drop the message in hand and 1 more (16, 5, 10, 2; a node's 5
    // would drop 4 more).
    dev_test::back_to_waiting();
    dev_test::join_master_a();
    lan_pub_node_s *pub = nullptr;
    ASSERT_EQ(lan_pub_sub_mq_add_publish_service("params", &pub), 0);
    // A delivery first puts the failure count back to 0.
    dev_test::master().script([](const Request &) { return Action{}; });
    dev_test::master().clear();
    vexo_test::LogCapture log;
    ASSERT_EQ(lan_pub_sub_mq_publish(pub, R"({"m":0})"), 0);
    ASSERT_TRUE(wait_until([] { return dev_test::master().count() == 1; }));
    // The sender has taken the answer too: one still on its way when the
    // tick starts to move would time out, and m0 would count as failing.
    ASSERT_TRUE(wait_until([&] { return log.count("send lan lnk msg OK") == 1; }));
    dev_test::master().script([](const Request &) { return Action{false, ""}; });
    dev_test::master().clear();
    for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(lan_pub_sub_mq_publish(pub, ("{\"m\":" + std::to_string(i) + "}").c_str()), 0);
    }
    std::vector<std::string> per;
    std::vector<int> counts;
    {
        vexo_test::ClockDriver clock;
        // m9 is the last one tried: 2 attempts.
        ASSERT_TRUE(wait_until(
            [] {
                int n = 0;
                for (const auto &r : dev_test::master().requests()) {
                    n += r.param.find("{\"m\":9}") != std::string::npos ? 1 : 0;
                }
                return n == 2;
            },
            60000));
        // The sender finishes its last wait on the moving tick; then a
        // delivery shows it is free again.
        dev_test::master().script([](const Request &) { return Action{}; });
        ASSERT_EQ(lan_pub_sub_mq_publish(pub, R"({"m":11})"), 0);
        ASSERT_TRUE(wait_until(
            [] {
                for (const auto &r : dev_test::master().requests()) {
                    if (r.param.find("{\"m\":11}") != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            60000));
    }
    for (const auto &r : dev_test::master().requests()) {
        if (r.param.find("{\"m\":11}") != std::string::npos) {
            continue;
        }
        const std::string m = r.param.substr(r.param.find("\"m\":") + 4);
        if (per.empty() || per.back() != m) {
            per.push_back(m);
            counts.push_back(0);
        }
        counts.back()++;
    }
    EXPECT_EQ(per, (std::vector<std::string>{"1}}", "2}}", "3}}", "5}}", "7}}", "9}}"}));
    EXPECT_EQ(counts, (std::vector<int>{5, 5, 1, 2, 2, 2}));
}

TEST(ResourceRef, CountsAndFreesAtTheLastRelease)
{
    ASSERT_EQ(base_resource_ref_init(), 0);
    ASSERT_EQ(base_resource_ref_init(), 0);
    base_resource_ref_s *h = nullptr;
    EXPECT_EQ(base_resource_ref_alloc(nullptr, &h), -2);
    void *res = Malloc(32);
    EXPECT_EQ(base_resource_ref_alloc(res, nullptr), -2);
    ASSERT_EQ(base_resource_ref_alloc(res, &h), 0);
    EXPECT_EQ(h->tag, BASE_RESOURCE_REF_TAG);
    EXPECT_EQ(h->ref_count, 1);
    void *out = nullptr;
    ASSERT_EQ(base_resource_ref_get(h, &out), 0);
    EXPECT_EQ(out, res);
    EXPECT_EQ(base_resource_ref_addref(h), 0);
    EXPECT_EQ(h->ref_count, 2);
    EXPECT_EQ(base_resource_ref_release(h), 0);
    EXPECT_EQ(h->ref_count, 1);
    base_resource_ref_s forged = {0x1234, 1, nullptr};
    EXPECT_EQ(base_resource_ref_get(&forged, &out), -2);
    EXPECT_EQ(base_resource_ref_addref(&forged), -2);
    EXPECT_EQ(base_resource_ref_release(&forged), -2);
    EXPECT_EQ(base_resource_ref_addref(nullptr), -2);
    // The last release frees resource and handle (ASan sees no leak).
    EXPECT_EQ(base_resource_ref_release(h), 0);
}

}  // namespace
