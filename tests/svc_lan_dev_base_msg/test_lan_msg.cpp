// Reliable messaging and the simple message queue with the node joined to
// the scripted master (10.66.0.2): merges, the retry and drop schedule, the
// per-peer numbering, peer changes, the receive filter, a failed start, and
// every thread of the path racing (run under ThreadSanitizer too).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock_driver.h"
#include "target_exec.h"
#include "cluster_env.h"
#include "fake_clock.h"
#include "fake_thread_table.h"
#include "lan_cluster_inner.h"
#include "lan_key_exch.h"
#include "lan_msg_reliable_trans.h"
#include "lan_rpc.h"
#include "lan_simple_mq.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"
#include "vexo_os_intf.h"
#include "wait_until.h"

namespace
{

using lan_peer::Action;
using lan_peer::Request;
using lan_peer::ScriptedMaster;
using vexo_test::wait_until;

// ---- a semaphore table that counts, for the failed start ----
std::atomic<int> g_sem_live{0};
i32 counting_create(sem_handle *out, u32 init, u32 max)
{
    const i32 rc = vexo_os_adapt_semaphore_create_init(out, init, max);
    if (rc == 0) {
        g_sem_live++;
    }
    return rc;
}
i32 counting_release(sem_handle s)
{
    g_sem_live--;
    return vexo_os_adapt_semaphore_release(s);
}
const os_semaphore_intf_s kCountingSems = {counting_create, vexo_os_adapt_semaphore_wait,
                                           vexo_os_adapt_semaphore_waittimeout, vexo_os_adapt_semaphore_post,
                                           counting_release};

// ---- message records ----
std::mutex g_mu;
std::vector<std::string> g_sent;   // "data|arg"
std::vector<std::string> g_freed;  // data
std::atomic<int> g_handled{0};
std::vector<std::string> g_handler_calls;

char *text(const std::string &s)
{
    char *p = static_cast<char *>(Malloc(u32(s.size() + 1)));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void merge(lan_msg_merge_s *m, void *)
{
    std::string all;
    for (u8 i = 0; i < m->count; ++i) {
        all += (i != 0 ? "+" : "") + std::string(static_cast<char *>(m->msgs[i]));
    }
    m->merged = text(all);
}

void sent(i32 result, const char *peer, void *data, void *arg)
{
    EXPECT_EQ(result, 0);
    EXPECT_NE(peer, nullptr);
    std::lock_guard<std::mutex> l(g_mu);
    g_sent.push_back(std::string(static_cast<char *>(data)) + "|" +
                     std::to_string(reinterpret_cast<intptr_t>(arg)));
}

void release(void *data, void *)
{
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_freed.push_back(static_cast<char *>(data));
    }
    Free(data);
}

i32 handler(const char *sender, const char *param, void *user)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_handler_calls.push_back(std::string(sender) + ":" + param + ":" +
                              std::to_string(reinterpret_cast<intptr_t>(user)));
    g_handled++;
    return 7;
}

std::vector<std::string> sent_list()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_sent;
}
std::vector<std::string> freed_list()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_freed;
}
std::vector<std::string> handler_calls()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_handler_calls;
}
void clear_records()
{
    std::lock_guard<std::mutex> l(g_mu);
    g_sent.clear();
    g_freed.clear();
    g_handler_calls.clear();
}

std::atomic<int> kx_done{0};
std::atomic<int> peer_sets{0};

void on_cluster_state(u8 state, const lan_cluster_node_s *master)
{
    if (state == 2) {
        lan_msg_del_all_peer_node(nullptr);
        lan_msg_add_peer_node(master->id);
        peer_sets++;
    }
}

std::mutex g_kx_mu;
std::string g_kx_key;

void on_kx(const char *, u8 phase, i32 result, const u8 *key, u32)
{
    if (phase == 2 && result == 0) {
        std::string hex;
        for (int i = 0; i < 16; ++i) {
            char h[3];
            snprintf(h, sizeof(h), "%02x", key[i]);
            hex += h;
        }
        {
            std::lock_guard<std::mutex> l(g_kx_mu);
            g_kx_key = hex;
        }
        lan_msg_peer_node_clear_com_stat(nullptr);
        kx_done++;
    }
}

