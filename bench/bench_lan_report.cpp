// LAN DP reports from lan_dp_condition_detect to a peer master (the LAN peer
// stand-in in a second network namespace, UDP 6608), with the LAN device
// base and LAN linkage started as the gateway starts them: latency from the
// report call to the master's receipt, p50/p99 at 10 and 100 reports/s
// (alternating, every report checked), and what the report call itself
// costs with a master (queued) beside without one. Runs as root (network
// namespaces).
#include <cjson/cJSON.h>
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
#include "lan_dev_base.h"
#include "lan_pro_cntl.h"
#include "runtime_base.h"
#include "scene_linkage_lan_base.h"
#include "sys_timer.h"
#include "temp_dir.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_settings.h"
#include "vexo_ws_db.h"

namespace
{

using Clock = std::chrono::steady_clock;
// Goes into the store as the node's local key and to the scripted master as raw bytes, so both
// ends hold the same 16 characters.
constexpr char kLocalKey[] = "BENCHLOCALKEY-02";
constexpr char kKey2[] = "BENCHKEY2TEXT-02";
// Size of the tables below and the upper limit take() accepts. The runs in main use numbers 0 to
// 919: 2 x (60 + 400).
constexpr int kMax = 100000;

lan_peer::Udp *g_master_sock = nullptr;

// Receipt times by report number; a report arriving twice or altered counts
// as a failure.
std::mutex g_mu;
std::vector<Clock::time_point> g_sent(kMax);
std::vector<Clock::time_point> g_got(kMax);
// Flags are 0 or 1, so run() can sum them to count arrivals.
std::vector<char> g_seen(kMax, 0);
// Also counts the masterless calls in main that do not answer 0; any nonzero total makes the
// program exit with 1.
int g_bad = 0;

// Files one report under the number carried in DP 2. The caller holds g_mu. A missing "dps", "2"
// or "cid" comes back from cJSON as NULL and fails the type checks, and the range check comes
// before the number is used as an index.
void take(const cJSON *item, Clock::time_point now)
{
    const cJSON *dps = cJSON_GetObjectItemCaseSensitive(item, "dps");
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(dps, "2");
    const cJSON *cid = cJSON_GetObjectItemCaseSensitive(item, "cid");
    if (!cJSON_IsNumber(v) || !cJSON_IsString(cid) || strcmp(cid->valuestring, "bench-dev") != 0 ||
        v->valueint < 0 || v->valueint >= kMax || g_seen[size_t(v->valueint)] != 0) {
        g_bad++;
        return;
    }
    g_seen[size_t(v->valueint)] = 1;
    g_got[size_t(v->valueint)] = now;
}

lan_peer::Action on_request(const lan_peer::Request &r)
{
    // Stamped before the parse and the lock, so neither adds to the latency. Reports that share
    // one array get the same receipt time.
    const auto now = Clock::now();
    if (r.method != "LAN_DP_REPORT") {
        return {};
    }
    // A text that does not parse gives NULL, which is neither array nor object: it counts as one
    // bad report, and cJSON_Delete accepts the NULL.
    cJSON *root = cJSON_Parse(r.param.c_str());
    std::lock_guard<std::mutex> l(g_mu);
    if (cJSON_IsArray(root)) {
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, root)
        {
            take(item, now);
        }
    } else if (cJSON_IsObject(root)) {
        take(root, now);
    } else {
        g_bad++;
    }
    cJSON_Delete(root);
    return {};
}

// latency_ms has entries only for reports that arrived, call_us has one for every call made.
struct Result {
    std::vector<double> latency_ms;
    std::vector<double> call_us;
    int lost = 0;
};

// Numbers run on across runs and are not reused, so a late report from one run cannot pass for one
// of the next, and g_seen can tell a repeat.
int g_next = 0;

// n reports at rate per second; waits for all and returns what it saw.
Result run(int n, int rate)
{
    Result res;
    const int first = g_next;
    g_next += n;
    // Rate 10 gives 100000 us between reports, rate 100 gives 10000 us.
    const auto period = std::chrono::microseconds(1000000 / rate);
    auto t = Clock::now();
    for (int i = first; i < first + n; ++i) {
        // Sleeps to an absolute time: a slow call does not push the later reports back, and those
        // already due follow without a pause.
        std::this_thread::sleep_until(t);
        char dps[32];
        snprintf(dps, sizeof(dps), "{\"2\":%d}", i);
        // Start of both figures, so the latency includes the time spent inside the call itself.
        const auto c0 = Clock::now();
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_sent[size_t(i)] = c0;
        }
        const i32 rc = lan_dp_condition_detect("bench-dev", dps);
        res.call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
        // A refused report is only printed here; if it never arrives, it shows up in lost.
        if (rc != 0) {
            fprintf(stderr, "report %d: %d\n", i, int(rc));
        }
        t += period;
    }
    // The 20 s count from the end of sending. The 5 ms polling does not blur the latencies,
    // because on_request has already stamped the receipt.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        int have = 0;
        {
            std::lock_guard<std::mutex> l(g_mu);
            for (int i = first; i < first + n; ++i) {
                have += g_seen[size_t(i)];
            }
        }
        if (have == n || Clock::now() > deadline) {
            res.lost = n - have;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> l(g_mu);
    for (int i = first; i < first + n; ++i) {
        // A lost report has no receipt time, so it must stay out of the latencies.
        if (g_seen[size_t(i)] != 0) {
            res.latency_ms.push_back(
                std::chrono::duration<double, std::milli>(g_got[size_t(i)] - g_sent[size_t(i)]).count());
        }
    }
    return res;
}

