#include "gw_reset_env.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base_event.h"
#include "group_scene.h"
#include "group_scene_serve.h"
#include "gw_test_reset.h"
#include "gw_dev_cntl.h"
#include "gw_dev_priv.h"
#include "kvs.h"
#include "mqc_app.h"
#include "platform_tables.h"
#include "smart_frame.h"
#include "temp_dir.h"
#include "uni_module.h"
#include "uni_work_queue.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"
#include "wait_until.h"
#include "ws_db_dev.h"

namespace reset_test
{

mqc_test::Cloud *GwResetTest::cloud_ = nullptr;
cloud_sim::CloudSim *GwResetTest::sim_ = nullptr;

namespace
{

constexpr char kSchema[] = R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])";

// Guards the record, the scripted answers and the member list. It is not recursive, so no function
// holding it may call note() or another function that locks it.
std::mutex mu;
Seen g_seen;
int g_join_answer = 1;
std::map<std::string, int> g_grp_answer;
vexo_test::TempDir *g_dir = nullptr;
os_system_intf_s g_system{};
std::atomic<int> g_drained{0};
msg_id g_marker = 0xFFFF;

// Runs f on the record with the mutex held, so f must not lock it again.
template <typename F>
void note(F f)
{
    std::lock_guard<std::mutex> l(mu);
    f(g_seen);
}

void on_state(u8 s)
{
    note([&](Seen &x) { x.states.push_back(s); });
}
void on_reset(u8 t)
{
    note([&](Seen &x) { x.resets.push_back(t); });
}
void on_dev_reset(const char *id, u8 type)
{
    // Other reset types leave no trace in the record.
    if (type == 0) {
        note([&](Seen &x) { x.dev_resets.push_back(id); });
    }
}
i32 on_event(void *data)
{
    // The event's data pointer carries a small number instead of an address, so it is cast back to
    // an integer and never dereferenced.
    note([&](Seen &x) { x.events.push_back(static_cast<int>(reinterpret_cast<uintptr_t>(data))); });
    return 0;
}
void on_reboot()
{
    note([](Seen &x) { ++x.reboots; });
}
void on_dev_del(const char *id)
{
    note([&](Seen &x) { x.dev_dels.push_back(id); });
}
// Sub-devices put into group 1 of the member store since the last clear_seen.
std::vector<std::string> g_members;
i32 on_join(u8 tp, bool permit, u32 t)
{
    note([&](Seen &x) {
        x.joins.push_back(std::to_string(tp) + ":" + std::to_string(permit ? 1 : 0) + ":" + std::to_string(t));
    });
    // Locked a second time because note() has already released the mutex; calling note() under
    // this lock would deadlock.
    std::lock_guard<std::mutex> l(mu);
    return g_join_answer;
}
i32 on_grp(u8 action, const char *dev, const char *grp)
{
    note([&](Seen &x) { x.grp_calls.push_back(std::to_string(action) + ":" + dev + ":" + grp); });
    std::lock_guard<std::mutex> l(mu);
    // Uses find, so asking about an unknown device adds no entry; such a device gets the answer 0.
    auto it = g_grp_answer.find(dev);
    return it != g_grp_answer.end() ? it->second : 0;
}
i32 on_scene(u8 action, const char *dev, const char *grp, const char *sce)
{
    note([&](Seen &x) {
        x.scene_calls.push_back(std::to_string(action) + ":" + dev + ":" + grp + ":" + sce);
    });
    return 0;
}
void on_wakeup(const char *, u32) {}
void marker_work(void *)
{
    g_drained.fetch_add(1);
}
// Second leg of drain(): the marker message queues a work item, so the counter rises only after
// both queues have been passed.
void marker_msg(msg_entry_s *)
{
    ASSERT_EQ(vx_work_queue_add(marker_work, nullptr), 0);
}

bool g_started = false;  // the record's message ids are 0 until a start set them

// Returns the gateway to "not started".
void stop_gateway()
{
    gw_cntl_s *g = get_gw_cntl();
    if (!g_started) {
        return;
    }
    // Cleared first, so a repeated call from SetUp or the suite's tear-down returns at once.
    g_started = false;
    vexo_test::gw_test_stop_gateway();
    gw_dev_lock();
    // Takes the head of the list each time, and relies on the unbind removing it for the loop to
    // end. The device lock is held throughout.
    while (g->dev_list != nullptr) {
        __gw_lc_unbind_device_unlock(g->dev_list->dev_if.id);
    }
    gw_dev_unlock();
}

}  // namespace