lan_smp_mq_send_node_s *g_t = nullptr;
lan_smp_mq_send_node_s *g_u = nullptr;
lan_smp_mq_send_node_s *g_plain = nullptr;  // no merge
ScriptedMaster *g_master = nullptr;
bool g_ok = false;

void join_master_a()
{
    u8 st = 0;
    lan_cluster_node_s m = {};
    lan_cluster_get_state(&st, &m);
    if (st == 2 && strcmp(m.id, "master-A") == 0 && m.ip == cluster_test::kAddrB2) {
        return;
    }
    cluster_test::back_to_waiting();
    cluster_test::run("A A A | A |");
}

class Msg : public ::testing::Test
{
   protected:
    static void SetUpTestSuite()
    {
        if (!cluster_test::start()) {
            return;
        }
        // Before the part starts and before any peer.
        i32 seq = 0;
        EXPECT_EQ(lan_msg_get_recv_seq("x", &seq), -2);

        // A start whose thread cannot be made leaves nothing behind, and
        // the next start works.
        vexo_os_adapt_reg_intf(INTF_SEMAPHORE, const_cast<os_semaphore_intf_s *>(&kCountingSems));
        vexo_os_semaphore_intf_init();
        vexo_test::fake_thread_table_install(0);
        const u16 prm[4] = {1, 5, 10, 5};
        EXPECT_NE(lan_msg_reli_trans_init(prm), 0);
        vexo_test::fake_thread_table_uninstall();
        EXPECT_EQ(g_sem_live.load(), 0);
        vexo_os_adapt_reg_semaphore_intf();
        vexo_os_semaphore_intf_init();
        ASSERT_EQ(lan_msg_reli_trans_init(prm), 0);
        EXPECT_EQ(lan_msg_reli_trans_init(prm), 0);

        EXPECT_EQ(lan_msg_get_recv_seq("x", &seq), -2);
        EXPECT_EQ(lan_msg_set_recv_seq("x", 5), 0);
        ASSERT_EQ(lan_simple_mq_init(), 0);
        lan_smp_mq_send_svc_s t = {"SVC_T", merge, nullptr, sent, release, LAN_SMP_MQ_TO_MASTER};
        ASSERT_EQ(lan_simple_mq_add_send_service(&t, &g_t), 0);
        lan_smp_mq_send_svc_s u = {"SVC_U", merge, nullptr, sent, release, LAN_SMP_MQ_TO_MASTER};
        ASSERT_EQ(lan_simple_mq_add_send_service(&u, &g_u), 0);
        lan_smp_mq_send_svc_s p = {"SVC_P", nullptr, nullptr, sent, release, LAN_SMP_MQ_TO_MASTER};
        ASSERT_EQ(lan_simple_mq_add_send_service(&p, &g_plain), 0);
        lan_smp_mq_recv_svc_s r = {"LAN_LINKAGE", LAN_SMP_MQ_ROLE_NODE, handler, reinterpret_cast<void *>(2)};
        ASSERT_EQ(lan_simple_mq_add_recv_service(&r), 0);
        lan_smp_mq_recv_svc_s d = {"LAN_DP_REPORT", LAN_SMP_MQ_ROLE_MASTER, handler,
                                   reinterpret_cast<void *>(1)};
        ASSERT_EQ(lan_simple_mq_add_recv_service(&d), 0);
        lan_smp_mq_recv_svc_s empty = {"", LAN_SMP_MQ_ROLE_NODE, handler, nullptr};
        EXPECT_EQ(lan_simple_mq_add_recv_service(&empty), -2);
        // What the LAN device base does with a new master and after each
        // exchange.
        ASSERT_EQ(lan_cluster_reg_state_cb(on_cluster_state), 0);
        ASSERT_EQ(lan_key_exch_nodeB_init(on_kx, reinterpret_cast<const u8 *>(cluster_test::kLocalKey)), 0);
        g_master = new ScriptedMaster(lan_test::master_peer(), cluster_test::local_key());
        g_ok = true;
    }
    void SetUp() override
    {
        if (!g_ok) {
            GTEST_SKIP() << "no private network namespace here";
        }
        join_master_a();
        ASSERT_EQ(lan_msg_add_peer_node("master-A"), 0);
        g_master->script([](const Request &) { return Action{}; });
        g_master->clear();
        clear_records();
    }
};

