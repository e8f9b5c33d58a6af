// A library server and a library client in one process, over a radio that
// the test carries on a thread of its own: every frame one role sends
// reaches the other's receiver (the server's management-frame receiver, the
// client's pairing sniffer), with the cloud stand-in checking the client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "api_env.h"
#include "orvalis_idle_radio.h"
#include "fake_host_tables.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "orvalis_client.h"
#include "orvalis_frame_builder.h"
#include "svc_orvalis.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "uni_time.h"
#include "wait_until.h"

namespace
{

using vexo_test::orv_wire::Bytes;
using vexo_test::wait_until;

const u8 kMac[6] = {0x02, 0x77, 0, 0, 0, 1};

// Frames go out on the sender's thread and arrive on the air's.
class Air
{
   public:
    Air() : thread_([this] { run(); }) {}
    ~Air()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void send(const u8 *f, u32 n)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            q_.emplace_back(f, f + n);
        }
        cv_.notify_all();
    }

   private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            cv_.wait(lock, [this] { return stop_ || !q_.empty(); });
            if (stop_) {
                return;
            }
            Bytes f = std::move(q_.front());
            q_.pop_front();
            lock.unlock();
            const u8 kind = f.size() > 1 ? (f[0] != 0 ? f[0] : f[1]) : 0;
            if (kind == 0x40) {
                if (mgnt_recv_cb cb = vexo_test::FakeWifi::instance().state().mgnt) {
                    cb(f.data(), static_cast<u32>(f.size()));  // to the server
                }
            } else {
                // Beacons and probe responses, heard by the client's sniffer.
                orvalis_recv_data_handle_cb(nullptr, f.data(), static_cast<u16>(f.size()), -45);
            }
            lock.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Bytes> q_;
    bool stop_ = false;
    std::thread thread_;
};

std::mutex g_mu;
std::vector<std::pair<netcfg_cred_s, u32>> g_finished;
i32 on_finish(const netcfg_cred_s *cred, u32 type)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_finished.push_back({*cred, type});
    return 0;
}

class OrvalisPair : public api_test::CloudApiTest
{
   protected:
    static void SetUpTestSuite()
    {
        CloudApiTest::SetUpTestSuite();
        ASSERT_EQ(system_timer_init(), 0);
        ASSERT_EQ(cmmod_init(), 0);
    }
    void SetUp() override
    {
        CloudApiTest::SetUp();
        auto &wifi = vexo_test::FakeWifi::instance();
        wifi.reset();
        vexo_test::WifiState st = wifi.state();
        memcpy(st.mac[0].mac, kMac, 6);
        st.station = WSS_GOT_IP;
        st.channel = 6;
        wifi.set_state(st);
        wifi.install();
        gw_wsm_s wsm = {};
        gw_cntl_copy_wsm(&wsm);
        wsm.nc_tp = GW_NC_TP_SMART_CLOSED;
        strcpy(wsm.ssid, "pair-router");
        strcpy(wsm.passwd, "PAIRPASS-marker");
        gw_cntl_set_wsm(&wsm);
        gw_desc_if_s di = {};
        gw_cntl_copy_desc_if(&di);
        strcpy(di.product_key, "pk0123456789abcd");
        gw_cntl_set_desc_if(&di);
        set_gw_ext_stat(2);
        gw_nw_status_set_override(2);
        gw_cntl_set_wsm_stat(2);
        uni_time_set_posix(1700000000, TIME_SOURCE_CLOUD);
    }
    void TearDown() override
    {
        vexo_test::fake_wifi_set_send_hook({});
        orvalis_uninit();
        if (orvalis_server_stop_discovery() != 0) {
            orvalis_server_second_start(120, nullptr, nullptr);
            orvalis_server_stop_discovery();
        }
        gw_nw_status_set_override(-1);
        CloudApiTest::TearDown();
    }
};

TEST_F(OrvalisPair, ServerHandsTheRouterToTheClient)
{
    vexo_test::LogCapture logs;
    Air air;
    vexo_test::fake_wifi_set_send_hook([&air](const u8 *f, u32 n) { air.send(f, n); });
    ASSERT_EQ(orvalis_init(vexo_test::orvalis_lock_granted, on_finish, &vexo_test::orvalis_idle_radio().sniffer,
                 &vexo_test::orvalis_idle_radio().transporter), 0);
    cJSON *msg = cJSON_Parse(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30,"token":"TOKpair1"}})");
    ASSERT_EQ(orvalis_server_mqc_handle(msg), 0);
    cJSON_Delete(msg);
    ASSERT_TRUE(wait_until(
        [] {
            std::lock_guard<std::mutex> lock(g_mu);
            return !g_finished.empty();
        },
        60000));
    std::lock_guard<std::mutex> lock(g_mu);
    ASSERT_EQ(g_finished.size(), 1u);
    EXPECT_EQ(g_finished[0].second, 4u);
    EXPECT_STREQ(g_finished[0].first.ssid, "pair-router");
    EXPECT_STREQ(g_finished[0].first.passwd, "PAIRPASS-marker");
    EXPECT_STREQ(g_finished[0].first.token, "TOKpair1");
    EXPECT_EQ(logs.count("orvalis client config timeout:32 s"), 1) << "the advertised client timeout";
    EXPECT_EQ(count("vexo.device.fa.config.get"), 1);
    // No secret of the exchange in any line.
    for (const char *secret : {"PAIRPASS-marker", "TOKpair1", "AUTHKEY-marker"}) {
        EXPECT_EQ(logs.count(secret), 0) << secret;
    }
}

}  // namespace