Seen seen()
{
    std::lock_guard<std::mutex> l(mu);
    Seen out = g_seen;
    // The store removals are read back from the store itself.
    for (const std::string &id : g_members) {
        u16 grp = 0xFFFF;
        u16 sce = 0xFFFF;
        const i32 rc = get_one_group_by_dev(&grp, &sce, 0, id.c_str());
        // A member counts as removed when the lookup returns -2, or when it succeeds but leaves
        // both ids at their 0xFFFF preset. A result of 0 with group 1 means it is still stored.
        if (rc == -2 || (rc == 0 && grp == 0xFFFF && sce == 0xFFFF)) {
            out.store_dels.push_back(id);
        }
    }
    return out;
}

// Also restores the default answers and forgets the bound members. As start_gateway ends with this
// call, scripted answers and bind_sub belong after it.
void clear_seen()
{
    std::lock_guard<std::mutex> l(mu);
    g_seen = Seen{};
    g_members.clear();
    g_join_answer = 1;
    g_grp_answer.clear();
}

void set_join_answer(int answer)
{
    std::lock_guard<std::mutex> l(mu);
    g_join_answer = answer;
}

void set_grp_answer(const std::string &dev, int answer)
{
    std::lock_guard<std::mutex> l(mu);
    g_grp_answer[dev] = answer;
}

gw_wsm_s stored_wsm()
{
    gw_wsm_s w{};
    EXPECT_EQ(wd_gw_wsm_read(&w), 0);
    return w;
}

gw_wsm_s memory_wsm()
{
    gw_wsm_s w{};
    gw_cntl_copy_wsm(&w);
    return w;
}

void GwResetTest::SetUpTestSuite()
{
    cloud_ = new mqc_test::Cloud();
    ASSERT_TRUE(cloud_->start()) << cloud_->broker.log_text();
    sim_ = new cloud_sim::CloudSim(cloud_sim::Options{}, cloud_->devices);
    ASSERT_TRUE(sim_->ok());
    mqc_test::env_start();
    // The library's start brings the DP engine up before any gateway start;
    // the group and scene operations run as its messages.
    ASSERT_EQ(smart_frame_init(), 0);
    g_dir = new vexo_test::TempDir();
    static const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(ws_db_init((g_dir->path() + "/").c_str(), key), 0);
    // The platform's reboot is counted (it does nothing on Linux either).
    g_system = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
    // Only this entry of the copied table is replaced; the others keep the platform's functions.
    g_system.system_reset = on_reboot;
    vexo_test::install_table(INTF_SYSTEM, &g_system);
    ASSERT_EQ(vx_subscribe_event("dev.reset", "reset_test", on_event, 0), 0);
    ASSERT_EQ(cmmod_reg_msgcb(marker_msg, &g_marker), 0);
    ASSERT_EQ(group_scene_serve_init(g_dir->path().c_str(), 0), 0);
}

void GwResetTest::TearDownTestSuite()
{
    stop_gateway();
    group_scene_serve_stop();
    vx_unsubscribe_event("dev.reset", "reset_test", on_event);
    ws_db_uninit();
    delete g_dir;
    g_dir = nullptr;
    delete sim_;
    sim_ = nullptr;
    delete cloud_;
    cloud_ = nullptr;
}

void GwResetTest::SetUp()
{
    mqc_test::env_start();
    ASSERT_EQ(mqc_app_init(), 0);
    stop_gateway();
    ASSERT_EQ(kvs_format(), 0);
    clear_seen();
}

void GwResetTest::TearDown()
{
    mqc_app_quit();
    // Lets queued messages and work finish while the gateway still exists.
    drain();
    stop_gateway();
    gw_set_subdev_max_cnt(200);
}

