#include "linkage_test_util.h"

#include "linkage_host.h"
#include <atomic>
#include <cstring>

#include "base_event.h"
#include "mem_pool.h"
#include "scene_linkage.h"
#include "uni_work_queue.h"
#include "vexo_ws_db.h"
#include "fake_clock.h"
#include "runtime_base.h"
#include "uni_time.h"
#include "wait_until.h"
#include "work_queue_pass.h"

namespace linkage_test
{

namespace
{
std::mutex seam_mutex;
SeamLog seam_log;

// Atomic because a test switches the link while module threads may be asking for it; 1 is up, 0 is
// down.
std::atomic<i32> mqtt_state{1};

i32 on_localize(const char *list, i32 linkage_type)
{
    std::lock_guard<std::mutex> l(seam_mutex);
    // The type is recorded one lower than it comes in, so a report with linkage_type 1 and list L
    // reads "0:L".
    seam_log.localized.emplace_back(std::to_string(linkage_type - 1) + ":" + list);
    return 0;
}

// No cloud behind these suites: every rule query fails.
i32 on_query(i32, i32, const char *, i32, cJSON **)
{
    return -1;
}

i32 on_mqtt()
{
    return mqtt_state.load();
}

const linkage_cloud_ops_s kHooks = {on_mqtt, on_query, on_localize};

// Every suite of this directory runs on the test tick. The event bus and the
// work queue come up first: the bus's first start registers the platform's
// tables anew, which would put the real tick back under running threads.
class LinkageEnv : public ::testing::Environment
{
   public:
    void SetUp() override
    {
        vexo_test::start_runtime_base();
        ASSERT_EQ(vx_event_init(), 0);
        ASSERT_EQ(vx_work_queue_init(), 0);
        vexo_test::fake_clock_install(1000000);
        host_start();
    }
};

// The initialiser registers the environment before main runs the tests. GoogleTest owns the object
// and deletes it, so it must not be freed here.
const ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new LinkageEnv);

}  // namespace

cond_set_s *make_set(const std::string &states)
{
    const size_t n = states.size();
    // The conditions lie behind the header in one zeroed block, so a single release frees the set.
    // The count is a u8, which limits states to 255 characters. "13" gives dev0 with DP 1 in state
    // 1 and dev1 with DP 2 in state 3.
    auto *set = static_cast<cond_set_s *>(Calloc(1, static_cast<i32>(sizeof(cond_set_s) + n * sizeof(cond_s))));
    set->count = static_cast<u8>(n);
    set->match_tp = CMT_OR;
    for (size_t i = 0; i < n; ++i) {
        cond_s &c = set->conds[i];
        c.trig_tp = CTT_DP_EXP;
        c.strategy = CST_EDGE;
        snprintf(c.u.dev_id, sizeof c.u.dev_id, "dev%zu", i);
        c.dp_id = static_cast<u8>(i + 1);
        c.stat = static_cast<u8>(states[i] - '0');
        // Each condition points back to its set, so the block cannot be copied elsewhere without
        // mending these pointers.
        c.set = set;
    }
    return set;
}

i32 parse_conditions(const std::string &json, cond_set_s **out, u8 match, const char *expr)
{
    cJSON *arr = cJSON_Parse(json.c_str());
    const i32 rc = conditions_parse(match, expr, arr, out);
    // The tree is gone before the caller sees the result, so the set must hold its own copies of
    // what it needs.
    cJSON_Delete(arr);
    return rc;
}

i32 parse_actions(const std::string &json, action_set_s **out)
{
    cJSON *arr = cJSON_Parse(json.c_str());
    const i32 rc = actions_parse(arr, out);
    cJSON_Delete(arr);
    return rc;
}

u32 utc(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2. timegm
    // then reads the fields as UTC, whatever zone the host machine has.
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return static_cast<u32>(timegm(&t));
}

void set_clock(u32 posix)
{
    uni_set_sum_zone_tbl(nullptr, 0);
    uni_set_time_zone_seconds(0);
    uni_time_set_posix(posix, TIME_SOURCE_CLOUD);
}

void seams_install()
{
    // The log is emptied and the link set up before the table goes in, so the first call finds a
    // fresh state.
    seams_clear();
    mqtt_state.store(1);
    linkage_cloud_set_ops(&kHooks);
}

void seams_uninstall()
{
    linkage_cloud_set_ops(nullptr);
}

void seams_set_mqtt(bool up)
{
    mqtt_state.store(up ? 1 : 0);
}

SeamLog seams()
{
    std::lock_guard<std::mutex> l(seam_mutex);
    return seam_log;
}

void seams_clear()
{
    std::lock_guard<std::mutex> l(seam_mutex);
    seam_log = SeamLog{};
}

void ModuleTest::SetUp()
{
    tmp_ = std::make_unique<vexo_test::TempDir>();
    dir_ = tmp_->path() + "/";
    ASSERT_EQ(ws_db_init(dir_.c_str(), nullptr), 0);
    seams_install();
    if (start_module_) {
        ASSERT_EQ(scene_linkage_module_init(), 0);
        quiet_downloads();
    }
}

void ModuleTest::quiet_downloads()
{
    // Without a cloud the download falls back to the stored rules after its
    // fourth failure, which would drop the rules a test put in memory.
    scene_linkage_mod_stop_tm_msg(scene_lnkage_mag.full_update_tm[0]);
}

void ModuleTest::TearDown()
{
    // The worker finishes what the test queued before the module goes.
    ASSERT_TRUE(vexo_test::work_queue_passed());
    // The module stops first, while its store and cloud table still exist; the directory goes
    // last, after the store is closed.
    scene_linkage_module_uninit();
    seams_uninstall();
    ws_db_uninit();
    tmp_.reset();
}

void ModuleTest::restart()
{
    scene_linkage_module_uninit();
    ASSERT_EQ(scene_linkage_module_init(), 0);
    if (start_module_) {
        quiet_downloads();
    }
}

std::vector<std::string> rule_ids(u8 rule_type)
{
    std::vector<std::string> ids;
    for (hlist_node_s *n = scene_lnkage_mag.rules[rule_type]; n != nullptr; n = n->next) {
        // The list links are embedded in the rules; vexo_list_entry steps from the link back to
        // the rule that holds it.
        ids.emplace_back(vexo_list_entry(n, linkage_rule_s, link)->rule_id);
    }
    return ids;
}

std::string rule(const std::string &id, const std::string &extra)
{
    std::string text = R"({"id":")" + id +
                       R"(","actions":[{"actionExecutor":"dpIssue","nodeId":"lamp","executorProperty":{"1":true}}])";
    // extra is one or more JSON members without the outer braces, such as "name":"x". The comma is
    // added only when there is something to follow it, which keeps the text valid.
    if (!extra.empty()) {
        text += "," + extra;
    }
    return text + "}";
}

}  // namespace linkage_test
