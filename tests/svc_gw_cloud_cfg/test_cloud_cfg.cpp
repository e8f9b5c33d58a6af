// Cloud-delivered gateway settings against the cloud stand-in: the dynamic
// configuration applied (clock, activation record, DP rate rules) and
// acknowledged, its retry schedule on the test tick with the random draws
// scripted, the reset-log upload, the summer-time table, the user-defined
// activation text and the small settings.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_env.h"
#include "fake_clock.h"
#include "gw_cloud_cfg.h"
#include "gw_cntl_priv.h"
#include "gw_dev_priv.h"
#include "gw_prod.h"
#include "log_capture.h"
#include "mqc_pending.h"
#include "platform_tables.h"
#include "smart_frame.h"
#include "sys_timer.h"
#include "timer_steps.h"
#include "uni_module.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "vexo_os_adapt_linux.h"
#include "wait_until.h"
#include "ws_db_gw.h"

namespace
{

using api_test::JsonOwner;
using cloud_sim::Answer;
using vexo_test::wait_until;

constexpr u32 kMinute = 60000;
constexpr const char *kGetApi = "vexo.device.dynamic.config.get";
constexpr const char *kAckApi = "vexo.device.dynamic.config.ack";
constexpr const char *kRstLogApi = "qelm.online.debug.log";
constexpr const char *kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                                R"({"id":2,"mode":"rw","property":{"type":"bool"}},)"
                                R"({"id":3,"mode":"rw","property":{"type":"bool"}}])";

// The back-off draws (ranges 6 and 20) come from a script; every other
// draw (TLS, DNS) stays random.
std::mutex g_rand_mu;
std::deque<u32> g_rand_script;
std::vector<u32> g_rand_ranges;
os_system_intf_s g_system{};

u32 scripted_random(u32 range)
{
    if (range == 6 || range == 20) {
        std::lock_guard<std::mutex> lock(g_rand_mu);
        g_rand_ranges.push_back(range);
        if (!g_rand_script.empty()) {
            const u32 v = g_rand_script.front();
            g_rand_script.pop_front();
            return v;
        }
    }
    return vexo_os_adapt_get_random_data(range);
}

std::atomic<int> g_work_done{0};
std::atomic<int> g_if_sync_fired{0};
msg_id g_settle_msg = 0;

void settle_work(void *)
{
    ++g_work_done;
}
void settle_msg(msg_entry_s *)
{
    vx_work_queue_add(settle_work, nullptr);
}
void if_sync_cb(tm_msg_s *)
{
    ++g_if_sync_fired;
}

// Returns once what "cmmod" and the worker hold now has run.
void settle()
{
    const int before = g_work_done.load();
    ASSERT_EQ(cmmod_post_msg(g_settle_msg, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([&] { return g_work_done.load() > before; }));
}

// Advances the tick by ms and returns once every timer due by then has run
// its callback and the work that callback queued: the tick's step is
// awaited, then the queues are drained behind it.
void advance(u64 ms)
{
    ASSERT_GE(ms, 1u);
    vexo_test::advance_tick(ms);
    settle();
}

bool running(tm_msg_s *gw_cntl_s::*member)
{
    return IsThisSysTimerRun((get_gw_cntl()->*member)->timer) == 1;
}

dp_cntl_s *gw_dp(u8 id)
{
    return get_dev_dp_cntl(nullptr, id);
}

struct Rule {
    u32 period;
    u32 limit;
};

void expect_rule(const dp_rept_flow_ctrl_s &r, Rule want, const char *what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(r.period, want.period);
    EXPECT_EQ(r.limit, want.limit);
}

class CloudCfg : public api_test::CloudApiTest
{
   protected:
    static void SetUpTestSuite()
    {
        HttpClientTest::SetUpTestSuite();
        // Once per process (a repeated run too): the timer thread reads the
        // system table installed here.
        static bool once = false;
        if (once) {
            return;
        }
        once = true;
        ASSERT_EQ(cmmod_init(), 0);
        ASSERT_EQ(vx_work_queue_init(), 0);
        vexo_test::fake_clock_install(1000000);
        g_system = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
        g_system.get_random_data = scripted_random;
        vexo_test::install_table(INTF_SYSTEM, &g_system);
        ASSERT_EQ(cmmod_reg_msgcb(settle_msg, &g_settle_msg), 0);
        gw_cntl_s *g = get_gw_cntl();
        ASSERT_EQ(cmmod_cr_tm_msg_hand(__gw_ug_cfg_cb, nullptr, &g->tm_ug_cfg), 0);
        ASSERT_EQ(cmmod_cr_tm_msg_hand(__gw_rst_log__cb, nullptr, &g->tm_rst_log), 0);
        ASSERT_EQ(cmmod_cr_tm_msg_hand(if_sync_cb, nullptr, &g->tm_gw_if_sync), 0);
    }

    void SetUp() override
    {
        CloudApiTest::SetUp();
        gw_cloud_cfg_reset_state();
        mqc_pending_set_nw_status(2);
        {
            std::lock_guard<std::mutex> lock(g_rand_mu);
            g_rand_script.clear();
            g_rand_ranges.clear();
        }
        uni_set_sum_zone_tbl(nullptr, 0);
        gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
        dev_desc_if_s d{};
        strcpy(d.id, api_test::kDevId);
        strcpy(d.s_id, "sch");
        d.bind = 1;
        ASSERT_EQ(__gw_lc_bind_device(&d, kSchema, 1), 0);
    }

    void TearDown() override
    {
        gw_cntl_s *g = get_gw_cntl();
        cmmod_stop_tm_msg(g->tm_ug_cfg);
        cmmod_stop_tm_msg(g->tm_rst_log);
        cmmod_stop_tm_msg(g->tm_gw_if_sync);
        settle();
        gw_dev_lock();
        __gw_lc_unbind_device_unlock(api_test::kDevId);
        gw_dev_unlock();
        *get_all_dp_flow_ctrl_rule() = dp_rept_flow_ctrl_s{};
        gw_cntl_set_wsm_stat(GW_WSM_UNREGISTERED);
        mqc_pending_set_nw_status(2);
        CloudApiTest::TearDown();
    }

    void script_random(std::initializer_list<u32> draws)
    {
        std::lock_guard<std::mutex> lock(g_rand_mu);
        g_rand_script.assign(draws);
    }
    std::vector<u32> ranges()
    {
        std::lock_guard<std::mutex> lock(g_rand_mu);
        return g_rand_ranges;
    }

    // Waits until the stand-in has seen n calls of api and the work that
    // made the last one has ended (a timer due at the same tick as the
    // probe of advance() may post after it).
    void await_calls(const char *api, int n)
    {
        ASSERT_TRUE(wait_until([&] { return count(api) >= n; }));
        settle();
        ASSERT_EQ(count(api), n);
    }

    // One fetch now, on the worker, awaited.
    void fetch_now()
    {
        __gw_ug_cfg_cb(nullptr);
        settle();
    }
};

// Applied: the zone on the clock and in the stored record, the summer
// table, the per-DP and global rules; both ids acknowledged, the time-zone
// one quoted, the rate-rule one bare. A configuration with "rateRule" and no
// rules still resets every DP; a zone the clock refuses changes nothing,
// acknowledges nothing and tries again 5 minutes later.
TEST_F(CloudCfg, ConfigurationIsAppliedAndAcknowledged)
{
    Answer full;
    full.times = 1;
    full.result = R"({"timezone":{"config":{"stdTimeZone":"-05:30","dstIntervals":[[100,200],[300,400]]},)"
                  R"("ackId":"tz-77","validTime":1},"rateRule":{"rules":[)"
                  R"({"btime":60,"blimit":10,"time":3600,"limit":100,"dpIds":["1","2"]},)"
                  R"({"time":86400,"limit":500,"dpIds":[]},)"
                  R"({"btime":-5,"blimit":3,"time":0,"limit":7,"dpIds":["3","abc","999"]},)"
                  R"({"btime":9,"blimit":9}],"ackId":"4711"}})";
    sim->script(kGetApi, full);
    fetch_now();

    i32 zone = 0;
    ASSERT_EQ(uni_get_time_zone_seconds(&zone), 0);
    EXPECT_EQ(zone, -(5 * 3600 + 30 * 60));
    EXPECT_EQ(uni_is_in_sum_zone(150), 1);
    EXPECT_EQ(uni_is_in_sum_zone(350), 1);
    EXPECT_EQ(uni_is_in_sum_zone(250), 0);
    gw_actv_if_s live;
    gw_cntl_copy_actv_if(&live);
    EXPECT_STREQ(live.time_z, "-05:30");
    EXPECT_STREQ(live.s_time_z, "[[100,200],[300,400]]");
    gw_actv_if_s stored{};
    ASSERT_EQ(wd_gw_actv_if_read(&stored), 0);
    EXPECT_STREQ(stored.time_z, "-05:30");
    EXPECT_STREQ(stored.s_time_z, "[[100,200],[300,400]]");
    {
        gw_dev_lock();
        expect_rule(gw_dp(1)->flow_ctrl_s, {60, 10}, "dp 1 short");
        expect_rule(gw_dp(1)->flow_ctrl_l, {3600, 100}, "dp 1 long");
        expect_rule(gw_dp(2)->flow_ctrl_s, {60, 10}, "dp 2 short");
        expect_rule(gw_dp(2)->flow_ctrl_l, {3600, 100}, "dp 2 long");
        expect_rule(gw_dp(3)->flow_ctrl_s, {0, 3}, "dp 3 short: a negative period is off");
        expect_rule(gw_dp(3)->flow_ctrl_l, {0, 7}, "dp 3 long: a zero period is off");
        expect_rule(*get_all_dp_flow_ctrl_rule(), {86400, 500}, "global");
        gw_dev_unlock();
    }
    EXPECT_EQ(body_without_t(last(kAckApi)),
              R"({"ackList":[{"type":"timezone","ackId":"tz-77"},{"type":"rateRule","ackId":4711}]})");
    EXPECT_TRUE(running(&gw_cntl_s::tm_ug_cfg));

    Answer rate_only;
    rate_only.times = 1;
    rate_only.result = R"({"rateRule":{"ackId":"12"}})";
    sim->script(kGetApi, rate_only);
    fetch_now();
    {
        gw_dev_lock();
        for (u8 id = 1; id <= 3; ++id) {
            expect_rule(gw_dp(id)->flow_ctrl_s, {60, 200}, "bind default short");
            expect_rule(gw_dp(id)->flow_ctrl_l, {0, 0}, "bind default long");
        }
        expect_rule(*get_all_dp_flow_ctrl_rule(), {0, 0}, "global cleared");
        gw_dev_unlock();
    }
    EXPECT_EQ(body_without_t(last(kAckApi)), R"({"ackList":[{"type":"rateRule","ackId":12}]})");

    Answer refused;
    refused.times = 1;
    refused.result = R"({"timezone":{"config":{"stdTimeZone":"bogus","dstIntervals":[[1,2]]},"ackId":"9"},)"
                     R"("rateRule":{"rules":[{"time":5,"limit":5,"dpIds":[]}],"ackId":"13"}})";
    sim->script(kGetApi, refused);
    const int acks = count(kAckApi);
    const int gets = count(kGetApi);
    fetch_now();
    EXPECT_EQ(count(kGetApi), gets + 1);
    EXPECT_EQ(count(kAckApi), acks);
    gw_cntl_copy_actv_if(&live);
    EXPECT_STREQ(live.time_z, "-05:30");
    EXPECT_STREQ(live.s_time_z, "[[100,200],[300,400]]");
    EXPECT_EQ(uni_is_in_sum_zone(150), 1);
    gw_dev_lock();
    expect_rule(*get_all_dp_flow_ctrl_rule(), {0, 0}, "global untouched");
    gw_dev_unlock();
    advance(5 * kMinute - 1);
    EXPECT_EQ(count(kGetApi), gets + 1);
    advance(1);
    await_calls(kGetApi, gets + 2);
}

// Offline the fetch waits 5 s at a time; each failure waits 5 plus a random
// 0-5 minutes, from the twentieth on 5 plus 0-19; the first success asks
// for both parts, the daily fetch after it for the time zone only, and a
// success starts the failure count afresh.
TEST_F(CloudCfg, RetryScheduleOnTheTestTick)
{
    // Failures 1-19 draw from 0-5, 20 and 21 from 0-19.
    std::vector<u32> draws;
    for (u32 k = 1; k <= 21; ++k) {
        draws.push_back(k < 20 ? k % 6 : 19 - (k - 20));
    }
    {
        std::lock_guard<std::mutex> lock(g_rand_mu);
        g_rand_script.assign(draws.begin(), draws.end());
    }
    Answer fail;
    fail.error_code = "SYSTEM_ERROR";
    sim->script(kGetApi, fail);
    mqc_pending_set_nw_status(1);
    fetch_now();
    EXPECT_EQ(count(kGetApi), 0);
    EXPECT_TRUE(running(&gw_cntl_s::tm_ug_cfg));
    mqc_pending_set_nw_status(2);
    advance(4999);
    EXPECT_EQ(count(kGetApi), 0);
    advance(1);
    await_calls(kGetApi, 1);

    for (u32 k = 1; k <= 21; ++k) {
        SCOPED_TRACE("after failure " + std::to_string(k));
        const u32 delay = (5 + draws[k - 1]) * kMinute;
        const int before = count(kGetApi);
        advance(delay - 1);
        EXPECT_EQ(count(kGetApi), before);
        if (k == 21) {
            sim->clear_scripts();  // the 22nd fetch succeeds
        }
        advance(1);
        await_calls(kGetApi, before + 1);
    }
    std::vector<u32> want(19, 6);
    want.push_back(20);
    want.push_back(20);
    EXPECT_EQ(ranges(), want);
    ASSERT_EQ(count(kGetApi), 22);
    EXPECT_EQ(body_without_t(last(kGetApi)), R"({"type":"[\"timezone\",\"rateRule\"]"})");
    EXPECT_EQ(count(kAckApi), 1);
    advance(86400000 - 1);
    EXPECT_EQ(count(kGetApi), 22);
    sim->script(kGetApi, fail);
    advance(1);
    await_calls(kGetApi, 23);
    EXPECT_EQ(body_without_t(last(kGetApi)), R"({"type":"[\"timezone\"]"})");
    EXPECT_EQ(ranges().back(), 6u);
}

// The upload waits while the gateway is not on the cloud, tries five times
// 5 s apart and then gives up; a later run uploads the reset reason.
TEST_F(CloudCfg, ResetLogUpload)
{
    vexo_test::LogCapture log;
    mqc_pending_set_nw_status(0);
    __gw_rst_log__cb(nullptr);
    settle();
    EXPECT_EQ(count(kRstLogApi), 0);
    EXPECT_TRUE(running(&gw_cntl_s::tm_rst_log));

    Answer fail;
    fail.error_code = "SYSTEM_ERROR";
    sim->script(kRstLogApi, fail);
    mqc_pending_set_nw_status(2);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        advance(5000);
        await_calls(kRstLogApi, attempt);
    }
    EXPECT_FALSE(running(&gw_cntl_s::tm_rst_log));
    EXPECT_EQ(log.count("put rst log err:"), 5);
    EXPECT_FALSE(log.find_regex(R"(put rst log err:-?\d+ 5)").empty());
    advance(5000);
    EXPECT_EQ(count(kRstLogApi), 5);

    sim->clear_scripts();
    __gw_rst_log__cb(nullptr);
    settle();
    ASSERT_EQ(count(kRstLogApi), 6);
    const auto rec = last(kRstLogApi);
    EXPECT_EQ(rec.refused, "");
    EXPECT_EQ(rec.body.rfind("{\"data\":\"", 0), 0u) << rec.body;
    EXPECT_EQ(log.count("put rst log finish"), 1);
    EXPECT_FALSE(running(&gw_cntl_s::tm_rst_log));
}

TEST_F(CloudCfg, SummerTimeTable)
{
    ASSERT_EQ(gw_load_sum_time_zone_tbl("[[1000,2000]]"), 0);
    struct Case {
        const char *name;
        const char *text;
        i32 rc;
        u32 in;   // a second inside a window afterwards (0: none)
        u32 out;  // a second outside every window
    };
    const Case cases[] = {
        {"NULL keeps the old table", nullptr, -2, 1500, 2500},
        {"empty text", "", -2, 1500, 2500},
        {"7 windows", "[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14]]", -2, 1500, 2500},
        {"not JSON", "[[1,2]", -8, 1500, 2500},
        {"not an array", R"({"a":1})", -2, 1500, 2500},
        {"6 windows, one of three members stays 0 0",
         "[[10,20],[30,40,50],[60,70],[80,90],[100,110],[120,130]]", 0, 125, 35},
        {"no windows", "[]", 0, 0, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gw_load_sum_time_zone_tbl(c.text), c.rc);
        if (c.in != 0) {
            EXPECT_EQ(uni_is_in_sum_zone(c.in), 1);
        }
        EXPECT_EQ(uni_is_in_sum_zone(c.out), 0);
    }
}

TEST_F(CloudCfg, PermitJoinTypes)
{
    struct Case {
        i32 type;
        i32 rc;
        u8 out;
    };
    const Case cases[] = {{0, 0, 255}, {1, 0, 3}, {2, 0, 1}, {3, -2, 0xAA}, {-1, -2, 0xAA}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        u8 out = 0xAA;
        EXPECT_EQ(gw_get_gpd_type(c.type, &out), c.rc);
        EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(gw_get_gpd_type(0, nullptr), -2);
}

// The host's text is refused unless it is a "{...}" of 1-255 characters; it
// reaches the activation options as the same JSON object, whatever quotes,
// backslashes and control characters its strings hold.
TEST_F(CloudCfg, UserDefinedTextSurvivesIntoTheOptions)
{
    const std::string long_text = "{\"a\":\"" + std::string(248, 'x') + "\"}";  // 256
    struct Refusal {
        const char *name;
        const char *text;
    };
    const Refusal refusals[] = {
        {"NULL", nullptr}, {"empty", ""}, {"no braces", "abc"}, {"no closing brace", "{\"a\":1"},
        {"256 characters", long_text.c_str()},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(gw_set_udf(r.text), -2);
    }
    EXPECT_EQ(gw_get_udf(), nullptr);
    const std::string longest = "{\"a\":\"" + std::string(247, 'x') + "\"}";  // 255
    EXPECT_EQ(gw_set_udf(longest.c_str()), 0);
    ASSERT_EQ(gw_set_udf(R"({"a":"b"})"), 0);
    EXPECT_STREQ(gw_get_udf(), R"({\"a\":\"b\"})");

    const std::string texts[] = {
        R"({"path":"C:\\dir\\","say":"he said \"hi\"","end":"\\"})",
        "{\"ctl\":\"tab\there\\nnl \x01 \\u0002\",\"q\":\"\\\"\",\"x\":\"\\\\\\\"\"}",
    };
    for (const std::string &udf : texts) {
        SCOPED_TRACE(udf);
        ASSERT_EQ(gw_set_udf(udf.c_str()), 0);
        JsonOwner r;
        ASSERT_EQ(http_gw_active_v41(&r.j), 0);
        JsonOwner body;
        body.j = cJSON_Parse(last("vexo.device.active").body.c_str());
        ASSERT_NE(body.j, nullptr);
        JsonOwner options;
        options.j = cJSON_Parse(cJSON_GetObjectItem(body.j, "options")->valuestring);
        ASSERT_NE(options.j, nullptr);
        JsonOwner want;
        want.j = cJSON_Parse(udf.c_str());
        ASSERT_NE(want.j, nullptr);
        const cJSON *got = cJSON_GetObjectItem(options.j, "udf");
        ASSERT_NE(got, nullptr) << cJSON_GetObjectItem(body.j, "options")->valuestring;
        EXPECT_TRUE(cJSON_Compare(got, want.j, true));
        EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(options.j, "isFK")));
    }
}

