// Local linkage rules: parsing and adding a rule of 10 conditions and 10
// actions against cJSON_Parse of the same text (both sides free what they
// made inside the timed loop), and cond_set_detect of a 10-condition
// expression rule with a daily window: time and heap allocations per call.
// Rounds alternate which side runs first; the best round of each side
// counts. Printed: the parse ratio (target at most 2.0), ns per detection
// (target under 1000) and allocations per detection (target 0). Then, for
// a device 0, 10 and 100 stored rules watch (each rule with a daily window,
// none of them holding), rounds rotating the three: the linkage detection
// alone (dp_condition_detect), and the host's whole report call
// (dev_report_dp_json_async: the DP engine builds and publishes the report
// to a message layer that acknowledges at once, then both rule engines see
// it), p50/p90 per report and the 100-rule p90 over the unwatched one's.
// The whole report's ratio has a bound (at most 1.5) that fails the run
// when missed, as does any report answered wrongly, left unpublished or
// not taken by the rules watching it.
//
// bench_linkage [report]: "report" runs the whole-report figures only.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bench_calls.h"
#include "bench_runtime.h"
#include "lan_simple_mq.h"
#include "scene_linkage_detect.h"
#include "scene_linkage_lan_base.h"
#include "scene_linkage_priv.h"
#include "uni_time.h"
#include "vexo_hal.h"
#include "vexo_iot_com_api.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kParses = 2000;
constexpr int kDetects = 200000;
constexpr int kWatchCounts[] = {0, 10, 100};
constexpr size_t kConfigs = sizeof(kWatchCounts) / sizeof(kWatchCounts[0]);
constexpr double kReportRatioBound = 1.5;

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

// A device id of the usual 16 characters (the map compares whole ids).
std::string device_id(const char *kind, int watchers)
{
    char id[17];
    snprintf(id, sizeof(id), "%s%0*d", kind, static_cast<int>(16 - strlen(kind)), watchers);
    return id;
}

// The rule store live for reports, as a started module's is.
void live_store()
{
    if (scene_lnkage_mag.cond_map[0] == nullptr && __scene_linkage_module_reinit(0) != 0) {
        fail("no rule maps");
    }
    if (scene_lnkage_mag.mutex == nullptr && vexo_hal_mutex_create_init(&scene_lnkage_mag.mutex) != 0) {
        fail("no store mutex");
    }
    scene_lnkage_mag.inited = 1;
    __linkage_runtime_set_live(true);
}

// count rules watching dev; the condition of the last one added, through
// which a report's detection is seen (nullptr for none).
const cond_s *watch(const std::string &dev, int count)
{
    static int made = 0;
    const cond_s *probe = nullptr;
    for (int i = 0; i < count; ++i) {
        char id[kRuleIdLen + 1] = {};
        if (__scene_linkage_parse_and_add_2_mag(watcher(dev, made++).c_str(), 0, id) != 0) {
            fail("a watching rule was not added");
        }
        const linkage_rule_s *rule = __get_ll_rule(id, 0);
        if (rule == nullptr || rule->conds == nullptr || rule->conds->count != 1) {
            fail("a watching rule is not in the store");
        }
        probe = &rule->conds->conds[0];
    }
    return probe;
}

// Per-call microseconds of each configuration over the rounds: p50 of every
// sample, and the median of the rounds' p90s.
struct latencies_s {
    std::vector<double> all[kConfigs];
    std::vector<double> p90s[kConfigs];

    void add(size_t which, const std::vector<double> &round)
    {
        p90s[which].push_back(bench::percentile(round, 0.9));
        all[which].insert(all[which].end(), round.begin(), round.end());
    }
    double p50(size_t which) const { return bench::percentile(all[which], 0.5); }
    double p90(size_t which) const { return bench::median(p90s[which]); }

    // Prints each configuration and answers p90(100 rules) / p90(none).
    double print(const char *what) const
    {
        for (size_t k = 0; k < kConfigs; ++k) {
            printf("%s, %3d rules watching: p50 %.2f us, p90 %.2f us (median of %d rounds' p90)\n", what,
                   kWatchCounts[k], p50(k), p90(k), kRounds);
        }
        const double ratio = p90(kConfigs - 1) / p90(0);
        printf("%s: p90 with %d rules over p90 with none: %.2fx\n", what, kWatchCounts[kConfigs - 1], ratio);
        return ratio;
    }
};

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

/* ---- the host's whole report call ---- */

constexpr const char *kGatewayId = "gwbench000000001";
constexpr const char *kReportSchema = R"([{"id":1,"mode":"rw","property":{"type":"value","min":0,"max":1000000}}])";

