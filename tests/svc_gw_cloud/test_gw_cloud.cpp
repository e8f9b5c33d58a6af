// The gateway's hooks into the cloud, against the cloud stand-in: the work of
// every cloud connection, and the endpoint and certificate re-fetch after a
// server certificate failed verification.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api_env.h"
#include "fake_clock.h"
#include "fake_host_tables.h"
#include "faulty_net.h"
#include "gw_intf.h"
#include "mqc_pending.h"
#include "temp_dir.h"
#include "uni_dns_cache.h"
#include "vexo_iot_com_api.h"
#include "wait_until.h"

namespace
{

using api_test::CloudApiTest;
using vexo_test::wait_until;

constexpr char kMarks[] = "vexo.device.cache.mark.publish";

// Does nothing when called; the tests need only a non-null wake-up pointer in the registered
// table.
void wakeup(const char *, u32) {}

class GwCloud : public CloudApiTest
{
   protected:
    // The gateway callbacks outlive a test object, so a table of null pointers is registered here;
    // otherwise the wake-up callback would still be set when the next test expects none.
    void TearDown() override
    {
        gw_cbs_intf_s none = {};
        gw_register_gw_cbs(&none);
        CloudApiTest::TearDown();
    }
};

TEST_F(GwCloud, ConnectionAsksForCachedMarksOnlyWhenTheHostWakesDevices)
{
    const int before = count(kMarks);
    EXPECT_EQ(gw_cloud_connect(), 0);
    EXPECT_EQ(count(kMarks), before) << "no wake-up callback: no cloud call";

    gw_cbs_intf_s cbs = {};
    cbs.gw_dev_wakeup_cb = wakeup;
    gw_register_gw_cbs(&cbs);
    EXPECT_EQ(gw_cloud_connect(), 0);
    ASSERT_EQ(count(kMarks), before + 1);
    const auto rec = last(kMarks);
    EXPECT_EQ(rec.refused, "");
    EXPECT_EQ(body_without_t(rec), std::string("{\"devId\":\"") + api_test::kDevId + "\"}");

    // With times at 1 the scripted refusal answers one call, the one made by the connect below.
    cloud_sim::Answer refused;
    refused.error_code = "SYSTEM_ERROR";
    refused.times = 1;
    sim->script(kMarks, refused);
    EXPECT_NE(gw_cloud_connect(), 0) << "the request's failure is the result";
}

// The library's start-up arms the re-fetch; it runs once here, on top of
// the fixture's runtime and store (init_db 0 keeps the fixture's store).
class CertRefetch : public CloudApiTest
{
   protected:
    // This hides the static function of the base class, so the base version is called explicitly
    // first. The function-local statics make the library start once per process, even when the
    // suite is repeated; a later pass just checks the stored result again. The directory is
    // declared before the start that uses its path.
    static void SetUpTestSuite()
    {
        CloudApiTest::SetUpTestSuite();
        static vexo_test::TempDir dir;
        static const bool started = [] {
            iot_init_params_s p = {};
            p.init_db = 0;
            return vexo_iot_init_params((dir.path() + "/").c_str(), &p) == 0;
        }();
        ASSERT_TRUE(started);
        vexo_test::FaultyNet::install();
    }
    void SetUp() override
    {
        CloudApiTest::SetUp();
        host_ = std::make_unique<vexo_test::ScopedSetting>("http.discovery_host",
                                                           ("localhost:" + std::to_string(sim->https_port())).c_str());
        unw_clear_all_dns_cache();
        wired.reset();
        wired.install();
        vexo_test::fake_clock_install(5000000);
    }
    void TearDown() override
    {
        vexo_test::fake_clock_uninstall();
        wired.uninstall();
        mqc_pending_set_nw_status(2);
        host_.reset();
        CloudApiTest::TearDown();
    }
    // The network as the aggregate status sees it: the wired link (the
    // message layer's status follows it here).
    void set_online(bool up)
    {
        auto s = wired.state();
        s.station_conn = up;
        wired.set_state(s);
        mqc_pending_set_nw_status(up ? 1 : 0);
    }
    size_t discoveries() const { return sim->discoveries().size(); }
    // Nothing new reaches the stand-in for a while.
    bool stays(size_t n) const
    {
        // Negates the wait: false as soon as the count differs from n, true once the whole wait
        // has passed without a change. The fake clock stands still meanwhile, so no timer comes
        // due through the waiting itself.
        return !wait_until([&] { return discoveries() != n; }, 300);
    }

    // One instance serves the whole process, which is why SetUp resets it before installing it.
    vexo_test::FakeWired &wired = vexo_test::FakeWired::instance();
    std::unique_ptr<vexo_test::ScopedSetting> host_;
};

// With the failure event at 0 ms, the tries fall at 100, 1100, 2100 and 3100 while offline. Going
// online triggers nothing by itself: 999 ms later the clock is at 4099, and one more millisecond
// reaches the try at 4100.
TEST_F(CertRefetch, OfflineEventReArmsEverySecondAndOnlineQueuesOneDiscovery)
{
    set_online(false);
    const size_t before = discoveries();
    __vx_tls_event_cb(1, 0);
    // Goes past the 100 ms after which a verification failure would have made its first try.
    vexo_test::fake_clock_advance(200);
    EXPECT_TRUE(stays(before)) << "only a verification failure re-fetches";

    __vx_tls_event_cb(0, 0);
    vexo_test::fake_clock_advance(100);
    EXPECT_TRUE(stays(before));
    for (int i = 0; i < 3; ++i) {
        vexo_test::fake_clock_advance(1000);
        EXPECT_TRUE(stays(before)) << "offline: re-armed, nothing fetched";
    }
    set_online(true);
    vexo_test::fake_clock_advance(999);
    EXPECT_TRUE(stays(before)) << "the next try comes a whole second after the last";
    vexo_test::fake_clock_advance(1);
    ASSERT_TRUE(wait_until([&] { return discoveries() == before + 1; }));
    vexo_test::fake_clock_advance(5000);
    EXPECT_TRUE(stays(before + 1)) << "exactly one re-fetch";
}

}  // namespace