TEST_F(CloudCfg, SmallSettings)
{
    gw_cntl_set_flag(GW_FLAG_OEM, 0);
    gw_oem_set(1);
    EXPECT_EQ(gw_oem_get(), 1);
    EXPECT_EQ(is_gw_oem(), 0);  // start-up copies it
    gw_cntl_set_flag(GW_FLAG_OEM, gw_oem_get());
    EXPECT_EQ(is_gw_oem(), 1);
    gw_oem_set(0);
    gw_cntl_set_flag(GW_FLAG_OEM, 0);

    EXPECT_EQ(gw_upload_rst_log_get(), 1);
    gw_upload_rst_log_set(0);
    EXPECT_EQ(gw_upload_rst_log_get(), 0);
    gw_upload_rst_log_set(1);

    EXPECT_EQ(vexo_get_serialno(), nullptr);
    EXPECT_EQ(gw_is_support_home_security(), 0);
    EXPECT_EQ(gw_set_support_home_security(), -1);

    EXPECT_EQ(vexo_cpu_get_lp_mode(), 0);
    vexo_cpu_set_lp_mode(1);
    vexo_cpu_set_lp_mode(0);
    EXPECT_EQ(vexo_cpu_get_lp_mode(), 1);

    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    di.sync = 0;
    gw_cntl_set_desc_if(&di);
    const int fired = g_if_sync_fired.load();
    ASSERT_EQ(gw_update_versions(), 0);
    gw_cntl_copy_desc_if(&di);
    EXPECT_EQ(di.sync, 1);
    advance(999);
    EXPECT_EQ(g_if_sync_fired.load(), fired);
    advance(1);
    EXPECT_TRUE(wait_until([&] { return g_if_sync_fired.load() == fired + 1; }));
}