// Queues texts on a service within one gather pause; the args count from 1.
void queue(lan_smp_mq_send_node_s *svc, const std::vector<std::string> &texts, intptr_t first_arg = 1)
{
    for (size_t i = 0; i < texts.size(); ++i) {
        char *p = text(texts[i]);
        ASSERT_EQ(lan_simple_mq_send(svc, "ignored", p, reinterpret_cast<void *>(first_arg + intptr_t(i))),
                  0);
    }
}

std::vector<std::string> seen_params()
{
    std::vector<std::string> out;
    for (const auto &r : g_master->requests()) {
        out.push_back(r.method + ":" + r.param);
    }
    return out;
}

TEST_F(Msg, RunsOfOneTypeMergeUpToThree)
{
    queue(g_t, {"a", "b", "c", "d"});
    ASSERT_TRUE(wait_until([] { return sent_list().size() == 2; }));
    EXPECT_EQ(seen_params(), (std::vector<std::string>{"SVC_T:a+b+c", "SVC_T:d"}));
    // One sent call for the merged item, with the first message's arg.
    EXPECT_EQ(sent_list(), (std::vector<std::string>{"a+b+c|1", "d|4"}));
    // Each message's own data is released at the merge; the merged item
    // with Free.
    ASSERT_TRUE(wait_until([] { return freed_list().size() == 4; }));
    auto f = freed_list();
    std::sort(f.begin(), f.end());
    EXPECT_EQ(f, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(Msg, AnotherTypeEndsTheRun)
{
    queue(g_t, {"a"});
    queue(g_u, {"b"}, 2);
    queue(g_t, {"c"}, 3);
    ASSERT_TRUE(wait_until([] { return sent_list().size() == 3; }));
    EXPECT_EQ(seen_params(), (std::vector<std::string>{"SVC_T:a", "SVC_U:b", "SVC_T:c"}));
}

TEST_F(Msg, UnreachableMasterDropsOnSchedule)
{
    g_master->script([](const Request &) { return Action{false, ""}; });
    std::vector<std::string> texts;
    for (int i = 1; i <= 10; ++i) {
        texts.push_back("m" + std::to_string(i));
    }
    {
        vexo_test::ClockDriver clock;
        queue(g_plain, texts);
        ASSERT_TRUE(wait_until([] { return freed_list().size() == 10; }, 60000));
    }
    EXPECT_TRUE(sent_list().empty());
    // Attempts per message: 5, 5, then 1 (3-7 go), then 2 (8-10 go).
    std::vector<std::string> per;
    std::vector<int> counts;
    for (const auto &r : g_master->requests()) {
        if (per.empty() || per.back() != r.param) {
            per.push_back(r.param);
            counts.push_back(0);
        }
        counts.back()++;
    }
    EXPECT_EQ(per, (std::vector<std::string>{"m1", "m2", "m3", "m8"}));
    EXPECT_EQ(counts, (std::vector<int>{5, 5, 1, 2}));
    EXPECT_EQ(freed_list(), texts);
    // A success puts the count back: the next message gets its 5 tries.
    g_master->script([](const Request &) { return Action{}; });
    queue(g_plain, {"n1"});
    ASSERT_TRUE(wait_until([] { return sent_list().size() == 1; }));
    g_master->clear();
    g_master->script([](const Request &) { return Action{false, ""}; });
    {
        vexo_test::ClockDriver clock;
        queue(g_plain, {"n2"});
        ASSERT_TRUE(wait_until([] { return freed_list().size() == 12; }, 60000));
    }
    EXPECT_EQ(g_master->count(), 5u);
}

int first_seq()
{
    const auto r = g_master->requests();
    return r.empty() ? -1 : r.back().seq;
}

TEST_F(Msg, SendSequencePerPeerIsNeverReset)
{
    // The first message to a new peer carries 1.
    ASSERT_EQ(lan_msg_add_peer_node("peer-fresh-01"), 0);
    i32 s = 0, r = 0;
    ASSERT_EQ(lan_msg_get_seqno("peer-fresh-01", &s, &r), 0);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(r, 0);
    // Back to master-A: queue through a type whose peer is the current one.
    ASSERT_EQ(lan_msg_add_peer_node("master-A"), 0);
    ASSERT_EQ(lan_msg_get_seqno("master-A", &s, &r), 0);
    const int start = s;
    queue(g_plain, {"x1"});
    ASSERT_TRUE(wait_until([] { return sent_list().size() == 1; }));
    EXPECT_EQ(first_seq(), start);
    // Leave and rejoin the same master: numbering goes on.
    ASSERT_EQ(lan_msg_del_all_peer_node(nullptr), 0);
    ASSERT_EQ(lan_msg_add_peer_node("master-A"), 0);
    queue(g_plain, {"x2"});
    ASSERT_TRUE(wait_until([] { return sent_list().size() == 2; }));
    EXPECT_EQ(first_seq(), start + 1);
    // A -> B -> A: A's numbering continues where it stopped.
    ASSERT_EQ(lan_msg_add_peer_node("master-B"), 0);
    ASSERT_EQ(lan_msg_get_seqno("master-B", &s, &r), 0);
    EXPECT_EQ(s, 1);
    ASSERT_EQ(lan_msg_add_peer_node("master-A"), 0);
    queue(g_plain, {"x3"});
    ASSERT_TRUE(wait_until([] { return sent_list().size() == 3; }));
    EXPECT_EQ(first_seq(), start + 2);
    // Adding the same peer again keeps send_seq and clears recv_seq.
    ASSERT_EQ(lan_msg_set_recv_seq(nullptr, 9), 0);
    ASSERT_EQ(lan_msg_add_peer_node("master-A"), 0);
    ASSERT_EQ(lan_msg_get_seqno("master-A", &s, &r), 0);
    EXPECT_EQ(s, start + 3);
    EXPECT_EQ(r, 0);
}

TEST_F(Msg, QueueRefusesAnotherPeer)
{
    char *p = text("p");
    lan_msg_type_s bad = {0x1234, {}};
    EXPECT_EQ(lan_msg_reli_send(&bad, "master-A", p, nullptr), -2);
    EXPECT_EQ(lan_msg_reli_send(nullptr, "master-A", p, nullptr), -2);
    EXPECT_EQ(lan_msg_reli_send(nullptr, "", p, nullptr), -2);
    EXPECT_EQ(lan_simple_mq_send(nullptr, "x", p, nullptr), -2);
    EXPECT_EQ(lan_simple_mq_send(g_plain, nullptr, p, nullptr), -2);
    // The destination of a direction-1 service is the master; another
    // current peer refuses it.
    ASSERT_EQ(lan_msg_add_peer_node("someone-else"), 0);
    vexo_test::LogCapture logs;
    EXPECT_EQ(lan_simple_mq_send(g_plain, "x", p, nullptr), -2);
    EXPECT_EQ(logs.count("is not match"), 1);
    Free(p);
}

TEST_F(Msg, MasterChangeMidBatchDropsTheRest)
{
    std::atomic<bool> switched{false};
    g_master->script([&switched](const Request &) {
        if (!switched.exchange(true)) {
            // The cluster's peer change arrives while the first message
            // is on its way.
            EXPECT_EQ(lan_msg_add_peer_node("master-B"), 0);
        }
        return Action{};
    });
    queue(g_plain, {"b1", "b2", "b3"});
    ASSERT_TRUE(wait_until([] { return freed_list().size() == 3; }));
    EXPECT_EQ(sent_list(), (std::vector<std::string>{"b1|1"}));
    EXPECT_EQ(g_master->count(), 1u);
    // Messages for the new peer go out normally (the cluster's master
    // still answers at the same address here).
    clear_records();
    // The queue now takes only the new peer: a direction-1 service still
    // names master-A (the cluster's master) and is refused.
    char *p = text("after");
    EXPECT_EQ(lan_simple_mq_send(g_plain, "x", p, nullptr), -2);
    Free(p);
    ASSERT_EQ(lan_msg_add_peer_node("master-A"), 0);
    queue(g_plain, {"after"});
    ASSERT_TRUE(wait_until([] { return sent_list().size() == 1; }));
}

std::string linkage_call(int from, int seq, bool with_seq = true)
{
    const std::string req = with_seq ? lan_peer::smq_request("LAN_LINKAGE", "act", seq)
                                     : lan_peer::smq_request_without_seq("LAN_LINKAGE", "act");
    static std::atomic<uint16_t> frame_seq{100};
    return lan_peer::call(from == 3 ? lan_test::node_peer() : lan_test::master_peer(),
                          cluster_test::local_key(), req, cluster_test::kLibAddr, 6608, frame_seq++);
}

TEST_F(Msg, ReceiveFilterOnANode)
{
    delete g_master;  // the test speaks from the master's socket itself
    g_master = nullptr;
    ASSERT_EQ(lan_msg_add_peer_node("master-A"), 0);
    // Not from the master's address: -1, no handler call.
    EXPECT_NE(linkage_call(3, 1).find("\"param\":-1"), std::string::npos);
    EXPECT_EQ(g_handled.load(), 0);
    // From the master: handled once per seq.
    EXPECT_NE(linkage_call(2, 1).find("\"param\":7"), std::string::npos);
    EXPECT_NE(linkage_call(2, 1).find("\"param\":0"), std::string::npos);
    EXPECT_NE(linkage_call(2, 2).find("\"param\":7"), std::string::npos);
    EXPECT_EQ(handler_calls(), (std::vector<std::string>{"master-A:act:2", "master-A:act:2"}));
    // No "seq": the read error, no handler call.
    const std::string r = linkage_call(2, 0, false);
    EXPECT_NE(r.find("\"param\":-9"), std::string::npos) << r;
    EXPECT_EQ(g_handled.load(), 2);
    // A key exchange resets the dedupe: a restarted master's 1 is new.
    ASSERT_EQ(lan_msg_peer_node_clear_com_stat(nullptr), 0);
    EXPECT_NE(linkage_call(2, 1).find("\"param\":7"), std::string::npos);
    // A master-side service is omitted on a node: 0, no call.
    const std::string dp =
        lan_peer::call(lan_test::master_peer(), cluster_test::local_key(),
                       lan_peer::smq_request("LAN_DP_REPORT", "dp", 50), cluster_test::kLibAddr, 6608, 900);
    EXPECT_NE(dp.find("\"param\":0"), std::string::npos) << dp;
    EXPECT_EQ(g_handled.load(), 3);
    g_master = new ScriptedMaster(lan_test::master_peer(), cluster_test::local_key());
}

lan_cluster_state_cb g_publish = nullptr;
i32 capture_publish(lan_cluster_state_cb cb)
{
    g_publish = cb;
    return 0;
}

TEST_F(Msg, MasterRoleLooksSendersUpByAddress)
{
    delete g_master;
    g_master = nullptr;
    // Publish "this device is master", as a master build would.
    ASSERT_EQ(lan_cluster_init_node_state(capture_publish), 0);
    lan_cluster_node_s me = {};
    lan_cluster_get_my_node(&me);
    g_publish(1, &me);
    g_handled = 0;
    auto dp_call = [](int seq) {
        static uint16_t fs = 2000;
        return lan_peer::call(lan_test::node_peer(), cluster_test::local_key(),
                              lan_peer::smq_request("LAN_DP_REPORT", "dp", seq), cluster_test::kLibAddr, 6608,
                              fs++);
    };
    // Unknown sender: 0 and no call.
    EXPECT_NE(dp_call(1).find("\"param\":0"), std::string::npos);
    EXPECT_EQ(g_handled.load(), 0);
    lan_rpc_node_s node = {};
    node.addr = cluster_test::kAddrB3;
    strcpy(node.id, "node-three");
    ASSERT_EQ(lan_rpc_node_add(&node), 0);
    EXPECT_NE(dp_call(1).find("\"param\":7"), std::string::npos);
    EXPECT_EQ(handler_calls().back(), "node-three:dp:1");
    // The node-side service is omitted in the master role.
    EXPECT_NE(linkage_call(2, 77).find("\"param\":0"), std::string::npos);
    EXPECT_EQ(g_handled.load(), 1);
    // Back to the node's own state: the master restarts.
    g_publish(0, nullptr);
    cluster_test::run("A#99 |");
    cluster_test::back_to_waiting();
    g_master = new ScriptedMaster(lan_test::master_peer(), cluster_test::local_key());
}

TEST_F(Msg, DirectionOneWithoutMasterIsRefused)
{
    cluster_test::back_to_waiting();
    char *p = text("nobody");
    EXPECT_EQ(lan_simple_mq_send(g_plain, "x", p, nullptr), -2);
    Free(p);
}

// A second library process as master: its exported send's broadcasts make
// it this node's master, and its exported initiator agrees on a key with
// this node's responder.
class Child
{
   public:
    Child()
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            vexo_test::exec_target(
                {LAN_MASTER_CHILD, cluster_test::kKey2Text, cluster_test::kLocalKey, cluster_test::kLibAddr});
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Child()
    {
        if (to_ != nullptr) {
            fputs("q\n", to_);
            fclose(to_);
        }
        if (from_ != nullptr) {
            fclose(from_);
        }
        if (pid_ > 0) {
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    std::string ask(const std::string &cmd)
    {
        fputs((cmd + "\n").c_str(), to_);
        fflush(to_);
        char buf[256] = {};
        return fgets(buf, sizeof(buf), from_) != nullptr ? std::string(buf) : "";
    }

   private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

TEST_F(Msg, SecondProcessAsMaster)
{
    // Broadcasts leave over the veth pair and come back to this namespace.
    std::system("ip route add default dev va >/dev/null 2>&1");
    cluster_test::back_to_waiting();
    Child child;
    auto confirm = [&child] {
        const u32 before = lan_cluster_confirms_heard();
        EXPECT_EQ(child.ask("c 3"), "sent 0\n");
        EXPECT_TRUE(wait_until([&] { return lan_cluster_confirms_heard() > before; }));
    };
    confirm();
    confirm();
    confirm();
    cluster_test::tick();
    confirm();
    cluster_test::tick();
    u8 st = 0;
    lan_cluster_node_s m = {};
    lan_cluster_get_state(&st, &m);
    EXPECT_EQ(st, 2);
    EXPECT_STREQ(m.id, "master-child");
    EXPECT_EQ(m.ip, 0x0A420001u);
    EXPECT_EQ(m.seq, 3u);
    const int before = kx_done.load();
    const std::string key = child.ask(std::string("k ") + cluster_test::kLibAddr);
    ASSERT_EQ(key.rfind("key 0 ", 0), 0u) << key;
    ASSERT_TRUE(wait_until([&] { return kx_done.load() > before; }));
    std::lock_guard<std::mutex> l(g_kx_mu);
    EXPECT_EQ(key.substr(6, 32), g_kx_key);
}

// Peer changes (the cluster's state callback on "sys_timer"), key
// exchanges (their result on "lpc_task" resets the dedupe), deliveries
// ("cmmod") and the sender ("lan_msg_send") all at once.
TEST_F(Msg, PathThreadsRaceCleanly)
{
    std::atomic<bool> stop{false};
    vexo_test::ClockDriver clock;
    std::thread exchanges([&] {
        lan_peer::Key16 psk;
        memcpy(psk.data(), cluster_test::kLocalKey, 16);
        while (!stop) {
            lan_peer::KxInitiator ini(psk, "127.0.0.1", 6682);
            if (ini.connected() && ini.send_rand_a()) {
                ini.answer();
                ini.closed(1000);
            }
        }
    });
    std::thread confirms([&] {
        // The master's address flips every window: a state change on
        // "sys_timer" each time, which sets the peer again.
        for (int i = 0; i < 30 && !stop; ++i) {
            const u32 ticks = lan_cluster_ticks_run();
            lan_peer::Udp &from = i % 2 == 0 ? lan_test::node_peer() : lan_test::master_peer();
            from.send_to(
                lan_peer::confirm_frame(lan_peer::confirm_text("master-A", 1000, 7), cluster_test::kKey2Text),
                cluster_test::kLibAddr, 6681);
            wait_until([&] { return lan_cluster_ticks_run() > ticks; }, 5000);
        }
    });
    std::atomic<int> accepted{0};
    std::thread sender([&] {
        for (int i = 0; i < 50; ++i) {
            char *p = text("r" + std::to_string(i));
            if (lan_simple_mq_send(g_plain, "x", p, nullptr) != 0) {
                Free(p);
            } else {
                accepted++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int i = 1; i <= 40; ++i) {
        linkage_call(3, i);
    }
    sender.join();
    confirms.join();
    stop = true;
    exchanges.join();
    ASSERT_TRUE(
        wait_until([&] { return int(sent_list().size() + freed_list().size()) >= accepted.load(); }, 60000));
    EXPECT_GT(kx_done.load(), 0);
    EXPECT_GT(peer_sets.load(), 0);
}

}  // namespace