void merge_into(Result &all, const Result &r)
{
    all.latency_ms.insert(all.latency_ms.end(), r.latency_ms.begin(), r.latency_ms.end());
    all.call_us.insert(all.call_us.end(), r.call_us.begin(), r.call_us.end());
    all.lost += r.lost;
}

}  // namespace

int main()
{
    vexo_test::TempDir dir;
    g_master_sock = bench::start_lan_node("bench_lan_report", dir, kLocalKey, kKey2);
    if (g_master_sock == nullptr) {
        return 1;
    }
    if (lan_pro_cntl_init(0) != 0 || lan_dev_base_init("bench-gw") != 0 ||
        lan_scene_linkage_init("bench-gw") != 0) {
        fprintf(stderr, "LAN device base did not start\n");
        return 1;
    }
    // Uses the same socket that sends the confirms, and needs the node's local key.
    lan_peer::ScriptedMaster master(*g_master_sock, reinterpret_cast<const uint8_t *>(kLocalKey));
    master.script(on_request);
    if (!bench::join_stand_in_master(*g_master_sock, kKey2)) {
        return 1;
    }
    // Keep the master confirmed while the runs go on.
    const lan_peer::Bytes confirm = bench::stand_in_confirm(kKey2, 1);
    std::atomic<bool> stop{false};
    // Repeats the confirm with seq 1, the one used to join; another seq would mean a restarted
    // master.
    std::thread keep([&] {
        while (!stop) {
            g_master_sock->send_to(confirm, "10.66.0.1", 6681);
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    });
    Result slow;
    Result fast;
    // The order is slow, fast, fast, slow, so a steady drift of the machine weighs on both rates
    // alike. In total 120 slow and 800 fast reports.
    for (int r = 0; r < 2; ++r) {
        if (r % 2 == 0) {
            merge_into(slow, run(60, 10));
            merge_into(fast, run(400, 100));
        } else {
            merge_into(fast, run(400, 100));
            merge_into(slow, run(60, 10));
        }
    }
    stop = true;
    // The keeper must have ended before the seq 2 confirm goes out, or its seq 1 confirms would
    // mix with it. This can take the rest of its 2 s sleep.
    keep.join();
    // The same call without a master: a new master seq drops it.
    g_master_sock->send_to(bench::stand_in_confirm(kKey2, 2), "10.66.0.1", 6681);
    u8 st = 0;
    // Waits up to 20 s (400 x 50 ms) for state 0 and goes on either way; the state reached is
    // printed with the results.
    for (int w = 0; w < 400; ++w) {
        lan_cluster_get_state(&st, nullptr);
        if (st == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> none_us;
    for (int i = 0; i < 2000; ++i) {
        const auto c0 = Clock::now();
        // Number 1 was already used in the first run, so if that report arrived, a copy reaching
        // the master now would count as a repeat.
        if (lan_dp_condition_detect("bench-dev", "{\"2\":1}") != 0) {
            g_bad++;
        }
        none_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
    }
    printf("LAN reports, call to master receipt (state %d at the end):\n", int(st));
    printf("  10/s:  %zu reports, p50 %.1f ms, p99 %.1f ms, lost %d (target p99 < 150 ms, no loss)\n",
           slow.latency_ms.size(), bench::percentile(slow.latency_ms, 0.5),
           bench::percentile(slow.latency_ms, 0.99), slow.lost);
    printf("  100/s: %zu reports, p50 %.1f ms, p99 %.1f ms, lost %d\n", fast.latency_ms.size(),
           bench::percentile(fast.latency_ms, 0.5), bench::percentile(fast.latency_ms, 0.99), fast.lost);
    // Call costs of both rates are pooled: 920 samples against the 2000 without a master.
    std::vector<double> with_master = slow.call_us;
    with_master.insert(with_master.end(), fast.call_us.begin(), fast.call_us.end());
    printf(
        "report call: with a master (queued) p50 %.2f us p99 %.2f us; without a master p50 %.2f us p99 %.2f "
        "us; "
        "extra p50 %.2f us (target at most 20 us)\n",
        bench::percentile(with_master, 0.5), bench::percentile(with_master, 0.99),
        bench::percentile(none_us, 0.5), bench::percentile(none_us, 0.99),
        bench::percentile(with_master, 0.5) - bench::percentile(none_us, 0.5));
    printf("bad or repeated reports: %d\n", g_bad);
    // Only bad, repeated or lost reports fail the run; the latency and call cost targets are just
    // printed.
    return (g_bad == 0 && slow.lost == 0 && fast.lost == 0) ? 0 : 1;
}
