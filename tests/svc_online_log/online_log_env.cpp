/*
 * Runs the online log against a simulated cloud and a clock that the tests move. The suite setup
 * puts fakes into the log's operation table; they record what is sent in one shared Cloud object
 * and answer with the results a test has set there. Each test works in its own directory and
 * begins with the network down. Since work is also done on "cmmod", a test moves time with
 * advance() or calls settle() before it looks at the records.
 */
#include "online_log_env.h"

#include <cjson/cJSON.h>
#include <string.h>
#include <unistd.h>

#include "fake_clock.h"
#include "gw_intf.h"
#include "log_seq_priv.h"
#include "runtime_base.h"
#include "store_dir.h"
#include "timer_steps.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time.h"
#include "uni_time_queue.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace olog_test
{
namespace
{

namespace ol = vexo::online_log;

// Counts the settle messages handled on "cmmod"; it only grows, so each settle() waits for a value
// above the one it saw first.
std::atomic<int> g_settled{0};
msg_id g_settle_msg = 0;

// Counts only a registration with the log's protocol and a real handler; others are accepted but
// leave the count alone.
i32 fake_register(i32 protocol, i32 (*handler)(cJSON *))
{
    if (protocol == ONLINE_LOG_PROTOCOL && handler != nullptr) {
        ++cloud().registered;
    }
    return 0;
}

i32 fake_rept(i32 protocol, const char *json, u8 qos, i32, mqtt_pub_result_cb, void *)
{
    EXPECT_EQ(protocol, ONLINE_LOG_PROTOCOL);
    EXPECT_EQ(qos, 0);
    std::lock_guard<std::mutex> lock(cloud().mu);
    cloud().answers.emplace_back(json);
    return 0;
}

// Shared by both publish fakes. The text is taken by its length, so the data needs no terminator,
// and the thread id shows where the publish came from. A message is recorded even when the result
// set is a failure.
i32 record(const u8 *data, i32 len, const char *topic, u8 qos)
{
    const i32 rc = cloud().pub_result.load();
    std::lock_guard<std::mutex> lock(cloud().mu);
    cloud().published.push_back({topic,
                                 std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(len)),
                                 qos, std::this_thread::get_id()});
    return rc;
}

i32 fake_pub_async(const u8 *data, i32 len, const char *topic, u8 qos, i32, mqtt_pub_result_cb, void *)
{
    return record(data, len, topic, qos);
}

i32 fake_pub_sync(const u8 *data, i32 len, const char *topic, u8 qos, i32)
{
    return record(data, len, topic, qos);
}

i32 fake_save(const char *text)
{
    std::lock_guard<std::mutex> lock(cloud().mu);
    cloud().saves.emplace_back(text);
    return cloud().save_result.load();
}

u8 fake_nw()
{
    return cloud().nw_status.load();
}

i32 fake_conn()
{
    return cloud().connected.load();
}

}  // namespace

std::vector<std::string> Cloud::answers_copy()
{
    std::lock_guard<std::mutex> lock(mu);
    return answers;
}

std::vector<Published> Cloud::published_copy()
{
    std::lock_guard<std::mutex> lock(mu);
    return published;
}

std::vector<std::string> Cloud::saves_copy()
{
    std::lock_guard<std::mutex> lock(mu);
    return saves;
}

// Sets the status to a connected cloud where all calls succeed, and does so under the lock that
// the fakes take when they record.
void Cloud::clear()
{
    std::lock_guard<std::mutex> lock(mu);
    answers.clear();
    published.clear();
    saves.clear();
    pub_result = 0;
    save_result = 0;
    nw_status = 2;
    connected = 1;
    registered = 0;
}

Cloud &cloud()
{
    static Cloud c;
    return c;
}

void settle()
{
    const int before = g_settled.load();
    ASSERT_EQ(cmmod_post_msg(g_settle_msg, nullptr, 0), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return g_settled.load() > before; }));
}

void advance(u64 ms)
{
    // Timers may post work to "cmmod", so the tick moves first and settle() then waits for what is
    // queued there.
    vexo_test::advance_tick(ms);
    settle();
}

void OnlineLog::SetUpTestSuite()
{
    // The operation table and the message registration belong to the process, so a further suite
    // built on this fixture must not set them up again.
    static bool once = false;
    if (once) {
        return;
    }
    once = true;
    vexo_test::start_runtime_base();
    // The record store sets up the platform afresh: before the fake tick.
    static vexo_test::StoreDir store;
    ASSERT_EQ(ws_db_init(store.path().c_str(), nullptr), 0);
    vexo_test::fake_clock_install(1000000);
    ASSERT_EQ(cmmod_init(), 0);
    ASSERT_EQ(cmmod_reg_msgcb([](msg_entry_s *) { ++g_settled; }, &g_settle_msg), 0);
    ol::Ops &ops = ol::ops();
    ops.register_cb = fake_register;
    ops.rept_seq = fake_rept;
    ops.pub_async = fake_pub_async;
    ops.pub_sync = fake_pub_sync;
    ops.property_save = fake_save;
    ops.nw_status = fake_nw;
    ops.conn_stat = fake_conn;
}

void OnlineLog::SetUp()
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Kept so that TearDown can leave the test's directory again. Files opened by a relative name
    // during the test land in that directory.
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // Has to come before nw_status is set to 0 below, as clear() sets it to 2.
    cloud().clear();
    ASSERT_EQ(SetLogManageAttr(LOG_LEVEL_DEBUG), 0);
    ASSERT_EQ(uni_time_set_posix(kNow, TIME_SOURCE_CLOUD), 0);
    // The property upload waits for the network until a test lets it go.
    cloud().nw_status = 0;
    gw_desc_if_s di;
    // Reads the whole description and writes it back, so that only the id changes.
    gw_cntl_copy_desc_if(&di);
    strcpy(di.id, "olog-gw-1");
    gw_cntl_set_desc_if(&di);
}

void OnlineLog::TearDown()
{
    ol::release_for_test();
    vexo::log_seq::release_for_test();
    // Messages already posted run out before the working directory changes back.
    settle();
    (void)SetLogManageAttr(LOG_LEVEL_DEBUG);
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
}

void OnlineLog::start()
{
    ASSERT_EQ(online_log_init(nullptr, ""), 0);
    ASSERT_EQ(online_log_active(), 0);
}

i32 OnlineLog::command(const std::string &json)
{
    cJSON *root = cJSON_Parse(json.c_str());
    EXPECT_NE(root, nullptr) << json;
    const i32 rc = online_log_proc_mqtt_log_config(root);
    // The tree is freed as soon as the handler returns, so the handler must not keep pointers into
    // it.
    cJSON_Delete(root);
    return rc;
}

}  // namespace olog_test
