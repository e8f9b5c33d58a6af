// Local linkage rules: parsing and adding a rule of 10 conditions and 10
// actions against cJSON_Parse of the same text (both sides free what they
// made inside the timed loop), and cond_set_detect of a 10-condition
// expression rule with a daily window: time and heap allocations per call.
// Rounds alternate which side runs first; the best round of each side
// counts. Printed: the parse ratio (target at most 2.0), ns per detection
// (target under 1000) and allocations per detection (target 0). Then the
// linkage detection a DP report runs (dp_condition_detect) for a device 0,
// 10 and 100 stored rules watch, each rule with a daily window, rounds
// alternating the three: p50/p90 per report and the 100-rule p90 over the
// bare report's (a report that reaches no rule).
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bench_calls.h"
#include "scene_linkage_detect.h"
#include "scene_linkage_priv.h"
#include "uni_time.h"
#include "vexo_hal.h"
#include "vexo_os_intf.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kParses = 2000;
constexpr int kDetects = 200000;

std::atomic<u64> g_allocs{0};
os_memory_intf_s g_counting{};
void *(*g_malloc)(u32) = nullptr;

void *counting_malloc(u32 size)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return g_malloc(size);
}

std::string rule_text()
{
    std::string conds;
    std::string acts;
    for (int i = 1; i <= 10; ++i) {
        conds += (i > 1 ? "," : "") + std::string(R"({"condType":1,"entityType":1,"trigger":0,"nodeId":"dev)") +
                 std::to_string(i) + R"(","expr":[["$dp)" + std::to_string(i) + R"(",">=",)" + std::to_string(i * 3) +
                 "]]}";
        acts += (i > 1 ? "," : "") + std::string(R"({"actionExecutor":"dpIssue","nodeId":"lamp)") + std::to_string(i) +
                R"(","executorProperty":{")" + std::to_string(i) + R"(":true,"20":"scene_)" + std::to_string(i) +
                R"("},"strategyProperty":{"check":true}})";
    }
    return R"({"id":"benchrule000000001","name":"bench","enabled":true,"matchType":3,)"
           R"x("expr":"(C1&&C2&&C3)||(C4&&C5)||C6&&C7&&C8||(C9||C10)","ruleType":0,"conditions":[)x" +
           conds + R"(],"timeCond":{"loops":127,"sTm":"00:00","eTm":"23:59"},"actions":[)" + acts + "]}";
}

double ns_per_op(int n, double seconds)
{
    return seconds * 1e9 / n;
}

template <typename Fn>
double timed(Fn fn)
{
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void fail(const char *what)
{
    fprintf(stderr, "bench_linkage: %s\n", what);
    exit(1);
}

// A rule watching dev's DP 1 that never holds (the report's value stays
// below it), so every report runs the detection and queues no action.
std::string watcher(const std::string &dev, int n)
{
    char id[32];
    snprintf(id, sizeof(id), "benchwatch%09d", n);
    return std::string(R"({"id":")") + id +
           R"(","name":"w","enabled":true,"matchType":1,"ruleType":0,"conditions":[{"condType":1,)"
           R"("entityType":1,"trigger":0,"nodeId":")" +
           dev + R"(","expr":[["$dp1",">=",1000000]]}],"timeCond":{"loops":127,"sTm":"00:00","eTm":"23:59"},)"
                 R"("actions":[{"actionExecutor":"dpIssue","nodeId":"lamp1","executorProperty":{"1":true},)"
                 R"("strategyProperty":{"check":true}}]})";
}

