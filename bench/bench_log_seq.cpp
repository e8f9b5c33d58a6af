// The sequenced-log recorder's costs to its callers and to "cmmod".
// 1. A normal insert into an open sequence, per call (target: median under
//    5 us), and closing a 10-item sequence (the error item renders the line
//    and posts it) beside snprintf of the same line in one call, in the same
//    run, rounds alternating which goes first (target: closing at most 3x
//    the snprintf).
// 2. Latency of other "cmmod" messages (posted every 2 ms, from post to
//    run) while closed sequences arrive and every upload fails, so lines go
//    to the sequence files and the sync retries; beside the same probe on an
//    idle "cmmod" in the same run. Reported as p50 / p99 / max.
// Log lines go to an output table that discards them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "gw_intf.h"
#include "log_seq.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace
{

using Clock = std::chrono::steady_clock;

void discard(const char *) {}
i32 no_op()
{
    return 0;
}
os_output_intf_s g_quiet{discard, no_op, no_op};

double ns_of(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::nano>(b - a).count();
}

// ---- uploads -----------------------------------------------------------------

std::atomic<bool> uploads_fail{false};
std::atomic<u64> uploaded{0};
std::string first_line;

i32 upload(const char *text)
{
    if (uploads_fail.load()) {
        return -1;
    }
    if (uploaded.fetch_add(1) == 0) {
        first_line = text;
    }
    return 0;
}

// ---- 1. insert and close -----------------------------------------------------

constexpr int kItems = 10;

void insert_and_close()
{
    constexpr int kCycles = 20000;
    std::vector<double> insert_ns, close_ns, printf_ns;
    insert_ns.reserve(kCycles * (kItems - 1));
    bool ok = true;
    char buf[1024];
    const u32 now = uni_time_get_posix();
    posix_tm_s tm{};
    uni_gmtime_r(&now, &tm);
    auto close_round = [&](int round) {
        for (int c = 0; c < kCycles / 10; ++c) {
            const i32 base = round * kCycles + c * kItems;
            for (int i = 1; i < kItems; ++i) {
                const auto a = Clock::now();
                const i32 rc =
                    log_seq_insert_log("bench", static_cast<u8>(i), LOG_SEQ_TYPE_INT, log_seq_int(base + i));
                const auto b = Clock::now();
                ok = ok && rc == 0;
                insert_ns.push_back(ns_of(a, b));
            }
            // A new trigger value each time: every close renders its line.
            const auto a = Clock::now();
            const i32 rc =
                log_seq_insert_error_log("bench", kItems, LOG_SEQ_TYPE_INT, log_seq_int(base + kItems));
            const auto b = Clock::now();
            ok = ok && rc == 0;
            close_ns.push_back(ns_of(a, b));
        }
    };
    auto printf_round = [&](int round) {
        for (int c = 0; c < kCycles / 10; ++c) {
            const i32 v = round * kCycles + c * kItems;
            const auto a = Clock::now();
            const int n = snprintf(
                buf, sizeof(buf),
                "%s | 1.0.0 | %02d-%02d %02d:%02d:%02d | erc:%d | [%d:%d | %d:%d | %d:%d | %d:%d | "
                "%d:%d | %d:%d | %d:%d | %d:%d | %d:%d | %d:%d]",
                "bench", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, 1, v + 1, 2, v + 2,
                3, v + 3, 4, v + 4, 5, v + 5, 6, v + 6, 7, v + 7, 8, v + 8, 9, v + 9, 10, v + 10);
            const auto b = Clock::now();
            ok = ok && n > 0 && buf[n - 1] == ']';
            printf_ns.push_back(ns_of(a, b));
        }
    };
    for (int r = 0; r < 10; ++r) {
        if (r % 2 == 0) {
            close_round(r);
            printf_round(r);
        } else {
            printf_round(r);
            close_round(r);
        }
    }
    // Every closed line reaches the upload, the same text as the snprintf
    // behind its time.
    const u64 want = kCycles;
    for (int i = 0; i < 5000 && uploaded.load() < want; ++i) {
        vexo_hal_system_sleep(1);
    }
    const std::string items = first_line.substr(first_line.find("erc:"));
    ok = ok && uploaded.load() == want &&
         items == "erc:0 | [1:1 | 2:2 | 3:3 | 4:4 | 5:5 | 6:6 | 7:7 | 8:8 | 9:9 | 10:10]";
    const double ins = bench::median(insert_ns);
    const double cls = bench::median(close_ns);
    const double prt = bench::median(printf_ns);
    printf("normal insert: median %.2f us, p99 %.2f us (target median < 5 us)\n", ins / 1000,
           bench::percentile(insert_ns, 0.99) / 1000);
    printf(
        "closing a %d-item sequence: median %.2f us; snprintf of its line %.2f us; ratio %.2fx (target <= "
        "3x)%s\n",
        kItems, cls / 1000, prt / 1000, cls / prt, ok ? "" : "  [RESULT CHECK FAILED]");
    // What a close spends handing its line over: one "cmmod" message of the
    // line's size (allocation, queue, wake of the thread).
    msg_id sink = 0;
    (void)cmmod_reg_msgcb([](msg_entry_s *) {}, &sink);
    std::vector<double> post_ns;
    for (int i = 0; i < kCycles; ++i) {
        const auto a = Clock::now();
        const i32 rc =
            cmmod_post_msg_malloc(sink, first_line.c_str(), static_cast<u32>(first_line.size() + 1));
        const auto b = Clock::now();
        if (rc == 0) {
            post_ns.push_back(ns_of(a, b));
        }
        if (i % 64 == 63) {
            vexo_hal_system_sleep(1);
        }
    }
    printf("  of which handing a line of %zu bytes to \"cmmod\" alone: median %.2f us\n", first_line.size(),
           bench::median(post_ns) / 1000);
}

// ---- 2. "cmmod" latency while uploads fail ----------------------------------

msg_id probe_id = 0;
std::vector<double> *probe_sink = nullptr;

void probe_cb(msg_entry_s *m)
{
    Clock::time_point sent;
    memcpy(&sent, m->pMsgData, sizeof(sent));
    probe_sink->push_back(ns_of(sent, Clock::now()) / 1e6);
}

std::vector<double> probe(double seconds, bool load)
{
    std::vector<double> ms;
    probe_sink = &ms;
    std::atomic<bool> stop{false};
    std::atomic<u64> closed{0};
    std::thread writer;
    if (load) {
        writer = std::thread([&] {
            i32 v = 0;
            while (!stop.load()) {
                for (int i = 1; i < kItems; ++i) {
                    (void)log_seq_insert_log("loadseq", static_cast<u8>(i), LOG_SEQ_TYPE_INT, log_seq_int(i));
                }
                (void)log_seq_insert_error_log("loadseq", kItems, LOG_SEQ_TYPE_INT, log_seq_int(++v));
                ++closed;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    size_t posted = 0;
    while (Clock::now() < end) {
        const Clock::time_point now = Clock::now();
        if (cmmod_post_msg_malloc(probe_id, &now, sizeof(now)) == 0) {
            ++posted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    if (writer.joinable()) {
        writer.join();
    }
    while (ms.size() < posted) {
        vexo_hal_system_sleep(10);
    }
    if (load) {
        printf("  %llu sequences closed during the run\n", static_cast<unsigned long long>(closed.load()));
    }
    return ms;
}

void cmmod_latency(const char *dir)
{
    (void)cmmod_reg_msgcb(probe_cb, &probe_id);
    uploads_fail = true;
    (void)log_seq_clean();
    const std::vector<double> idle = probe(3, false);
    const std::vector<double> busy = probe(5, true);
    const std::vector<double> idle2 = probe(3, false);
    std::vector<double> all_idle = idle;
    all_idle.insert(all_idle.end(), idle2.begin(), idle2.end());
    printf(
        "\"cmmod\" message latency, idle:                  p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu "
        "probes)\n",
        bench::percentile(all_idle, 0.5), bench::percentile(all_idle, 0.99),
        *std::max_element(all_idle.begin(), all_idle.end()), all_idle.size());
    printf(
        "\"cmmod\" message latency, uploads failing:       p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu "
        "probes)\n",
        bench::percentile(busy, 0.5), bench::percentile(busy, 0.99),
        *std::max_element(busy.begin(), busy.end()), busy.size());
    const std::string cmd = std::string("ls ") + dir + " | grep -c logseq";
    printf("  sequence files left behind: ");
    fflush(stdout);
    (void)system(cmd.c_str());
}

}  // namespace

int main()
{
    bench::count_allocations();
    vexo_base_utilities_init(nullptr, nullptr);
    // After the start-up, which puts the platform's tables in place.
    vexo_os_adapt_reg_intf(INTF_OUTPUT, &g_quiet);
    vexo_os_output_intf_init();
    SetLogManageAttr(LOG_LEVEL_NOTICE);
    if (cmmod_init() != 0 || system_timer_init() != 0) {
        printf("runtime did not start\n");
        return 1;
    }
    char dir[] = "/tmp/bench_log_seq_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 1;
    }
    const std::string prefix = std::string(dir) + "/";
    (void)uni_time_set_posix(1772892309, TIME_SOURCE_CLOUD);
    gw_nw_status_set_override(GW_NW_CLOUD);
    if (log_seq_init(prefix.c_str(), upload) != 0) {
        printf("recorder did not start\n");
        return 1;
    }
    insert_and_close();
    cmmod_latency(dir);
    const std::string rm = std::string("rm -rf ") + dir;
    (void)system(rm.c_str());
    return 0;
}