// A failed assertion in here returns from this helper only; the calling test carries on unless it
// checks for the failure.
void GwResetTest::start_gateway(const Start &s)
{
    gw_base_if_s bi{};
    strcpy(bi.uuid, "uuid-mqc-1");
    strcpy(bi.auth_key, "AUTHKEY-mqc");
    ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
    gw_wsm_s wsm{};
    wsm.nc_tp = s.nc_tp;
    wsm.md = s.md;
    wsm.stat = s.stat;
    strcpy(wsm.ssid, kSsid);
    strcpy(wsm.passwd, kPasswd);
    strcpy(wsm.token, "tok1");
    strcpy(wsm.region, "EU");
    ASSERT_EQ(wd_gw_wsm_write(&wsm), 0);
    // The mode is stored as decimal text with its terminating null, so mode 1 is written as two
    // bytes.
    const std::string mode = std::to_string(s.start_md);
    ASSERT_EQ(wd_common_write("wf_start_md", reinterpret_cast<const u8 *>(mode.c_str()),
                              static_cast<i32>(mode.size() + 1)),
              0);
    gw_desc_if_s di = vexo_test::gw_test_current_desc(GW_ABI_PURE_GW, kPk, kSw);
    strcpy(di.id, mqc_test::kDevId);
    ASSERT_EQ(wd_gw_desc_if_write(&di), 0);
    gw_actv_if_s ai{};
    strcpy(ai.key, mqc_test::kSecKey);
    strcpy(ai.lckey, mqc_test::kLocalKey);
    strcpy(ai.h_url.addr, sim_->http_url().c_str());
    const std::string mq = "127.0.0.1:" + std::to_string(cloud_->port());
    strcpy(ai.mq_url.addr, mq.c_str());
    strcpy(ai.time_z, "+01:00");
    ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);

    gw_init_info_s info{};
    info.abi = GW_ABI_PURE_GW;
    info.mthd = s.mthd;
    info.wf_start_md = s.start_md;
    // Set before the start is attempted, so that a start that fails halfway is still cleaned up by
    // stop_gateway.
    g_started = true;
    ASSERT_EQ(gw_cntl_init(&info, kPk, nullptr, kSw, nullptr, 0, nullptr, 0), 0);
    // Plain HTTP and MQTT on loopback.
    gw_actv_if_s live{};
    gw_cntl_copy_actv_if(&live);
    live.dy_tls_m = DYNAMIC_TLS_MODE_DEFAULT;
    gw_cntl_set_actv_if(&live);
    iot_cbs_intf_s cbs{};
    cbs.gw_state_cb = on_state;
    cbs.gw_reset_cb = on_reset;
    cbs.dev_reset_cb = on_dev_reset;
    gw_register_cbs(&cbs);
    gw_cbs_intf_s gcbs{};
    gcbs.gw_permit_join_cb = on_join;
    gcbs.gw_dev_del_cb = on_dev_del;
    gcbs.gw_dev_grp_cb = on_grp;
    gcbs.gw_dev_scene_cb = on_scene;
    gcbs.gw_dev_wakeup_cb = on_wakeup;
    gw_register_gw_cbs(&gcbs);
    drain();  // the start's own messages
    clear_seen();
}

void GwResetTest::bind_sub(const char *id)
{
    dev_desc_if_s d{};
    // Copying one byte less than the field into a zeroed struct keeps the text terminated.
    strncpy(d.id, id, sizeof(d.id) - 1);
    strncpy(d.s_id, "schema01", sizeof(d.s_id) - 1);
    strncpy(d.sw_ver, "1.0.0", sizeof(d.sw_ver) - 1);
    d.bind = 1;
    d.tp = 3;
    ASSERT_EQ(wd_dev_if_write(&d), 0);
    ASSERT_EQ(__gw_lc_bind_device(&d, kSchema, 1), 0);
    ASSERT_EQ(group_add_store_handle(1, id), 0);
    std::lock_guard<std::mutex> l(mu);
    g_members.push_back(id);
}

void GwResetTest::connect_cloud()
{
    mqc_test::set_valid_time(86400);  // the session's time window
    ASSERT_TRUE(mqc_test::start_session());
}

// The message ids come from the gateway's record and are valid only after start_gateway. The
// result tells whether posting worked, not whether the reset has run; drain() waits for that.
i32 GwResetTest::post_reset(bool factory, u8 origin)
{
    const gw_cntl_s *g = get_gw_cntl();
    return cmmod_post_instancy_msg_malloc(factory ? g->msg_unregister : g->msg_unactive, &origin, 1);
}

void GwResetTest::drain()
{
    // Read before posting; the marker could otherwise run first and the wait would never see the
    // counter rise.
    const int before = g_drained.load();
    ASSERT_EQ(cmmod_post_msg(g_marker, nullptr, 0), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return g_drained.load() > before; }));
}

int GwResetTest::envelopes(const std::string &api) const
{
    int n = 0;
    for (const auto &r : sim_->envelopes()) {
        n += r.api == api ? 1 : 0;
    }
    return n;
}

// Later matches overwrite earlier ones, so the newest body remains; it is empty when the api was
// never called.
std::string GwResetTest::last_body(const std::string &api) const
{
    std::string body;
    for (const auto &r : sim_->envelopes()) {
        if (r.api == api) {
            body = r.body;
        }
    }
    return body;
}

}  // namespace reset_test
