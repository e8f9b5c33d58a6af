/*
 * Puts the upgrade service under test control: its registration, progress, network status and
 * sequence log calls go to fakes that record or supply values, and its host callbacks are recorded
 * the same way. The service and its modules start once per process; each test then resets the
 * shared globals and the recorded calls. Tests push protocol-15 messages straight into the
 * captured handler and move time by hand on a fake clock. Waiting for background work rests on a
 * marker that travels the message queue and then the work queue, the route that notices and timers
 * feed.
 */
#include "upgrade_env.h"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include "fake_clock.h"
#include "gw_dev_cntl.h"
#include "gw_intf.h"
#include "svc_upgrade_priv.h"
#include "sys_timer.h"
#include "uni_time.h"
#include "uni_module.h"
#include "uni_work_queue.h"
#include "wait_until.h"

namespace upg_test
{
namespace
{

Seen g_seen;
std::atomic<u8> g_nw{2};
std::atomic<i32 (*)(cJSON *)> g_handler{nullptr};
msg_id g_probe = 0;
// Only ever goes up; settle() compares against a value it read earlier, so no reset is needed
// between tests.
std::atomic<unsigned> g_marks{0};
std::vector<std::string> g_subs;

i32 fake_register(i32 protocol, i32 (*handler)(cJSON *))
{
    if (protocol == 15) {
        g_handler.store(handler);
    }
    return 0;
}

i32 fake_progress(u32 percent, const char *cid, u8 tp)
{
    // A null cid is stored as an empty string, because building a std::string from null is
    // undefined.
    g_seen.add_progress({percent, cid != nullptr ? cid : "", tp});
    return 0;
}

u8 fake_nw()
{
    return g_nw.load();
}

i32 fake_seq_error(const char *name, u8 id, log_seq_type_e, log_seq_value_t value)
{
    if (strcmp(name, "upgrade") == 0) {
        // Going through u32 lets an unsigned value be compared as a signed code: 4294967295 is
        // recorded as -1.
        g_seen.add_item({id, static_cast<i32>(static_cast<u32>(value))});
    }
    return 0;
}

void on_gw(const fw_ug_info_s *fw)
{
    // The state is read before the test's hook runs, so a hook that changes it can't alter the
    // record. The log's lock is released again by then, so the hook may read seen().
    g_seen.add_gw({*fw, get_gw_ext_stat()});
    if (g_on_gw) {
        g_on_gw(fw);
    }
}

void on_dev(const char *dev_id, const fw_ug_info_s *fw)
{
    g_seen.add_dev({dev_id, *fw, get_gw_ext_stat()});
    if (g_on_dev) {
        g_on_dev(dev_id, fw);
    }
}

void mark(void *)
{
    g_marks.fetch_add(1);
}

void probe(msg_entry_s *)
{
    // Second leg of the marker: it joins the work queue behind whatever earlier messages have
    // already put there.
    ASSERT_EQ(vx_work_queue_add(mark, nullptr), 0);
}

}  // namespace

std::function<void(const fw_ug_info_s *)> g_on_gw;
std::function<void(const char *, const fw_ug_info_s *)> g_on_dev;

void Seen::clear()
{
    std::lock_guard<std::mutex> l(mu_);
    gw_.clear();
    dev_.clear();
    items_.clear();
    progress_.clear();
}
std::vector<GwCall> Seen::gw() const
{
    std::lock_guard<std::mutex> l(mu_);
    return gw_;
}
std::vector<DevCall> Seen::dev() const
{
    std::lock_guard<std::mutex> l(mu_);
    return dev_;
}
std::vector<Item> Seen::items() const
{
    std::lock_guard<std::mutex> l(mu_);
    return items_;
}
std::vector<ProgressCall> Seen::progress() const
{
    std::lock_guard<std::mutex> l(mu_);
    return progress_;
}
bool Seen::has_item(u8 id, i32 value) const
{
    // items() takes the lock and returns a copy; holding mu_ here as well would lock a
    // non-recursive mutex twice.
    for (const Item &i : items()) {
        if (i.id == id && i.value == value) {
            return true;
        }
    }
    return false;
}
void Seen::add_gw(const GwCall &c)
{
    std::lock_guard<std::mutex> l(mu_);
    gw_.push_back(c);
}
void Seen::add_dev(const DevCall &c)
{
    std::lock_guard<std::mutex> l(mu_);
    dev_.push_back(c);
}
void Seen::add_item(const Item &i)
{
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(i);
}
void Seen::add_progress(const ProgressCall &p)
{
    std::lock_guard<std::mutex> l(mu_);
    progress_.push_back(p);
}

Seen &seen()
{
    return g_seen;
}

i32 notice(const std::string &data_json)
{
    // The data is pasted in as raw JSON, so {"firmwareType":0} becomes
    // {"protocol":15,"t":1,"data":{"firmwareType":0}}. The handler runs on the caller's thread and
    // the tree is freed once it returns; -999 means no handler was registered.
    cJSON *root = cJSON_Parse(("{\"protocol\":15,\"t\":1,\"data\":" + data_json + "}").c_str());
    auto handler = g_handler.load();
    const i32 rc = handler != nullptr ? handler(root) : -999;
    cJSON_Delete(root);
    return rc;
}

void set_nw(u8 status)
{
    g_nw.store(status);
}

void UpgradeTest::SetUpTestSuite()
{
    CloudApiTest::SetUpTestSuite();
    // The static keeps the result, so later suites skip the start but still fail if it failed.
    static const bool once = [] {
        vexo_test::fake_clock_install(1000000);
        // The library's clock from now on follows the test tick from today.
        uni_time_set_posix(static_cast<u32>(time(nullptr)), 1);
        if (cmmod_init() != 0 || vx_work_queue_init() != 0 || system_timer_init() != 0 ||
            cmmod_reg_msgcb(probe, &g_probe) != 0) {
            return false;
        }
        // Must precede the service's start, as the handler check below passes only if registration
        // went through fake_register. The initialiser is positional.
        vexo::upgrade::ops() = {fake_register, fake_progress, fake_nw, fake_seq_error};
        return vexo_svc_upgrade_init(on_gw, on_dev) == 0 && vexo_svc_upgrade_active() == 0 &&
               g_handler.load() != nullptr;
    }();
    ASSERT_TRUE(once);
}

void UpgradeTest::SetUp()
{
    CloudApiTest::SetUp();
    // Leftover work has to finish first: the hooks are plain unlocked objects that callbacks read,
    // and a late callback would add to the log after it is cleared.
    settle();
    g_on_gw = nullptr;
    g_on_dev = nullptr;
    set_nw(2);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    vexo::upgrade::progress_reset();
    ASSERT_EQ(vexo_svc_upgrade_register_pre_cb(nullptr), 0);
    g_seen.clear();
}

void UpgradeTest::TearDown()
{
    settle();
    // A running download could still report progress or call a hook, so it must end before the
    // sub-devices and hooks go.
    ASSERT_TRUE(vexo_test::wait_until([] { return !vexo::upgrade::download_running(); }));
    unbind_all_subs();
    g_on_gw = nullptr;
    g_on_dev = nullptr;
    CloudApiTest::TearDown();
}

void UpgradeTest::settle()
{
    // Read before posting: with 4 marks so far it waits for 5. Read afterwards, it might already
    // include this marker and wait for one that never comes.
    const unsigned want = g_marks.load() + 1;
    ASSERT_EQ(cmmod_post_msg(g_probe, nullptr, 0), 0);
    ASSERT_TRUE(vexo_test::wait_until([want] { return g_marks.load() >= want; }, 30000));
}

void UpgradeTest::advance_ms(u64 ms)
{
    // A probe timer due with the advance tells when the timer thread has
    // run this round's callbacks.
    static std::atomic<bool> fired{false};
    timer_id id = 0;
    fired = false;
    ASSERT_EQ(sys_add_timer([](timer_id, void *) { fired = true; }, nullptr, &id), 0);
    // The extra 1 gives the timer a nonzero delay even for advance_ms(0). With the two later
    // rounds the clock moves by ms + 3 in all, so advance_ms(1000) moves it 1003.
    ASSERT_EQ(sys_start_timer(id, static_cast<u32>(ms + 1), TIMER_ONCE), 0);
    vexo_test::fake_clock_advance(ms + 1);
    ASSERT_TRUE(vexo_test::wait_until([] { return fired.load(); })) << "armed " << IsThisSysTimerRun(id) << " timers "
                                                                    << sys_get_timer_num() << " clock "
                                                                    << vexo_test::fake_clock_now() << " system " << [] {
                                                                        u32 sec = 0;
                                                                        uni_get_system_time(&sec, nullptr);
                                                                        return sec;
                                                                    }();
    sys_delete_timer(id);
    // The round that fired the probe ran every timer due by then; one more
    // round for a callback that ran after the probe in it.
    const i32 rounds = 2;
    for (i32 i = 0; i < rounds; ++i) {
        fired = false;
        ASSERT_EQ(sys_add_timer([](timer_id, void *) { fired = true; }, nullptr, &id), 0);
        ASSERT_EQ(sys_start_timer(id, 1, TIMER_ONCE), 0);
        vexo_test::fake_clock_advance(1);
        ASSERT_TRUE(vexo_test::wait_until([] { return fired.load(); }));
        sys_delete_timer(id);
    }
    // Timer callbacks may only have posted or queued their work, so that is waited for too.
    settle();
}

void UpgradeTest::detect_now()
{
    ASSERT_EQ(vexo_svc_upgrade_detect_reset(1), 0);
    // Also settles, so what the detection queued has run on return.
    advance_ms(1);
}

std::vector<std::string> UpgradeTest::bodies(const std::string &api) const
{
    std::vector<std::string> out;
    for (const auto &r : sim->envelopes()) {
        if (r.api == api) {
            out.push_back(body_without_t(r));
        }
    }
    return out;
}

void UpgradeTest::script(const std::string &api, const std::string &result, int times)
{
    cloud_sim::Answer a;
    a.result = result;
    a.times = times;
    sim->script(api, a);
}

void UpgradeTest::script_error(const std::string &api, const std::string &code, int times)
{
    cloud_sim::Answer a;
    a.error_code = code;
    a.error_msg = "scripted";
    a.times = times;
    sim->script(api, a);
}

void bind_sub(const std::string &id, const std::string &schema_id, i32 uddd, bool online, i32 bind)
{
    dev_desc_if_s d{};
    // The struct starts zeroed and one byte is held back, so the text stays terminated. Ids must
    // fit, since g_subs keeps the uncut string for unbinding.
    strncpy(d.id, id.c_str(), sizeof(d.id) - 1);
    strncpy(d.s_id, schema_id.c_str(), sizeof(d.s_id) - 1);
    d.bind = bind;
    d.tp = 7;
    d.uddd = uddd;
    ASSERT_EQ(gw_lc_bind_device_pk(&d, 0), 0);
    // The lock covers both the lookup and the write, so the entry can't change in between.
    gw_dev_lock();
    dev_cntl_s *dev = get_dev_cntl_unlock(d.id);
    if (dev != nullptr) {
        dev->online = online ? 1 : 0;
    }
    gw_dev_unlock();
    // Reached only after a successful bind, so teardown unbinds just what was bound here.
    g_subs.push_back(id);
}

void unbind_all_subs()
{
    for (const std::string &id : g_subs) {
        gw_lc_unbind_device(id.c_str());
    }
    g_subs.clear();
}

}  // namespace upg_test
