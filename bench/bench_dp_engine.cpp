// The DP engine's own cost, without a network: commands per second through
// the intake to a no-op host callback (beside bare messages through the same
// "cmmod" queue), and reports per second from four host threads against a
// message layer that acknowledges at once. Rounds alternate; medians print.
#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_runtime.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "sf_priv.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_hal.h"

namespace
{

using Clock = std::chrono::steady_clock;

// The DP 2 range has to hold the numbers sent below: commands() goes up to 19999 and reports() up
// to 34999 over the seven rounds.
constexpr const char *kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                                R"({"id":2,"mode":"rw","property":{"type":"value","min":0,"max":1000000}},)"
                                R"({"id":3,"mode":"rw","property":{"type":"string","maxlen":32}}])";

// Callbacks raise these counters while the timing functions poll them, hence atomics. Relaxed
// order is enough because no other data is passed along with the count.
std::atomic<u64> handled{0};
std::atomic<u64> bare{0};
msg_id bare_msg = 0xFFFF;

void on_obj(const obj_dp_cmd_s *)
{
    handled.fetch_add(1, std::memory_order_relaxed);
}

void on_bare(msg_entry_s *)
{
    bare.fetch_add(1, std::memory_order_relaxed);
}

i32 connected()
{
    return 1;
}

// Reports that reached the message layer: the figure is what was sent, not
// what the engine answered 0 to.
std::atomic<u64> published{0};

// Acknowledges inside the call, on the caller's own thread, so cb has already run with result 0 by
// the time this returns.
i32 publish(rfc_data_s *, i32, mqtt_pub_result_cb cb, void *context)
{
    published.fetch_add(1, std::memory_order_relaxed);
    if (cb != nullptr) {
        cb(0, context);
    }
    return 0;
}

bool bind_device(const char *id, u8 tp)
{
    return bench::bind_unlimited(id, kSchema, tp);
}

double rate(u64 n, Clock::time_point start)
{
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Times n commands from building the JSON text to the last host callback, so parsing and queueing
// are part of the figure. The count assumes one on_obj call per command, though each command
// carries two DPs: i = 3 sends DP 1 true and DP 2 as 3.
double commands(int n)
{
    const u64 before = handled.load();
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        char text[96];
        snprintf(text, sizeof(text), R"({"cid":"sub1","dps":{"1":%s,"2":%d}})", i % 2 ? "true" : "false", i);
        const sf_gw_dev_cmd_s cmd{DP_CMD_LAN, cJSON_Parse(text)};
        // A refused command is offered again with the same parsed tree, so a refusal must leave
        // that tree intact. Nothing here frees it after acceptance.
        while (sf_send_gw_dev_cmd(&cmd) != 0) {
            std::this_thread::yield();
        }
    }
    // Posting ends before the queue is drained; the clock must run until the last callback has
    // been counted.
    while (handled.load() < before + static_cast<u64>(n)) {
        std::this_thread::yield();
    }
    return rate(static_cast<u64>(n), start);
}

// The baseline for commands(): same posting and waiting pattern, but with an empty message and no
// JSON.
double bare_messages(int n)
{
    const u64 before = bare.load();
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        while (cmmod_post_msg(bare_msg, nullptr, 0) != 0) {
            std::this_thread::yield();
        }
    }
    while (bare.load() < before + static_cast<u64>(n)) {
        std::this_thread::yield();
    }
    return rate(static_cast<u64>(n), start);
}

std::atomic<u64> report_errors{0};
std::atomic<u64> report_short{0};

// Reports per second that reached the message layer; every call must answer
// 0 and every report must be published.
double reports(int per_thread)
{
    static std::atomic<int> round{0};
    // Gives each call its own block of values, so no device repeats one: the third call with 5000
    // per thread starts at 10000 and ends at 14999. The four threads share the block but report
    // for different devices.
    const int base = round.fetch_add(1) * per_thread;
    const u64 before = published.load();
    const auto start = Clock::now();
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([t, per_thread, base] {
            const std::string id = "host" + std::to_string(t);
            for (int v = 0; v < per_thread; ++v) {
                const std::string dps = "{\"2\":" + std::to_string(base + v) + "}";
                if (sf_obj_dp_report_async(id.c_str(), dps.c_str(), 0) != 0) {
                    report_errors.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (std::thread &h : hosts) {
        h.join();
    }
    // Taken right after the joins without waiting, so a report counts only if it was published by
    // then.
    const u64 sent = published.load() - before;
    const double r = rate(sent, start);
    if (sent != static_cast<u64>(4 * per_thread)) {
        report_short.fetch_add(static_cast<u64>(4 * per_thread) - sent);
    }
    return r;
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty; with
// seven rounds the result is element 3, a rate really measured.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    vexo_base_utilities_init(nullptr, nullptr);
    // Keeps lines below error level from adding logging time to the rates.
    SetLogManageAttr(LOG_LEVEL_ERR);
    sf_mqc_ops_s ops{};
    ops.get_mqc_conn_stat = connected;
    ops.mqc_dp_report_async = publish;
    sf_set_mqc_ops(&ops);
    if (smart_frame_init() != 0 || cmmod_reg_msgcb(on_bare, &bare_msg) != 0) {
        fprintf(stderr, "engine start failed\n");
        return 1;
    }
    gw_desc_if_s gw{};
    strncpy(gw.id, "gw00000000000001", sizeof(gw.id) - 1);
    gw_cntl_set_desc_if(&gw);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    iot_cbs_intf_s cbs{};
    cbs.dev_obj_cmd_cb = on_obj;
    gw_register_cbs(&cbs);
    // Commands go to sub1 and reports come from host0 to host3, so these ids must match those used
    // in commands() and reports().
    bool bound = bind_device("gw00000000000001", 0) && bind_device("sub1", 1);
    for (int t = 0; t < 4; ++t) {
        bound = bound && bind_device(("host" + std::to_string(t)).c_str(), 1);
    }
    if (!bound) {
        fprintf(stderr, "bind failed\n");
        return 1;
    }

    std::vector<double> cmd_rates;
    std::vector<double> bare_rates;
    std::vector<double> report_rates;
    // Running all three in each round spreads any drift in machine speed over them.
    for (int r = 0; r < 7; ++r) {
        cmd_rates.push_back(commands(20000));
        bare_rates.push_back(bare_messages(20000));
        report_rates.push_back(reports(5000));
    }
    const double c = median(cmd_rates);
    const double b = median(bare_rates);
    printf("intake: %.0f commands/s; bare cmmod messages: %.0f/s (ratio %.2f)\n", c, b, c / b);
    printf(
        "reports from 4 host threads, immediate acknowledgement: %.0f reports/s reached the message layer "
        "(%llu calls failed, %llu reports not published)\n",
        median(report_rates), static_cast<unsigned long long>(report_errors.load()),
        static_cast<unsigned long long>(report_short.load()));
    return report_errors.load() == 0 && report_short.load() == 0 ? 0 : 1;
}
