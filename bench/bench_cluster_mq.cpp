// 1,000 messages through the simple queue and the reliable sender to a peer
// master that answers at once (the LAN peer stand-in in a second network
// namespace, UDP 6608), beside one lan_rpc_slave_call_sync per message to
// the same master, in one run, alternating which goes first over 5 rounds
// (every delivery and call checked). Prints
// messages per second, RPC calls per message, semaphore posts per batch
// and the ratio. Runs as root (network namespaces).
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "bench_lan_node.h"
#include "cluster_peer.h"
#include "gw_intf.h"
#include "lan_cluster.h"
#include "lan_cluster_inner.h"
#include "lan_msg_reliable_trans.h"
#include "lan_pro_cntl.h"
#include "lan_rpc.h"
#include "lan_simple_mq.h"
#include "mem_pool.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "temp_dir.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"
#include "vexo_os_intf.h"
#include "vexo_settings.h"
#include "vexo_ws_db.h"

namespace
{

using Clock = std::chrono::steady_clock;
constexpr char kLocalKey[] = "BENCHLOCALKEY-01";
constexpr char kKey2[] = "BENCHKEY2TEXT-01";
constexpr int kMessages = 1000;

// ---- the sender's semaphore, counted ----
std::atomic<sem_handle> g_sender_sem{nullptr};
// Armed just before the reliable sender is set up; the next semaphore created successfully is
// taken as the sender's, and the flag clears itself.
std::atomic<bool> g_capture{false};
std::atomic<u64> g_posts{0};
std::atomic<u64> g_wakes{0};
i32 c_create(sem_handle *out, u32 init, u32 max)
{
    const i32 rc = vexo_os_adapt_semaphore_create_init(out, init, max);
    // The exchange runs only after a successful create, so a failed one leaves the capture armed.
    // It also lets a single creator win if several threads create semaphores at once.
    if (rc == 0 && g_capture.exchange(false)) {
        g_sender_sem = *out;
    }
    return rc;
}
// Counts after the wait returns, so g_wakes is the number of times the sender came out of its
// wait, not how often it went in.
i32 c_wait(sem_handle s)
{
    const i32 rc = vexo_os_adapt_semaphore_wait(s);
    if (s == g_sender_sem.load()) {
        g_wakes++;
    }
    return rc;
}
i32 c_post(sem_handle s)
{
    // Counted before the real post, so the post is already in the total when the sender wakes from
    // it.
    if (s == g_sender_sem.load()) {
        g_posts++;
    }
    return vexo_os_adapt_semaphore_post(s);
}
// Timed waits and releases go straight to the system adapter and are not counted.
const os_semaphore_intf_s kSems = {c_create, c_wait, vexo_os_adapt_semaphore_waittimeout, c_post,
                                   vexo_os_adapt_semaphore_release};

// ---- delivery records ----
std::atomic<int> g_delivered{0};
// Joins the queued texts with '|' into one Malloc'd, terminated string: "a", "b" and "c" become
// "a|b|c". The separator is what sent() counts, so the two must change together.
void merge(lan_msg_merge_s *m, void *)
{
    std::string all;
    for (u8 i = 0; i < m->count; ++i) {
        all += (i != 0 ? "|" : "") + std::string(static_cast<char *>(m->msgs[i]));
    }
    char *p = static_cast<char *>(Malloc(u32(all.size() + 1)));
    memcpy(p, all.c_str(), all.size() + 1);
    m->merged = p;
}
// Recovers the number of messages in a batch from its text, one more than its separators: "a|b|c"
// has two and adds 3. This holds because text() never produces a '|'.
void sent(i32, const char *, void *data, void *)
{
    g_delivered += int(std::count(static_cast<char *>(data),
                                  static_cast<char *>(data) + strlen(static_cast<char *>(data)), '|')) +
                   1;
}

lan_peer::Udp *g_master_sock = nullptr;

// Builds a Malloc'd message that the caller must Free or hand on. For example, i = 8 gives
// {"dps":{"1":8},"cid":"c1"}, as 8 % 7 is 1; the cid takes seven values in turn.
char *text(int i)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "{\"dps\":{\"1\":%d},\"cid\":\"c%d\"}", i, i % 7);
    const size_t n = strlen(buf) + 1;
    char *p = static_cast<char *>(Malloc(u32(n)));
    memcpy(p, buf, n);
    return p;
}

}  // namespace