// The DP engine over a message layer that acknowledges every publish at
// once, the gateway activated, and both rule engines started (LAN linkage
// without a cluster: each report is only looked at).
void report_runtime()
{
    if (!bench::dp_engine_over_instant_cloud()) {
        fail("the DP engine did not start");
    }
    bench::activated_gateway(kGatewayId, "0123456789abcdef");
    if (!bench::bind_unlimited(kGatewayId, kReportSchema, 0)) {
        fail("the gateway was not bound");
    }
    live_store();
    // Without the LAN services its message registrations fail; its report
    // pass is what a report meets, and that answers once it is set up.
    (void)lan_simple_mq_init();
    (void)lan_scene_linkage_init(kGatewayId);
    if (lan_dp_condition_detect(kGatewayId, "{}") != 0) {
        fail("LAN linkage did not start");
    }
}

// Per-call microseconds of the host reporting DP 1 of dev n times, each
// report a value the last did not have. Every call must answer 0 and
// publish once, and the rules watching dev must have taken the value.
void report_round(const char *dev, const cond_s *probe, int n, std::vector<double> &us)
{
    static i32 value = 0;
    for (int i = 0; i < n; ++i) {
        value = (value + 1) % 1000000;
        obj_dp_s dp{};
        dp.dpid = 1;
        dp.type = PROP_VALUE;
        dp.value.dp_value = value;
        const u64 before = bench::g_cloud_publishes.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        const i32 rc = dev_report_dp_json_async(dev, &dp, 1);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (rc != 0) {
            fail("a report was refused");
        }
        if (bench::g_cloud_publishes.load(std::memory_order_relaxed) != before + 1) {
            fail("a report was not published");
        }
        if (probe != nullptr && (probe->cur_val.i != value || probe->stat != CS_INVALID)) {
            fail("the rules watching the device did not take the report");
        }
    }
}

// Returns false when the bound is missed.
bool whole_reports()
{
    report_runtime();
    std::string devs[kConfigs];
    const cond_s *probes[kConfigs] = {};
    for (size_t k = 0; k < kConfigs; ++k) {
        devs[k] = device_id("rept", kWatchCounts[k]);
        if (!bench::bind_unlimited(devs[k].c_str(), kReportSchema, 1)) {
            fail("a reporting device was not bound");
        }
        probes[k] = watch(devs[k], kWatchCounts[k]);
    }
    constexpr int kReports = 10000;
    // Warm the engine's tables and caches before anything counts.
    for (size_t k = 0; k < kConfigs; ++k) {
        std::vector<double> warm;
        report_round(devs[k].c_str(), probes[k], 1000, warm);
    }
    latencies_s lat;
    bench::rotate(kRounds, kConfigs, [&](size_t which) {
        std::vector<double> one;
        one.reserve(kReports);
        report_round(devs[which].c_str(), probes[which], kReports, one);
        lat.add(which, one);
    });
    const double ratio = lat.print("whole DP report");
    const double bare = lat.p90(0);
    const double full = lat.p90(kConfigs - 1);
    printf("whole DP report: bound %.2fx %s\n", kReportRatioBound, ratio <= kReportRatioBound ? "met" : "MISSED");
    bench::table_row("DP report p90, 100 watching rules vs none (bound: ratio >= 0.67)", full, "us", bare,
                     "no rule watching", bare / full, kRounds);
    return ratio <= kReportRatioBound;
}

/* ---- parsing and detection alone ---- */

void parse_and_detect()
{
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
    bench::alternate(
        kRounds, [&] { best_lib = std::min(best_lib, timed(library)); },
        [&] { best_json = std::min(best_json, timed(json_only)); });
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
        const u64 before = bench::g_allocations.load();
        best_detect = std::min(best_detect, timed([&] {
                                   for (int i = 0; i < kDetects; ++i) {
                                       u8 result = 9;
                                       if (cond_set_detect(rule->conds, trigger, &result) != 0 || result != 1) {
                                           fail("the set does not hold");
                                       }
                                   }
                               }));
        allocs = std::max(allocs, bench::g_allocations.load() - before);
    }
    printf("cond_set_detect: %.0f ns per call (target < 1000), %.3f allocations per call (target 0)\n",
           ns_per_op(kDetects, best_detect), static_cast<double>(allocs) / kDetects);

    // The report's detection with 0, 10 and 100 rules watching the device.
    live_store();
    std::string devs[kConfigs];
    for (size_t k = 0; k < kConfigs; ++k) {
        devs[k] = device_id("watch", kWatchCounts[k]);
        (void)watch(devs[k], kWatchCounts[k]);
    }
    constexpr int kReports = 20000;
    latencies_s lat;
    bench::rotate(kRounds, kConfigs, [&](size_t which) {
        std::vector<double> one;
        one.reserve(kReports);
        detect_round(devs[which].c_str(), kWatchCounts[which] != 0, kReports, one);
        lat.add(which, one);
    });
    (void)lat.print("report detection alone");
}

}  // namespace

int main(int argc, char **argv)
{
    const bool report_only = argc > 1 && strcmp(argv[1], "report") == 0;
    // No memory pools: every Malloc reaches the platform heap and is counted.
    bench::counted_runtime();
    if (__scene_linkage_module_reinit(0) != 0) {
        fail("no rule maps");
    }
    if (!report_only) {
        parse_and_detect();
    }
    return whole_reports() ? 0 : 1;
}
