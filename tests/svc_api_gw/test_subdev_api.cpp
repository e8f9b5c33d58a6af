// The host's sub-device functions: their argument checks, removal and reset
// through the cloud with their errors returned, the online update and the
// wake-up functions.
#include <gtest/gtest.h>

#include <atomic>

#include "gw_intf.h"
#include "subdev_env.h"
#include "vexo_gw_com_api.h"

namespace subdev_test
{
namespace
{

// Adds two shortcuts to the shared sub-device fixture: one brings a device to the cloud-bound
// state, the other plants a wakeup value straight in its record.
class SubDevApiTest : public SubDevTest
{
   protected:
    // Registers id as type 3, runs the bind work once and requires the record to show bind 1. A
    // failing ASSERT here returns from this helper only, so the calling test goes on.
    void bound(const char *id)
    {
        ASSERT_EQ(bind_local(id, 3), 0);
        run_bind();
        dev_cntl_s rec;
        ASSERT_TRUE(record(id, &rec));
        ASSERT_EQ(rec.dev_if.bind, 1);
    }
    static void set_wakeup(const char *id, u32 wakeup)
    {
        // The record is changed in place, so the lock covers both the lookup and the write. The id
        // must already be registered, because the returned pointer is used at once.
        gw_dev_lock();
        get_dev_cntl_unlock(id)->wakeup = wakeup;
        gw_dev_unlock();
    }
};

void no_query(const char *) {}

// Nothing resets these two, so the count expected below holds for a single test that starts from
// 0.
std::atomic<int> wakeups{0};
std::atomic<u32> wakeup_value{0};
void on_wakeup(const char *, u32 value)
{
    // The value is stored before the count goes up, so whoever sees the new count also sees the
    // value that belongs to it.
    wakeup_value = value;
    ++wakeups;
}

TEST_F(SubDevApiTest, BindArgumentsAreChecked)
{
    const gw_attr_s four[4] = {{1, "1.0"}, {2, "1.0"}, {3, "1.0"}, {4, "1.0"}};
    const gw_attr_s five[5] = {{1, "1.0"}, {2, "1.0"}, {3, "1.0"}, {4, "1.0"}, {5, "1.0"}};
    struct Case {
        u8 tp;
        const char *id;
        const char *ver;
        const gw_attr_s *attrs;
        u32 n;
        i32 rc;
    };
    // Each refused row departs from a good call in one argument: type 20 next to the accepted 19,
    // five attributes next to the accepted four, a missing or malformed version, no id, or a count
    // of 2 without attributes.
    const Case cases[] = {
        {19, "sub-ok", "1.0.0", four, 4, 0}, {3, "sub-x", "1.0.0", five, 5, -2},
        {20, "sub-x", "1.0.0", four, 1, -2}, {3, "sub-x", "1.0.", four, 1, -2},
        {3, "sub-x", nullptr, four, 1, -2},  {3, "sub-x", "1.0.0.0", four, 1, -2},
        {3, nullptr, "1.0.0", four, 1, -2},  {3, "sub-x", "1.0.0", nullptr, 2, -2},
    };
    for (const Case &c : cases) {
        // A std::string cannot be built from a null pointer, so a missing version is traced as
        // "null".
        SCOPED_TRACE(std::to_string(c.tp) + " " + (c.ver != nullptr ? c.ver : "null") + " " +
                     std::to_string(c.n));
        EXPECT_EQ(vexo_iot_gw_bind_dev_attr(c.tp, 0, 0, c.id, "pk", c.ver, c.attrs, c.n, 0, nullptr), c.rc);
    }
    dev_desc_if_s desc;
    ASSERT_TRUE(stored_one("sub-ok", &desc));
    EXPECT_EQ(desc.attr_num, 4);
    EXPECT_EQ(desc.tp, 19);
    // The refused rows that carry an id all share this one, so a single lookup shows that none of
    // them left a stored record.
    EXPECT_FALSE(stored_one("sub-x", &desc));

    // The first three rows fail on their arguments with -2. The last has good arguments, so it
    // gets as far as the lookup and returns -6 for the unknown id.
    const struct {
        const char *id;
        const char *ver;
        u32 n;
        i32 rc;
    } updates[] = {{"sub-ok", "1.0.0", 5, -2},
                   {"sub-ok", "1..0", 4, -2},
                   {nullptr, "1.0.0", 4, -2},
                   {"sub-zz", "1.0.0", 4, -6}};
    for (const auto &u : updates) {
        EXPECT_EQ(vexo_iot_gw_subdevice_update_versions(u.id, u.ver, five, u.n, 0), u.rc);
    }
}

TEST_F(SubDevApiTest, UnbindAndResetReturnTheirOwnErrors)
{
    EXPECT_EQ(vexo_iot_gw_unbind_dev("sub-none"), -6);
    EXPECT_EQ(vexo_iot_gw_reset_dev("sub-none"), -6);
    // Registered but not yet bound by the cloud: the unbind returns -910, distinct from the -6 of
    // an unknown id.
    ASSERT_EQ(bind_local("sub-u0", 3), 0);
    EXPECT_EQ(vexo_iot_gw_unbind_dev("sub-u0"), -910);

    bound("sub-u1");
    cloud_sim::Answer err;
    err.error_code = "SYSTEM_ERROR";
    // The scripted error answers one call only, which lets the unbind further down succeed.
    err.times = 1;
    sim->script("vexo.device.sub.unbind", err);
    const i32 unbind_rc = vexo_iot_gw_unbind_dev("sub-u1");
    // The exact code is left open; the two strict bounds accept -4378 to -4352.
    EXPECT_LT(unbind_rc, -4351);
    EXPECT_GT(unbind_rc, -4379);
    sim->script("vexo.device.sub.reset", err);
    EXPECT_EQ(vexo_iot_gw_reset_dev("sub-u1"), unbind_rc);
    // Nothing local was touched.
    dev_cntl_s rec;
    ASSERT_TRUE(record("sub-u1", &rec));
    dev_desc_if_s desc;
    EXPECT_TRUE(stored_one("sub-u1", &desc));

    EXPECT_EQ(vexo_iot_gw_unbind_dev("sub-u1"), 0);
    EXPECT_FALSE(record("sub-u1", &rec));
    EXPECT_FALSE(stored_one("sub-u1", &desc));
    // Offset 1 is directly behind the opening brace, so the node id is the first member of the
    // request.
    EXPECT_EQ(last("vexo.device.sub.unbind").body.find("\"nodeId\":\"sub-u1\""), 1u);

    bound("sub-u2");
    EXPECT_EQ(vexo_iot_gw_reset_dev("sub-u2"), 0);
    EXPECT_FALSE(record("sub-u2", &rec));
    EXPECT_EQ(sim->sub_nodes(), std::vector<std::string>{});
}

TEST_F(SubDevApiTest, OnlineUpdateChecksAndStampsTheRecord)
{
    bound("sub-o1");
    EXPECT_EQ(vexo_iot_dev_online_update("sub-none", 1, 0), -6);
    EXPECT_EQ(vexo_iot_dev_online_update("sub-o1", 2, 0), -2);
    gw_dev_lock();
    // A non-zero heartbeat time is planted so that the 0 read back must come from the offline
    // update.
    get_dev_cntl_unlock("sub-o1")->last_hb_time = 5;
    gw_dev_unlock();
    vexo_iot_dev_online_update("sub-o1", 0, 0);
    dev_cntl_s rec;
    ASSERT_TRUE(record("sub-o1", &rec));
    EXPECT_EQ(rec.last_hb_time, 0u);
}

TEST_F(SubDevApiTest, WakeUpAsksTheCloudOnlyWithACallbackAndAWakingDevice)
{
    // The heartbeat manager has to run first; without it the heartbeats below would be refused.
    ASSERT_EQ(vexo_iot_sys_mag_hb_send_init(no_query, 60000), 0);
    bound("sub-w1");
    // The device has a wakeup pending, so the missing publish can only be due to the missing
    // callback.
    set_wakeup("sub-w1", 1);
    EXPECT_EQ(vexo_iot_push_dev_wakeup_status("sub-w1"), 0);
    EXPECT_EQ(count("vexo.device.cache.dp.publish"), 0);
    EXPECT_EQ(vexo_iot_fresh_dev_hb("sub-w1"), 0);
    EXPECT_EQ(wakeups.load(), 0);

    gw_cbs_intf_s cbs;
    // The callbacks are copied, one is added and the whole set is registered again, which keeps
    // those the fixture installed.
    gw_cntl_copy_gw_cbs(&cbs);
    cbs.gw_dev_wakeup_cb = on_wakeup;
    gw_register_gw_cbs(&cbs);
    EXPECT_EQ(vexo_iot_fresh_dev_hb("sub-w1"), 0);
    EXPECT_EQ(wakeups.load(), 1);
    EXPECT_EQ(wakeup_value.load(), 10u);
    EXPECT_EQ(vexo_iot_push_dev_wakeup_status("sub-w1"), 0);
    EXPECT_EQ(count("vexo.device.cache.dp.publish"), 1);
    EXPECT_NE(last("vexo.device.cache.dp.publish").body.find("\"devId\":\"sub-w1\""), std::string::npos);
    dev_cntl_s rec;
    ASSERT_TRUE(record("sub-w1", &rec));
    EXPECT_EQ(rec.wakeup, 0u);
    // The successful publish set wakeup back to 0, so this push returns 0 without a second cloud
    // call.
    EXPECT_EQ(vexo_iot_push_dev_wakeup_status("sub-w1"), 0);
    EXPECT_EQ(count("vexo.device.cache.dp.publish"), 1);
    // An unknown id is no error here, unlike the -6 of the other functions.
    EXPECT_EQ(vexo_iot_push_dev_wakeup_status("sub-none"), 0);
}

TEST_F(SubDevApiTest, SubDeviceMaximumIsForwarded)
{
    // This setter returns 1 when it takes the maximum and 0 when it refuses it, so a maximum of 0
    // is refused.
    EXPECT_EQ(vexo_gw_set_subdev_max_cnt(0), 0);
    EXPECT_EQ(vexo_gw_set_subdev_max_cnt(1024), 1);
    EXPECT_EQ(gw_get_subdev_max_cnt(), 1024u);
    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    di.abi = GW_ABI_PURE_GW;
    gw_cntl_set_desc_if(&di);
    bound("sub-c1");
    EXPECT_EQ(vexo_gw_get_subdev_cnt(), 1);
}

}  // namespace
}  // namespace subdev_test