int main()
{
    vexo_test::TempDir dir;
    g_master_sock = bench::start_lan_node("bench_cluster_mq", dir, kLocalKey, kKey2);
    if (g_master_sock == nullptr) {
        return 1;
    }
    lan_cluster_node_s self = {};
    strcpy(self.id, "bench-node");
    self.cap = 100;
    if (lan_cluster_init(&self) != 0 || lan_pro_cntl_init(0) != 0) {
        fprintf(stderr, "cluster did not start\n");
        return 1;
    }
    // Swapped in after the cluster and control server have started and before the reliable
    // sender's init, so that semaphores created by those earlier inits cannot be captured as the
    // sender's.
    vexo_os_adapt_reg_intf(INTF_SEMAPHORE, const_cast<os_semaphore_intf_s *>(&kSems));
    vexo_os_semaphore_intf_init();
    g_capture = true;
    const u16 prm[4] = {1, 5, 10, 5};
    lan_smp_mq_send_node_s *svc = nullptr;
    // Uses the same method name as the direct calls, so both sides send the master the same kind
    // of request.
    lan_smp_mq_send_svc_s cfg = {"LAN_DP_REPORT", merge, nullptr, sent, nullptr, LAN_SMP_MQ_TO_MASTER};
    if (lan_msg_reli_trans_init(prm) != 0 || lan_simple_mq_init() != 0 ||
        lan_simple_mq_add_send_service(&cfg, &svc) != 0) {
        fprintf(stderr, "reliable sender did not start\n");
        return 1;
    }
    if (!bench::join_stand_in_master(*g_master_sock, kKey2)) {
        return 1;
    }
    if (lan_msg_add_peer_node("master-bench") != 0) {
        fprintf(stderr, "no peer for the sender\n");
        return 1;
    }
    // Answers on the same socket the join used, so it is created only once the join is over.
    lan_peer::ScriptedMaster master(*g_master_sock, reinterpret_cast<const uint8_t *>(kLocalKey));

    std::vector<double> queued_rate;
    std::vector<double> direct_rate;
    std::vector<double> queued_busy_rate;
    // These three are overwritten by each queued round, so the figures printed at the end are
    // those of the last one, while the rates are medians over all rounds.
    double calls_per_msg = 0;
    u64 posts = 0;
    u64 wakes = 0;
    int failures = 0;
    // One timed round: queues all the messages, then waits until sent() has accounted for each of
    // them. The counters are read before and after because they run on across rounds.
    auto queued = [&] {
        g_delivered = 0;
        const size_t calls0 = master.count();
        const u64 p0 = g_posts.load();
        const u64 w0 = g_wakes.load();
        const auto t0 = Clock::now();
        for (int i = 0; i < kMessages; ++i) {
            char *p = text(i);
            // On success the text is left to the queue; only a refused message is freed here.
            const i32 rc = lan_simple_mq_send(svc, "", p, nullptr);
            if (rc != 0) {
                fprintf(stderr, "queue %d: %d\n", i, int(rc));
                Free(p);
                failures++;
            }
        }
        // The 60 seconds run from the start of queueing, not from the last send. A refused message
        // keeps the count below kMessages, so such a round waits out the limit and records a
        // second failure.
        while (g_delivered.load() < kMessages && Clock::now() - t0 < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (g_delivered.load() != kMessages) {
            fprintf(stderr, "delivered %d of %d\n", g_delivered.load(), kMessages);
            failures++;
        }
        queued_rate.push_back(kMessages / s);
        calls_per_msg = double(master.count() - calls0) / kMessages;
        posts = g_posts.load() - p0;
        wakes = g_wakes.load() - w0;
        // The sender's fixed 100 ms gather pause per batch, taken out.
        queued_busy_rate.push_back(kMessages / std::max(1e-6, s - 0.1 * double(wakes)));
    };
    // The baseline: each message is built, sent and answered before the next, so its rate includes
    // one full round trip per message.
    auto direct = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < kMessages; ++i) {
            char *p = text(i);
            jrpc_s req = {};
            jrpc_create_request(&req, "LAN_DP_REPORT", i);
            jrpc_write_string(&req, JRPC_PARAMS, "param", p);
            jrpc_write_int(&req, JRPC_PARAMS, "seq", i + 1);
            jrpc_s resp = {};
            const i32 rc = lan_rpc_slave_call_sync(&req, &resp, 1);
            if (rc != 0) {
                fprintf(stderr, "direct call %d: %d\n", i, int(rc));
                failures++;
            }
            jrpc_delete(&req);
            jrpc_delete(&resp);
            // Freed last, so the text stays valid for as long as the request made from it exists.
            Free(p);
        }
        direct_rate.push_back(kMessages / std::chrono::duration<double>(Clock::now() - t0).count());
    };
    constexpr int kRounds = 5;
    // Over five rounds the queue goes first in three (0, 2 and 4) and the direct calls in two.
    bench::alternate(kRounds, queued, direct);
    // Averages the two middle values when the count is even; with five rounds both indexes are 2,
    // so it is the plain middle one.
    auto med = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
    };
    printf("queued (simple queue, reliable sender): %.0f msg/s, %.3f RPC calls per message\n",
           med(queued_rate), calls_per_msg);
    printf("  last run: %llu semaphore posts, %llu sender wake-ups (batches)\n", (unsigned long long)posts,
           (unsigned long long)wakes);
    printf("direct (one lan_rpc_slave_call_sync per message): %.0f msg/s\n", med(direct_rate));
    printf(
        "ratio queued/direct: %.2f (target at least 2); without the gather pause: %.0f msg/s, ratio %.2f; "
        "failures %d\n",
        med(queued_rate) / med(direct_rate), med(queued_busy_rate), med(queued_busy_rate) / med(direct_rate),
        failures);
    // These figures are rates, not times, so the library's goes on top: above 1 still means the
    // library is faster.
    bench::table_row("LAN cluster queue 1,000 messages", med(queued_rate), "msg/s", med(direct_rate),
                     "one RPC call per message", med(queued_rate) / med(direct_rate), kRounds);
    return failures == 0 ? 0 : 1;
}