// Per-report microseconds of dp_condition_detect for dev over n reports.
void detect_round(const char *dev, bool watched, int n, std::vector<double> &us)
{
    for (int i = 0; i < n; ++i) {
        char dps[32];
        snprintf(dps, sizeof(dps), "{\"1\":%d}", i % 1000);
        const auto t0 = Clock::now();
        const i32 rc = dp_condition_detect(dev, dps, 0, 0);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // A watched device's report is taken (0); an unwatched one finds no rule (-1).
        if (rc != (watched ? 0 : -1)) {
            fail("the report's detection answered wrongly");
        }
    }
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    uni_time_init();
    // No memory pools: every Malloc reaches the platform heap and is counted.
    g_counting = *static_cast<const os_memory_intf_s *>(vexo_os_adapter_get_intf(INTF_MEMORY));
    g_malloc = g_counting.malloc;
    g_counting.malloc = counting_malloc;
    vexo_os_adapt_reg_intf(INTF_MEMORY, &g_counting);
    if (__scene_linkage_module_reinit(0) != 0) {
        fail("no rule maps");
    }
    const std::string text = rule_text();

    auto library = [&] {
        for (int i = 0; i < kParses; ++i) {
            if (__scene_linkage_parse_and_add_2_mag(text.c_str(), 0, nullptr) != 0 ||
                scene_lnkage_mag.rules[0] == nullptr) {
                fail("the rule was not added");
            }
            linkage_rule_s *rule = vexo_list_entry(scene_lnkage_mag.rules[0], linkage_rule_s, link);
            if (rule->conds->count != 10 || rule->actions->count != 10) {
                fail("the rule lost conditions or actions");
            }
            __delete_scene_linkage_2_manage(rule, 0);
            __free_scene_linkage(rule);
        }
    };
    auto json_only = [&] {
        for (int i = 0; i < kParses; ++i) {
            cJSON *root = cJSON_Parse(text.c_str());
            if (root == nullptr || cJSON_GetArraySize(cJSON_GetObjectItem(root, "actions")) != 10) {
                fail("cJSON_Parse failed");
            }
            cJSON_Delete(root);
        }
    };
    double best_lib = 1e9;
    double best_json = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        if (r % 2 == 0) {
            best_lib = std::min(best_lib, timed(library));
            best_json = std::min(best_json, timed(json_only));
        } else {
            best_json = std::min(best_json, timed(json_only));
            best_lib = std::min(best_lib, timed(library));
        }
    }
    printf("parse+add: %.0f ns per rule, cJSON_Parse: %.0f ns per text, ratio %.2f (target <= 2.0)\n",
           ns_per_op(kParses, best_lib), ns_per_op(kParses, best_json), best_lib / best_json);

    if (__scene_linkage_parse_and_add_2_mag(text.c_str(), 0, nullptr) != 0) {
        fail("the detection rule was not added");
    }
    linkage_rule_s *rule = vexo_list_entry(scene_lnkage_mag.rules[0], linkage_rule_s, link);
    for (u32 i = 0; i < rule->conds->count; ++i) {
        rule->conds->conds[i].stat = (i % 3 == 0) ? CS_READY : CS_INVALID;
    }
    const cond_s *trigger = &rule->conds->conds[9];
    double best_detect = 1e9;
    u64 allocs = 0;
    for (int r = 0; r < kRounds; ++r) {
        const u64 before = g_allocs.load();
        best_detect = std::min(best_detect, timed([&] {
                                   for (int i = 0; i < kDetects; ++i) {
                                       u8 result = 9;
                                       if (cond_set_detect(rule->conds, trigger, &result) != 0 || result != 1) {
                                           fail("the set does not hold");
                                       }
                                   }
                               }));
        allocs = std::max(allocs, g_allocs.load() - before);
    }
    printf("cond_set_detect: %.0f ns per call (target < 1000), %.3f allocations per call (target 0)\n",
           ns_per_op(kDetects, best_detect), static_cast<double>(allocs) / kDetects);

    // The report's detection with 0, 10 and 100 rules watching the device;
    // the store is live for reports as a started module's is.
    if (scene_lnkage_mag.mutex == nullptr && vexo_hal_mutex_create_init(&scene_lnkage_mag.mutex) != 0) {
        fail("no store mutex");
    }
    scene_lnkage_mag.inited = 1;
    // Reports are detected only while the module is live, as a started one is.
    __linkage_runtime_set_live(true);
    constexpr int kWatchCounts[] = {0, 10, 100};
    int made = 0;
    for (int count : kWatchCounts) {
        const std::string dev = "watch" + std::to_string(count);
        for (int i = 0; i < count; ++i) {
            if (__scene_linkage_parse_and_add_2_mag(watcher(dev, made++).c_str(), 0, nullptr) != 0) {
                fail("a watching rule was not added");
            }
        }
    }
    constexpr int kReports = 20000;
    std::vector<double> lat[3];
    std::vector<double> p90s[3];
    for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            const int which = (k + r) % 3;
            const std::string dev = "watch" + std::to_string(kWatchCounts[which]);
            std::vector<double> one;
            one.reserve(kReports);
            detect_round(dev.c_str(), kWatchCounts[which] != 0, kReports, one);
            p90s[which].push_back(bench::percentile(one, 0.9));
            lat[which].insert(lat[which].end(), one.begin(), one.end());
        }
    }
    for (int k = 0; k < 3; ++k) {
        printf("report detection, %3d rules watching: p50 %.2f us, p90 %.2f us (median of %d rounds' p90)\n",
               kWatchCounts[k], bench::percentile(lat[k], 0.5), bench::median(p90s[k]), kRounds);
    }
    const double bare = bench::median(p90s[0]);
    const double hundred = bench::median(p90s[2]);
    printf("p90 with 100 rules over p90 with none: %.2fx\n", hundred / bare);
    bench::table_row("linkage detection p90, 100 rules vs none", hundred, "us", bare, "no rule watching",
                     bare / hundred, kRounds);
    return 0;
}