// Without a pairing token the refresh waits 3 s; with one it takes the
// cloud's new token and secret and refreshes again 5 minutes later.
TEST_F(CloudCfg, DeviceTokenRefresh)
{
    tm_msg_s *tm = nullptr;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(tmm_get_dev_token_cb, nullptr, &tm), 0);
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    wsm.token[0] = '\0';
    gw_cntl_set_wsm(&wsm);
    tmm_get_dev_token_cb(tm);
    EXPECT_EQ(count("vexo.device.token.create"), 0);
    EXPECT_EQ(IsThisSysTimerRun(tm->timer), 1);

    strcpy(wsm.token, "OLDTOKEN");
    gw_cntl_set_wsm(&wsm);
    Answer fresh;
    fresh.result = R"({"token":"NEWTOKN8","secret":"abcd"})";
    sim->script("vexo.device.token.create", fresh);
    advance(3000);
    await_calls("vexo.device.token.create", 1);
    gw_cntl_copy_wsm(&wsm);
    EXPECT_STREQ(wsm.token, "NEWTOKN8");
    EXPECT_STREQ(wsm.reg_key, "abcd");
    advance(300000 - 1);
    EXPECT_EQ(count("vexo.device.token.create"), 1);
    sim->clear_scripts();
    Answer broken;
    broken.result = R"({"token":"T2"})";
    sim->script("vexo.device.token.create", broken);
    advance(1);
    await_calls("vexo.device.token.create", 2);
    gw_cntl_copy_wsm(&wsm);
    EXPECT_STREQ(wsm.token, "NEWTOKN8");
    advance(3000);
    await_calls("vexo.device.token.create", 3);
    cmmod_release_tm_msg(tm);
}

