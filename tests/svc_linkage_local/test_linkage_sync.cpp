// Rule synchronisation against the cloud stand-in: the paged full download
// with its timings, notices and the single-rule updates they queue, and the
// localize report with its retries. Timer messages run on the test tick;
// the cloud calls go over loopback HTTP to the stand-in's scripted rules.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud_sim/cloud_sim.h"
#include "fake_clock.h"
#include "fake_fs.h"
#include "gw_intf.h"
#include "iot_httpc_catalogue.h"
#include "linkage_api.h"
#include "linkage_host.h"
#include "scene_linkage_detect.h"
#include "linkage_test_util.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "scene_linkage.h"
#include "scene_linkage_exec.h"
#include "sys_timer.h"
#include "vexo_guard.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace
{

using cloud_sim::Answer;
using cloud_sim::Fault;
using cloud_sim::LinkageRules;
using linkage_test::rule;
using linkage_test::rule_ids;
using vexo_test::wait_until;

constexpr const char *kDevId = "dev-sync-1";
constexpr const char *kSecKey = "SECKEY-sync-0001";

std::atomic<i32> mqtt_up{1};

i32 mqtt_state()
{
    return mqtt_up.load();
}

const linkage_cloud_ops_s kCloud = {mqtt_state, http_gw_get_linkage_content, http_gw_update_linkage_rule_localize};

std::vector<std::string> numbered(int n, const std::string &prefix = "r")
{
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        ids.push_back(prefix + std::to_string(i));
    }
    return ids;
}

std::vector<std::string> rules_of(const std::vector<std::string> &ids, const std::string &extra = "")
{
    std::vector<std::string> out;
    for (const auto &id : ids) {
        out.push_back(rule(id, extra));
    }
    return out;
}

std::string raw(const char *key)
{
    u8 *data = nullptr;
    u32 len = 0;
    if (wd_common_read(key, &data, &len) != 0) {
        return "<absent>";
    }
    std::string out(reinterpret_cast<char *>(data), len);
    Free(data);
    return std::string(out.c_str());
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> memory_ids()
{
    vexo::MutexGuard lock(scene_lnkage_mag.mutex);
    return sorted(rule_ids(0));
}

std::vector<std::string> stored_ids(const std::vector<std::string> &candidates)
{
    std::vector<std::string> out;
    for (const auto &id : candidates) {
        if (raw(("sclnk_" + id).c_str()) != "<absent>") {
            out.push_back(id);
        }
    }
    return sorted(out);
}

bool holds_any(const std::string &line, std::initializer_list<const char *> texts)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&](const char *t) { return line.find(t) != std::string::npos; });
}

// True once a line holding one of `first` is followed by one holding one
// of `then`.
bool line_after(const std::vector<std::string> &lines, std::initializer_list<const char *> first,
                std::initializer_list<const char *> then)
{
    bool seen = false;
    for (const auto &l : lines) {
        if (holds_any(l, first)) {
            seen = true;
        } else if (seen && holds_any(l, then)) {
            return true;
        }
    }
    return false;
}

// True once a single-update pass has ended and its full download is armed:
// the pass logs its end before it arms that timer, which logs "delaymS:".
bool single_pass_ended(const std::vector<std::string> &lines)
{
    return line_after(lines, {"_single_cb, restart timer", "Need update all rules"}, {"delaymS:"});
}

// The localize retry of rule type 0 is armed (its timer callback logs
// before it arms the next try).
bool localize_armed()
{
    vexo::MutexGuard lock(scene_lnkage_mag.mutex);
    tm_msg_s *tm = scene_lnkage_mag.localize_tm[0];
    return tm != nullptr && IsThisSysTimerRun(tm->timer) == 1;
}

std::string delay_line(u32 ms)
{
    return "scene_linkage_update_from_server linkage_type:0 delaymS:" + std::to_string(ms);
}

