// Detection latency while a 10-action rule runs (its 30-ms pauses under the
// module mutex) with and without a localize report hanging in its cloud
// call. The localize call is the cloud table's, held until released, so the
// hang is the same in every round. Rounds alternate which case runs first;
// every report's result is checked inside the timed loop. Printed: the
// worst report latency of each case, the running list's own pauses, and the
// ratio hang / no hang (target: the worst latency never longer than the
// list's pauses, and no hang added).
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "mem_pool.h"
#include "scene_linkage.h"
#include "scene_linkage_detect.h"
#include "scene_linkage_priv.h"
#include "scene_linkage_runtime.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_work_queue.h"
#include "vexo_os_intf.h"
#include "vexo_ws_db.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 6;
constexpr u32 kActions = 10;
constexpr int kWindowMs = 500;

std::mutex hang_mu;
std::condition_variable hang_cv;
bool hanging = false;
bool in_call = false;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "bench_linkage_sync: %s\n", what);
    exit(1);
}

i32 up()
{
    return 1;
}

i32 no_rules(i32, i32, const char *, i32, cJSON **)
{
    return -1;
}

// The localize call: held while a round asks for a hang.
i32 localize(const char *, i32)
{
    std::unique_lock<std::mutex> l(hang_mu);
    in_call = true;
    hang_cv.notify_all();
    hang_cv.wait(l, [] { return !hanging; });
    in_call = false;
    return 0;
}

const linkage_cloud_ops_s kOps = {up, no_rules, localize};

std::string long_rule()
{
    std::string acts;
    for (u32 i = 0; i < kActions; ++i) {
        acts += std::string(i > 0 ? "," : "") +
                R"({"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true}})";
    }
    return R"({"id":"long","matchType":1,"conditions":[{"condType":1,"entityType":1,"trigger":0,)"
           R"("nodeId":"sensor","expr":[["$dp2",">",50]]}],"actions":[)" +
           acts + "]}";
}

std::string watcher(int i)
{
    return R"({"id":"w)" + std::to_string(i) +
           R"(","matchType":1,"conditions":[{"condType":1,"entityType":1,"trigger":0,"nodeId":"sensor",)"
           R"("expr":[["$dp3",">",)" +
           std::to_string(200 + i) + R"(]]}],"actions":[{"actionExecutor":"dpIssue","nodeId":"lamp",)"
           R"("executorProperty":{"1":false}}]})";
}

void report(const char *dps)
{
    const i32 rc = dp_condition_detect("sensor", dps, 0, 0);
    if (rc != 0 && rc != -1) {
        fail("a report was refused");
    }
}

// Worst latency of one report over the window in which the long rule runs.
double worst_ms(bool hang)
{
    std::thread reporter;
    if (hang) {
        {
            std::lock_guard<std::mutex> l(hang_mu);
            hanging = true;
        }
        char *list = static_cast<char *>(Malloc(16));
        snprintf(list, 16, "long,w0");
        reporter = std::thread([list] { __update_ruleId(list, 0); });
        std::unique_lock<std::mutex> l(hang_mu);
        hang_cv.wait(l, [] { return in_call; });
    }
    report(R"({"2":0})");
    report(R"({"2":99})");  // the long rule becomes due and runs on the worker
    double worst = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(kWindowMs);
    for (int i = 0; Clock::now() < end; ++i) {
        const std::string dps = R"({"3":)" + std::to_string(i % 100) + "}";
        const auto t0 = Clock::now();
        report(dps.c_str());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        worst = ms > worst ? ms : worst;
    }
    if (hang) {
        {
            std::lock_guard<std::mutex> l(hang_mu);
            hanging = false;
        }
        hang_cv.notify_all();
        reporter.join();
    }
    return worst;
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_ERR);
    char dir[] = "/tmp/bench_linkage_sync_XXXXXX";
    if (mkdtemp(dir) == nullptr || ws_db_init((std::string(dir) + "/").c_str(), nullptr) != 0) {
        fail("no record store");
    }
    if (vx_work_queue_init() != 0) {
        fail("no work queue");
    }
    linkage_cloud_set_ops(&kOps);
    if (scene_linkage_module_init() != 0) {
        fail("the module did not start");
    }
    scene_linkage_mod_stop_tm_msg(scene_lnkage_mag.full_update_tm[0]);
    if (scene_linkage_parse_and_add_2_mag(long_rule().c_str()) != 0) {
        fail("the long rule was refused");
    }
    for (int i = 0; i < 10; ++i) {
        if (scene_linkage_parse_and_add_2_mag(watcher(i).c_str()) != 0) {
            fail("a watching rule was refused");
        }
    }
    double worst_hang = 0;
    double worst_plain = 0;
    for (int r = 0; r < kRounds; ++r) {
        const bool hang_first = (r % 2) == 0;
        const double a = worst_ms(hang_first);
        const double b = worst_ms(!hang_first);
        const double hang = hang_first ? a : b;
        const double plain = hang_first ? b : a;
        worst_hang = hang > worst_hang ? hang : worst_hang;
        worst_plain = plain > worst_plain ? plain : worst_plain;
    }
    const double pauses = kActions * kActionPauseMs;
    printf("worst report latency while a %u-action rule runs: %.1f ms with a hanging localize call, "
           "%.1f ms without (the list's own pauses: %.0f ms)\n",
           static_cast<unsigned>(kActions), worst_hang, worst_plain, pauses);
    printf("ratio hang / no hang: %.2f; within the list's pauses: %s\n", worst_hang / worst_plain,
           worst_hang <= pauses + 50 ? "yes" : "NO");
    scene_linkage_module_uninit();
    linkage_cloud_set_ops(nullptr);
    return 0;
}