// The zone texts of the activation record and the global rule change while
// other threads read them under their locks (run under ThreadSanitizer).
TEST_F(CloudCfg, ZoneTextsAndGlobalRuleChangeUnderTheirLocks)
{
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread record_reader([&] {
        while (!stop.load()) {
            gw_actv_if_s ai;
            gw_cntl_copy_actv_if(&ai);
            EXPECT_LE(strlen(ai.s_time_z), 256u);
            ++reads;
        }
    });
    std::thread rule_reader([&] {
        while (!stop.load()) {
            gw_dev_lock();
            const dp_rept_flow_ctrl_s all = *get_all_dp_flow_ctrl_rule();
            gw_dev_unlock();
            EXPECT_TRUE(all.period == 0 || all.period == 100 + all.limit) << all.period;
            ++reads;
        }
    });
    for (int i = 0; i < 6; ++i) {
        Answer a;
        a.times = 1;
        a.result = R"({"timezone":{"config":{"stdTimeZone":"+0)" + std::to_string(i) +
                   R"(:00","dstIntervals":[[)" + std::to_string(i) + R"(,99999]]},"ackId":"1"},)" +
                   R"("rateRule":{"rules":[{"time":)" + std::to_string(100 + i) + R"(,"limit":)" +
                   std::to_string(i) + R"(,"dpIds":[]}],"ackId":"2"}})";
        sim->script(kGetApi, a);
        fetch_now();
        ASSERT_EQ(count(kAckApi), i + 1);
    }
    ASSERT_TRUE(wait_until([&] { return reads.load() > 100; }));
    stop.store(true);
    record_reader.join();
    rule_reader.join();
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    EXPECT_STREQ(ai.s_time_z, "[[5,99999]]");
}

}  // namespace