class Sync : public linkage_test::ModuleTest
{
   protected:
    void SetUp() override
    {
        start_module_ = false;
        linkage_test::ModuleTest::SetUp();
        cloud_sim::Device d;
        d.uuid = "uuid-sync-1";
        d.auth_key = "AUTHKEY-sync-0123456789abcdef01";
        d.dev_id = kDevId;
        d.sec_key = kSecKey;
        d.local_key = "LOCALKEY-sync-01";
        devices_->put(d);
        cloud_sim::Options o;
        sim_ = std::make_unique<cloud_sim::CloudSim>(o, devices_);
        ASSERT_TRUE(sim_->ok());
        gw_desc_if_s di = {};
        di.abi = GW_ABI_SINGLE_DEV;
        strcpy(di.id, kDevId);
        gw_cntl_set_desc_if(&di);
        gw_actv_if_s ai = {};
        strcpy(ai.key, kSecKey);
        strcpy(ai.h_url.addr, sim_->http_url().c_str());
        strcpy(ai.hs_url.addr, sim_->https_url().c_str());
        ai.dy_tls_m = DYNAMIC_TLS_MODE_PLAIN;
        gw_cntl_set_actv_if(&ai);
        LinkageRules::instance().reset();
        mqtt_up.store(1);
        linkage_cloud_set_ops(&kCloud);
    }
    void TearDown() override
    {
        sim_->release_stalls();
        linkage_test::ModuleTest::TearDown();
        linkage_cloud_set_ops(nullptr);
        sim_.reset();
    }

    // Starts the module and runs the start-up download (10 s later).
    void start_and_first_download()
    {
        ASSERT_EQ(scene_linkage_module_init(), 0);
        run_download_in(10000);
    }
    // Advances the tick to the download asked for and waits for its
    // outcome line.
    void run_download_in(u64 ms)
    {
        vexo_test::LogCapture log;
        vexo_test::fake_clock_advance(ms);
        ASSERT_TRUE(log.wait_for("__tmm_update_scene_lnkage_cb, rule_type:0"));
        ASSERT_TRUE(wait_until([&] { return download_ended(log); })) << "download did not end";
    }
    void download_now()
    {
        scene_linkage_update_from_server(0, 1);
        run_download_in(1);
    }
    // A download's last act after its callback's first line is arming the
    // next one or, when the set changed, saying it waits to be asked. The
    // localize report comes before its check for notices that came
    // meanwhile, so it is no end.
    static bool download_ended(const vexo_test::LogCapture &log)
    {
        return line_after(log.lines(), {"__tmm_update_scene_lnkage_cb, rule_type:0"},
                          {"delaymS:", "rule set changed; the next download comes when asked for"});
    }
    size_t queries() const { return LinkageRules::instance().queries().size(); }

    std::shared_ptr<cloud_sim::DeviceTable> devices_ = std::make_shared<cloud_sim::DeviceTable>();
    std::unique_ptr<cloud_sim::CloudSim> sim_;
};

// Twenty-five rules arrive in three pages of ten, are stored with their
// counts and modify time, run from memory and are reported as localized;
// the same set again is one query and a check in two hours.
TEST_F(Sync, FullDownloadInPagesThenUnchanged)
{
    const auto ids = numbered(25);
    LinkageRules::instance().set(rules_of(ids), 1700000123);
    vexo_test::LogCapture log;
    start_and_first_download();
    ASSERT_TRUE(wait_until([&] { return !LinkageRules::instance().localized().empty(); }));
    const auto q = LinkageRules::instance().queries();
    ASSERT_EQ(q.size(), 3u);
    for (size_t i = 0; i < q.size(); ++i) {
        EXPECT_EQ(q[i].offset, static_cast<int>(i * 10));
        EXPECT_EQ(q[i].limit, 10);
        EXPECT_FALSE(q[i].has_ids);
        EXPECT_EQ(q[i].linkage_type, "1");
    }
    EXPECT_EQ(memory_ids(), sorted(ids));
    EXPECT_EQ(stored_ids(ids), sorted(ids));
    EXPECT_EQ(raw("scn_lnk_ttl_cnt"), "25");
    EXPECT_EQ(raw("scn_lnk_real_cnt"), "25");
    EXPECT_EQ(raw("sl_modify_time"), "1700000123");
    const auto loc = LinkageRules::instance().localized();
    ASSERT_EQ(loc.size(), 1u);
    EXPECT_EQ(loc[0].linkage_type, "1");
    EXPECT_EQ(loc[0].rule_ids.size(), std::string("r0,").size() * 10 + std::string("r10,").size() * 15 - 1);
    EXPECT_EQ(log.count(delay_line(7200000)), 0) << "a changed set ends the chain";

    log.clear();
    scene_linkage_update_from_server(0, 3000);
    run_download_in(3000);
    EXPECT_EQ(queries(), 4u);
    EXPECT_EQ(log.count("scene no changed."), 1);
    EXPECT_EQ(log.count(delay_line(7200000)), 1);
    EXPECT_EQ(memory_ids(), sorted(ids));
}

// The new set replaces the old one: rules gone from the cloud leave
// storage and memory, changed ones are rewritten.
TEST_F(Sync, NewSetReplacesOldOne)
{
    LinkageRules::instance().set(rules_of({"a", "b", "c"}), 100);
    start_and_first_download();
    ASSERT_TRUE(wait_until([&] { return memory_ids().size() == 3; }));
    LinkageRules::instance().set(rules_of({"b", "d"}, R"("name":"v2")"), 200);
    download_now();
    ASSERT_TRUE(wait_until([&] { return memory_ids() == std::vector<std::string>{"b", "d"}; }));
    EXPECT_EQ(stored_ids({"a", "b", "c", "d"}), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(raw("sclnk_b"), rule("b", R"("name":"v2")"));
    EXPECT_EQ(raw("scn_lnk_real_cnt"), "2");
    EXPECT_EQ(raw("sl_modify_time"), "200");
}

// A stamp in milliseconds is kept by its low 32 bits, so a change of the
// set with the same count is still seen.
TEST_F(Sync, MillisecondStampStillShowsChanges)
{
    LinkageRules::instance().set(rules_of({"a", "b"}), 1700000000123LL);
    start_and_first_download();
    ASSERT_TRUE(wait_until([&] { return memory_ids().size() == 2; }));
    EXPECT_EQ(raw("sl_modify_time"), std::to_string(1700000000123ULL & 0xFFFFFFFFu));
    LinkageRules::instance().set(rules_of({"a", "c"}), 1700000000456LL);
    vexo_test::LogCapture log;
    download_now();
    EXPECT_EQ(log.count("scene no changed."), 0);
    ASSERT_TRUE(wait_until([&] { return memory_ids() == std::vector<std::string>{"a", "c"}; }));
}

// A failed third page keeps the old set in memory and in storage, also
// across a restart without the cloud; the download comes back in 60 s.
TEST_F(Sync, FailedLaterPageKeepsOldSetAcrossRestart)
{
    const auto old_ids = numbered(5, "old");
    LinkageRules::instance().set(rules_of(old_ids), 100);
    start_and_first_download();
    ASSERT_TRUE(wait_until([&] { return memory_ids().size() == 5; }));

    LinkageRules::instance().set(rules_of(numbered(25, "new")), 200);
    Answer fail;
    fail.error_code = "SYSTEM_ERROR";
    LinkageRules::instance().script_page(20, fail);
    vexo_test::LogCapture log;
    download_now();
    EXPECT_EQ(log.count(delay_line(60000)), 1);
    EXPECT_EQ(memory_ids(), sorted(old_ids));
    EXPECT_EQ(stored_ids(old_ids), sorted(old_ids));
    EXPECT_TRUE(stored_ids(numbered(25, "new")).empty());
    EXPECT_EQ(raw("scn_lnk_real_cnt"), "5");
    EXPECT_EQ(raw("sl_modify_time"), "100");

    mqtt_up.store(0);
    restart();
    EXPECT_EQ(memory_ids(), sorted(old_ids));
}

// Failed first pages back off 1, 2 and 3 s; the fourth falls back to the
// stored rules for an hour; the fifth waits 1 s again. Incomplete answers
// fall back for an hour too.
TEST_F(Sync, FirstPageFailuresAndIncompleteAnswers)
{
    LinkageRules::instance().set(rules_of({"a"}), 100);
    Answer fail;
    fail.error_code = "SYSTEM_ERROR";
    fail.times = 5;
    LinkageRules::instance().script_page(0, fail);
    ASSERT_EQ(scene_linkage_module_init(), 0);
    const u32 expected[] = {1000, 2000, 3000, 3600000, 1000};
    u64 wait = 10000;
    for (u32 delay : expected) {
        vexo_test::LogCapture log;
        run_download_in(wait);
        EXPECT_EQ(log.count(delay_line(delay)), 1) << delay;
        wait = delay;
    }

    struct Case {
        const char *name;
        const char *result;
        const char *line;
    };
    const Case cases[] = {
        {"no totalCount", R"({"gmtModified":5,"rules":[]})", "resp do not have totalCount"},
        {"text totalCount", R"({"totalCount":"3","gmtModified":5})", "resp do not have totalCount"},
        {"negative totalCount", R"({"totalCount":-4,"gmtModified":5})", "resp do not have totalCount"},
        {"text gmtModified", R"({"totalCount":1,"gmtModified":"5"})", "resp do not have lastGmtModified"},
        {"negative gmtModified", R"({"totalCount":1,"gmtModified":-5})", "resp do not have lastGmtModified"},
        {"rule without id", R"({"totalCount":1,"gmtModified":5,"rules":[{"actions":[]}]})", "Can't found rule id"},
        {"rules not a list", R"({"totalCount":1,"gmtModified":5,"rules":{"id":"a"}})", "rules is not an array"},
    };
    for (const Case &c : cases) {
        Answer a;
        a.result = c.result;
        a.times = 1;
        LinkageRules::instance().script_page(0, a);
        vexo_test::LogCapture log;
        download_now();
        EXPECT_EQ(log.count(c.line), 1) << c.name;
        EXPECT_TRUE(memory_ids().empty()) << c.name;
        EXPECT_EQ(raw("sclnk_a"), "<absent>") << c.name;
    }
}

// A cloud without rules empties memory and storage and checks in 2 h;
// MQTT down postpones the download by 10 s.
TEST_F(Sync, EmptyCloudAndNoLink)
{
    LinkageRules::instance().set(rules_of({"a", "b"}), 100);
    start_and_first_download();
    ASSERT_TRUE(wait_until([&] { return memory_ids().size() == 2; }));
    LinkageRules::instance().set({}, 300);
    vexo_test::LogCapture log;
    download_now();
    EXPECT_EQ(log.count(delay_line(7200000)), 1);
    // The check is re-armed first, then memory and storage are emptied.
    EXPECT_TRUE(wait_until([] { return memory_ids().empty() && stored_ids({"a", "b"}).empty(); }));

    mqtt_up.store(0);
    log.clear();
    const size_t before = queries();
    download_now();
    EXPECT_EQ(log.count("Network is not good, so update scene_linkage after 10s."), 1);
    EXPECT_EQ(log.count(delay_line(10000)), 1);
    EXPECT_EQ(queries(), before);
}

// Notices with invalid members answer -9 and change nothing; the others
// ask for what their type names.
TEST_F(Sync, NoticeFields)
{
    ASSERT_EQ(scene_linkage_module_init(), 0);
    struct Case {
        std::string data;
        i32 rc;
        const char *line;  // logged, or ""
        u32 cnt;           // update count after
    };
    const Case cases[] = {
        {R"({"ruleId":"a"})", -9, "noticeType invalid", 0},
        {R"({"noticeType":"1","ruleId":"a"})", -9, "noticeType invalid", 0},
        {cloud_sim::linkage_notice(0, "a", 0), -9, "linkageType[0] invalid", 0},
        {cloud_sim::linkage_notice(0, "a", 3), -9, "linkageType[3] invalid", 0},
        {cloud_sim::linkage_notice(2, "-"), -9, "ruleId invalid", 0},
        {R"({"noticeType":3,"ruleId":7})", -9, "ruleId invalid", 0},
        {cloud_sim::linkage_notice(6, "-", -1), -9, "linkageType invalid", 0},
        {cloud_sim::linkage_notice(7, "a"), 0, "", 0},
        {cloud_sim::linkage_notice(-1, "a"), 0, "", 0},
        {cloud_sim::linkage_notice(4, ""), 0, "delaymS:1500", 0},
        {cloud_sim::linkage_notice(6, "-"), 0, "delaymS:1500", 1},
        {cloud_sim::linkage_notice(0, "a", -1), 0, "signgle rule_type:0 ruleId:a nt_type:0", 2},
    };
    for (const Case &c : cases) {
        vexo_test::LogCapture log;
        cJSON *j = cJSON_Parse(c.data.c_str());
        EXPECT_EQ(scene_linkage_rule_update(j), c.rc) << c.data;
        cJSON_Delete(j);
        if (c.line[0] != '\0') {
            EXPECT_EQ(log.count(c.line), 1) << c.data;
        }
        EXPECT_EQ(scene_lnkage_mag.update_cnt[0], c.cnt) << c.data;
    }
    EXPECT_EQ(scene_linkage_rule_update(nullptr), -2);
}

class SyncSingle : public Sync
{
   protected:
    void SetUp() override
    {
        Sync::SetUp();
        LinkageRules::instance().set(rules_of({"a", "b", "c"}), 100);
        start_and_first_download();
        ASSERT_TRUE(wait_until([&] { return memory_ids().size() == 3; }));
        ASSERT_TRUE(wait_until([&] { return LinkageRules::instance().localized().size() == 1; }));
    }
    void notice(int type, const std::string &id)
    {
        cJSON *j = cJSON_Parse(cloud_sim::linkage_notice(type, id).c_str());
        ASSERT_EQ(scene_linkage_rule_update(j), 0);
        cJSON_Delete(j);
    }
    // Runs the single-update pass (2 s after the last notice) until it
    // has asked for its full download.
    void run_pass()
    {
        vexo_test::LogCapture log;
        vexo_test::fake_clock_advance(2000);
        ASSERT_TRUE(wait_until([&] {
            lines_ = log.lines();
            return single_pass_ended(lines_);
        }));
    }
    int count(const std::string &text) const
    {
        int n = 0;
        for (const auto &l : lines_) {
            n += l.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> lines_;
};

// A fetch notice replaces the rule from the cloud and reports it alone; a
// removal notice removes it; both end with a check in two hours.
TEST_F(SyncSingle, FetchAndRemove)
{
    LinkageRules::instance().set(rules_of({"a", "c"}, R"("name":"v2")"), 200);
    notice(0, "a");
    notice(1, "b");
    run_pass();
    EXPECT_EQ(count(delay_line(7200000)), 1);
    const auto q = LinkageRules::instance().queries();
    ASSERT_FALSE(q.empty());
    EXPECT_TRUE(q.back().has_ids);
    EXPECT_EQ(q.back().rule_ids, "a");
    EXPECT_EQ(q.back().limit, 1);
    EXPECT_EQ(raw("sclnk_a"), "[" + rule("a", R"("name":"v2")") + "]");
    EXPECT_EQ(raw("sclnk_b"), "<absent>");
    EXPECT_EQ(memory_ids(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(raw("scn_lnk_real_cnt"), "2");
    EXPECT_EQ(raw("sl_modify_time"), "200");
    // Newest first: the removal of b ran before the fetch of a.
    const auto removal = std::find_if(lines_.begin(), lines_.end(), [](const std::string &l) {
        return l.find("ruleId:b nt_type:1") != std::string::npos;
    });
    const auto fetch = std::find_if(lines_.begin(), lines_.end(), [](const std::string &l) {
        return l.find("ruleId:a nt_type:0") != std::string::npos;
    });
    EXPECT_LT(removal, fetch);
    EXPECT_EQ(LinkageRules::instance().localized().back().rule_ids, "a");
}

// A rule the cloud no longer returns is removed here.
TEST_F(SyncSingle, FetchOfARuleGoneFromTheCloudRemovesIt)
{
    LinkageRules::instance().set(rules_of({"a", "c"}), 300);
    notice(3, "b");
    run_pass();
    EXPECT_EQ(memory_ids(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(raw("sclnk_b"), "<absent>");
    EXPECT_EQ(raw("sl_modify_time"), "300");
    EXPECT_EQ(count(delay_line(7200000)), 1);
}

// A failed or malformed fetch keeps the rule in memory and storage and
// falls back to a full download 50 ms later.
TEST_F(SyncSingle, FailedFetchKeepsTheRule)
{
    struct Case {
        const char *name;
        Answer answer;
    };
    Answer error;
    error.error_code = "SYSTEM_ERROR";
    Answer no_total;
    no_total.result = R"({"gmtModified":5,"rules":[]})";
    Answer no_gmt;
    no_gmt.result = R"({"totalCount":3,"rules":[]})";
    Answer two;
    two.result = R"({"totalCount":3,"gmtModified":5,"rules":[{"id":"b"},{"id":"c"}]})";
    Answer http;
    http.fault = Fault::kHttpStatus;
    Answer other;
    other.result = R"({"totalCount":3,"gmtModified":5,"rules":[)" + rule("c") + "]}";
    for (const Case &c : {Case{"error", error}, Case{"no totalCount", no_total}, Case{"no gmtModified", no_gmt},
                          Case{"two rules", two}, Case{"http 500", http}, Case{"another rule", other}}) {
        Answer a = c.answer;
        a.times = 1;
        LinkageRules::instance().script_single(a);
        notice(2, "b");
        run_pass();
        EXPECT_EQ(count(delay_line(50)), 1) << c.name;
        EXPECT_EQ(memory_ids(), (std::vector<std::string>{"a", "b", "c"})) << c.name;
        EXPECT_NE(raw("sclnk_b"), "<absent>") << c.name;
        EXPECT_EQ(raw("scn_lnk_real_cnt"), "3") << c.name;
        run_download_in(50);
    }
}

// A notice for rule type 1 asks the cloud with linkageType 2; such rules
// have no records, so the pass fails and its full download has no timer.
TEST_F(SyncSingle, NoticeOfRuleTypeOne)
{
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("t1").c_str(), 1, nullptr), 0);
    LinkageRules::instance().set(rules_of({"a", "b", "c", "t1"}), 100);
    cJSON *j = cJSON_Parse(cloud_sim::linkage_notice(0, "t1", 2).c_str());
    ASSERT_EQ(scene_linkage_rule_update(j), 0);
    cJSON_Delete(j);
    vexo_test::LogCapture log;
    vexo_test::fake_clock_advance(2000);
    ASSERT_TRUE(log.wait_for("scene_linkage_mod_start_tm_msg error:-2"));
    EXPECT_EQ(LinkageRules::instance().queries().back().linkage_type, "2");
    EXPECT_EQ(log.count("restart timer 50ms, rule_type:1"), 1);
    {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        EXPECT_TRUE(rule_ids(1).empty()) << "the type-1 rule is removed from memory";
    }
    EXPECT_EQ(memory_ids(), (std::vector<std::string>{"a", "b", "c"})) << "type 0 is not touched";
}

// A removal notice for a rule that is neither stored nor in memory changes
// nothing and re-arms the check in two hours.
TEST_F(SyncSingle, RemovalOfAnUnknownRule)
{
    notice(1, "zz");
    run_pass();
    EXPECT_EQ(count("rule not exist,ruleId:zz."), 1);
    EXPECT_EQ(raw("scn_lnk_real_cnt"), "3");
    EXPECT_EQ(raw("scn_lnk_ttl_cnt"), "3");
    EXPECT_EQ(count(delay_line(7200000)), 1);
}

// Four host threads report on the device the rules watch while notices
// replace and remove rules and full downloads swap the set (run under
// ThreadSanitizer with the concurrency label).
TEST_F(Sync, ReportsWhileNoticesAndDownloadsRun)
{
    auto watching = [](const std::string &id, const std::string &name) {
        return R"({"id":")" + id + R"(","name":")" + name +
               R"(","matchType":1,"conditions":[{"condType":1,"entityType":1,"trigger":0,"nodeId":"sensor",)"
               R"("expr":[["$dp2",">",50]]}],"actions":[{"actionExecutor":"dpIssue","nodeId":"lamp",)"
               R"("executorProperty":{"1":true}}]})";
    };
    auto set_of = [&](int gen) {
        std::vector<std::string> rules;
        for (int i = 0; i < 6; ++i) {
            rules.push_back(watching("w" + std::to_string(i), "g" + std::to_string(gen)));
        }
        return rules;
    };
    LinkageRules::instance().set(set_of(0), 100);
    start_and_first_download();
    ASSERT_TRUE(wait_until([&] { return memory_ids().size() == 6; }));

    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string dps = R"({"2":)" + std::to_string((i * 37 + t * 11) % 101) + "}";
                const i32 rc = dp_condition_detect(linkage_test::kSensor, dps.c_str(), 0, 0);
                EXPECT_TRUE(rc == 0 || rc == -1) << rc;
                reports.fetch_add(1);
            }
        });
    }
    for (int gen = 1; gen <= 4; ++gen) {
        LinkageRules::instance().set(set_of(gen), 100 + gen);
        for (const char *id : {"w1", "w2"}) {
            cJSON *j = cJSON_Parse(cloud_sim::linkage_notice(0, id).c_str());
            EXPECT_EQ(scene_linkage_rule_update(j), 0);
            cJSON_Delete(j);
        }
        cJSON *j = cJSON_Parse(cloud_sim::linkage_notice(1, "w3").c_str());
        EXPECT_EQ(scene_linkage_rule_update(j), 0);
        cJSON_Delete(j);
        vexo_test::LogCapture log;
        vexo_test::fake_clock_advance(2000);
        // Not before the pass has armed its own download, which would
        // otherwise replace the one asked for now.
        ASSERT_TRUE(wait_until([&] { return single_pass_ended(log.lines()); }));
        download_now();
    }
    const int before = reports.load();
    ASSERT_TRUE(wait_until([&] { return reports.load() > before + 40; })) << "reports stalled";
    stop.store(true);
    for (auto &h : hosts) {
        h.join();
    }
    ASSERT_TRUE(wait_until([&] { return memory_ids().size() == 6; }));
    EXPECT_EQ(raw("sclnk_w0"), watching("w0", "g4"));
}

// Four notices run one by one; five make one full download 50 ms later.
TEST_F(SyncSingle, FiveNoticesAreOneFullDownload)
{
    for (const char *id : {"a", "b", "c", "a"}) {
        notice(2, id);
    }
    size_t before = queries();
    run_pass();
    EXPECT_EQ(queries(), before + 4);
    EXPECT_EQ(count(delay_line(7200000)), 1);
    for (const char *id : {"a", "b", "c", "a", "b"}) {
        notice(2, id);
    }
    before = queries();
    run_pass();
    EXPECT_EQ(queries(), before);
    EXPECT_EQ(count("Need update all rules,ll_update_list.type:0, rule_num:5"), 1);
    EXPECT_EQ(count(delay_line(50)), 1);
}

// A notice that arrives while a download runs makes it repeat 2 s after.
TEST_F(SyncSingle, NoticeDuringADownloadRepeatsIt)
{
    LinkageRules::instance().set(rules_of(numbered(15)), 500);
    Answer slow;
    slow.fault = Fault::kStall;
    slow.times = 1;
    LinkageRules::instance().script_page(10, slow);
    vexo_test::LogCapture log;
    scene_linkage_update_from_server(0, 1);
    vexo_test::fake_clock_advance(1);
    ASSERT_TRUE(wait_until([&] { return queries() >= 3; }));
    notice(6, "-");
    sim_->release_stalls();
    // The repeat is armed just after its line.
    ASSERT_TRUE(wait_until([&] { return log.count(delay_line(2000)) > 0; }));
    EXPECT_EQ(log.count("update all retry"), 1);
    EXPECT_EQ(log.count(delay_line(2000)), 1);
    EXPECT_EQ(memory_ids().size(), 15u);
}

// Stopping the module while a download waits on the cloud waits for it,
// so the download never touches what the stop frees.
TEST_F(Sync, UninitWaitsForARunningDownload)
{
    LinkageRules::instance().set(rules_of({"a", "b"}), 100);
    Answer slow;
    slow.fault = Fault::kStall;
    slow.times = 1;
    LinkageRules::instance().script_page(0, slow);
    ASSERT_EQ(scene_linkage_module_init(), 0);
    vexo_test::fake_clock_advance(10000);
    ASSERT_TRUE(wait_until([&] { return queries() == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        scene_linkage_module_uninit();
        stopped.store(true);
    });
    EXPECT_FALSE(wait_until([&] { return stopped.load(); }, 300)) << "uninit did not wait";
    sim_->release_stalls();
    stopper.join();
    EXPECT_TRUE(stopped.load());
}

// The localize report waits for MQTT (5 s steps) and retries a failed call
// after 60 s; a newer list replaces a pending one.
TEST_F(Sync, LocalizeRetries)
{
    LinkageRules::instance().set(rules_of({"a", "b"}), 100);
    start_and_first_download();
    ASSERT_TRUE(wait_until([&] { return LinkageRules::instance().localized().size() == 1; }));

    // A restart while MQTT is down: the list waits.
    mqtt_up.store(0);
    vexo_test::LogCapture log;
    restart();
    EXPECT_EQ(log.count("Net is not good, update ruleId after 5s"), 1);
    vexo_test::fake_clock_advance(5000);
    ASSERT_TRUE(wait_until([&] { return log.count("Net is not good, update ruleId after 5s") == 2; }));
    ASSERT_TRUE(wait_until(localize_armed)) << "the next try was not armed";
    EXPECT_EQ(LinkageRules::instance().localized().size(), 1u);
    mqtt_up.store(1);
    Answer fail;
    fail.error_code = "SYSTEM_ERROR";
    fail.times = 1;
    sim_->script(cloud_sim::kLinkageLocalizeApi, fail);
    vexo_test::fake_clock_advance(5000);
    ASSERT_TRUE(wait_until([&] { return log.count("http_gw_update_linkage_rule_localize failed") == 1; }));
    ASSERT_TRUE(wait_until(localize_armed)) << "the retry was not armed";
    vexo_test::fake_clock_advance(60000);
    ASSERT_TRUE(wait_until([&] { return LinkageRules::instance().localized().size() == 2; }));
    EXPECT_EQ(LinkageRules::instance().localized().back().rule_ids, "a,b");
    ASSERT_TRUE(wait_until([&] {
        vexo::MutexGuard lock(scene_lnkage_mag.mutex);
        return scene_lnkage_mag.pending_localize[0] == nullptr;
    }));
}

// The localize call runs without the module mutex: while it hangs, rules
// are still added and run.
TEST_F(Sync, HangingLocalizeBlocksNoReport)
{
    LinkageRules::instance().set(rules_of({"a", "b"}), 100);
    Answer slow;
    slow.fault = Fault::kStall;
    slow.times = 1;
    sim_->script(cloud_sim::kLinkageLocalizeApi, slow);
    ASSERT_EQ(scene_linkage_module_init(), 0);
    vexo_test::fake_clock_advance(10000);
    ASSERT_TRUE(wait_until([&] { return !LinkageRules::instance().localized().empty(); }));
    // The report is on its way and held by the stand-in.
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        EXPECT_EQ(scene_linkage_parse_and_add_2_mag(rule("m").c_str()), 0);
        EXPECT_EQ(scene_linkage_scene_exe("a"), 0);
        done.store(true);
    });
    const bool finished = wait_until([&] { return done.load(); }, 5000);
    sim_->release_stalls();
    reporter.join();
    EXPECT_TRUE(finished) << "a rule call waited for the localize call";
}

}  // namespace

namespace
{

// The record store on an in-memory file system that fails a chosen write.
class SyncDiskFault : public Sync
{
   protected:
    void SetUp() override
    {
        kvs_test::FakeFs::get().install();
        Sync::SetUp();
    }
    void TearDown() override
    {
        kvs_test::FakeFs::get().disarm();
        Sync::TearDown();
        kvs_test::FakeFs::get().uninstall();
    }
};

// A rule write that fails while a new set is committed puts back the
// records it already overwrote or added: storage keeps the old set.
TEST_F(SyncDiskFault, FailedWriteDuringCommitKeepsOldRecords)
{
    LinkageRules::instance().set(rules_of({"a", "b", "c"}), 100);
    start_and_first_download();
    ASSERT_TRUE(wait_until([&] { return memory_ids().size() == 3; }));
    const std::string old_a = raw("sclnk_a");

    // What one rule write costs in file calls (its journal record first).
    auto &fs = kvs_test::FakeFs::get();
    ASSERT_EQ(__store_rule_to_nvram("probe", rule("probe").c_str(), 0), 0);
    const u64 before = fs.mutating_calls();
    ASSERT_EQ(__store_rule_to_nvram("probe", rule("probe2").c_str(), 0), 0);
    const u64 per_write = fs.mutating_calls() - before;
    __delete_rule_from_nvram("probe", 0);
    ASSERT_GT(per_write, 0u);

    LinkageRules::instance().set(rules_of({"a", "d", "e"}, R"("name":"v2")"), 200);
    fs.fail_at(2 * per_write + 1, false);  // the third rule's journal record
    vexo_test::LogCapture log;
    download_now();
    EXPECT_EQ(log.count("write e err"), 1);
    EXPECT_EQ(log.count(delay_line(60000)), 1);
    EXPECT_EQ(raw("sclnk_a"), old_a);
    EXPECT_EQ(stored_ids({"a", "b", "c", "d", "e"}), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(raw("sl_modify_time"), "100");
    EXPECT_EQ(memory_ids(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
