// Assisted pairing with the cloud on both of its channels: the gateway is
// activated against the cloud stand-in, its message layer is connected to a
// real mosquitto (plain or TLS listener), and a recording host routes the
// cloud's device-configuration commands (on a protocol number the host
// chose) to the server. A library client in the same process asks over the
// air the test carries; the server checks it with the stand-in over HTTPS,
// reports it to the stand-in as protocol 63 through the broker, and
// configures it once the stand-in's "addDevice" arrives through the broker.
// Every timer runs on the test tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "api_env.h"
#include "assist_api.h"
#include "assist_mqtt.h"
#include "fake_host_tables.h"
#include "faulty_net.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_env.h"
#include "orvalis_air.h"
#include "orvalis_client.h"
#include "orvalis_frame_builder.h"
#include "orvalis_idle_radio.h"
#include "orvalis_internal.h"
#include "svc_orvalis.h"
#include "sys_timer.h"
#include "thread_names.h"
#include "timer_steps.h"
#include "wait_until.h"

namespace
{

namespace wire = vexo_test::orv_wire;
using vexo_test::wait_until;

// The host's choice: the library registers no protocol number for the
// cloud's device-configuration command.
constexpr int kDevConfigProtocol = 301;

// The gateway's station MAC; the client, on the same fake radio, reports it.
const u8 kMac[6] = {0x02, 0xAB, 0xCD, 0xEF, 0x00, 0x01};
constexpr char kMacText[] = "02abcdef0001";
constexpr char kPid[] = "pk0123456789abcd";  // the client's product key (api_env)
constexpr char kRouterSsid[] = "mqtt-router";
constexpr char kRouterPass[] = "MQTTPASS-marker";
constexpr char kToken[] = "TOKmqtt1";

// What the host was handed and what the server answered.
struct HostCall {
    int protocol;
    std::string data;
    i32 rc;
    std::string thread;
};

class RecordingHost
{
   public:
    static RecordingHost &get()
    {
        static RecordingHost h;
        return h;
    }
    static i32 route(cJSON *root)
    {
        const i32 rc = orvalis_server_mqc_handle(root);
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(root, "protocol");
        char *data = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(root, "data"));
        get().add({cJSON_IsNumber(p) ? p->valueint : -1, data != nullptr ? data : "", rc,
                   vexo_test::current_thread_name()});
        cJSON_free(data);
        return rc;
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.clear();
    }
    std::vector<HostCall> calls()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }
    bool wait_calls(size_t n)
    {
        return wait_until([&] { return calls().size() >= n; });
    }

   private:
    void add(HostCall c)
    {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(std::move(c));
    }
    std::mutex mu_;
    std::vector<HostCall> calls_;
};

// How the gateway reaches the cloud: the API always on the HTTPS slot (the
// plain one is left empty, so no call can go there); MQTT on the broker's
// plain listener (the default URL mode) or on its TLS listener (mode 4).
struct Channel {
    const char *name;
    u8 tls_mode;
    bool mqtt_tls;
};
void PrintTo(const Channel &c, std::ostream *os)
{
    *os << c.name;
}
constexpr Channel kChannels[] = {{"PlainMqtt", DYNAMIC_TLS_MODE_DEFAULT, false},
                                 {"TlsMqtt", DYNAMIC_TLS_MODE_CERT, true}};

class OrvalisMqtt : public api_test::CloudApiTest, public ::testing::WithParamInterface<Channel>
{
   protected:
    static void SetUpTestSuite()
    {
        CloudApiTest::SetUpTestSuite();
        ASSERT_EQ(system_timer_init(), 0);
        mqc_test::env_start();
        cloud_ = new mqc_test::Cloud();
        // The gateway as both sides of the cloud know it (api_env's device):
        // the broker's accounts are made from the table when it starts.
        cloud_->devices->put(api_test::gateway_device());
        ASSERT_TRUE(cloud_->start()) << cloud_->broker.log_text();
    }
    static void TearDownTestSuite()
    {
        delete cloud_;
        cloud_ = nullptr;
    }
    void SetUp() override
    {
        // One device table for the HTTPS and the MQTT side.
        devices = cloud_->devices;
        CloudApiTest::SetUp();
        mqc_test::env_start();
        cloud_sim::assist_reset();
        RecordingHost::get().reset();
        vexo_test::orvalis_forget_finishes();
        vexo_test::fake_wifi_station(kMac, 6);
        air_ = std::make_unique<vexo_test::OrvalisAir>();
        vexo_test::fake_wifi_set_send_hook([this](const u8 *f, u32 n) {
            {
                std::lock_guard<std::mutex> lock(sent_mu_);
                sent_.emplace_back(f, f + n);
            }
            air_->send(f, n);
        });
        vexo_test::orvalis_online_gateway(kRouterSsid, kRouterPass);
        gw_actv_if_s ai = {};
        gw_cntl_copy_actv_if(&ai);
        ai.h_url.addr[0] = '\0';
        ai.mq_url.addr[0] = '\0';
        ai.mqs_url.addr[0] = '\0';
        if (GetParam().mqtt_tls) {
            snprintf(ai.mqs_url.addr, sizeof ai.mqs_url.addr, "localhost:%u", cloud_->tls_port());
        } else {
            snprintf(ai.mq_url.addr, sizeof ai.mq_url.addr, "127.0.0.1:%u", cloud_->port());
        }
        ai.dy_tls_m = GetParam().tls_mode;
        gw_cntl_set_actv_if(&ai);
        records_before_ = cloud_->records().size();
        ASSERT_EQ(mqc_app_init(), 0);
        ASSERT_EQ(mqc_app_register_cb(kDevConfigProtocol, RecordingHost::route), 0);
        ASSERT_TRUE(mqc_test::start_session());
    }
    void TearDown() override
    {
        orvalis_uninit();
        // A server with a device waiting for the cloud does not end at once
        // on a stop; a second-mode restart has the token flag, with which
        // the stop ends it at once.
        orvalis_server_stop_discovery();
        if (orvalis_ctx().server.load() != nullptr) {
            orvalis_server_second_start(120, nullptr, nullptr);
            orvalis_server_stop_discovery();
        }
        EXPECT_EQ(orvalis_ctx().server.load(), nullptr);
        vexo_test::fake_wifi_set_send_hook({});
        air_.reset();
        mqc_app_quit();
        // The session's socket closes on the client thread.
        EXPECT_TRUE(wait_until([this] { return vexo_test::FaultyNet::open_sockets() == sockets_before_; }));
        gw_nw_status_set_override(-1);
        cloud_sim::assist_reset();
        CloudApiTest::TearDown();
    }

    // The cloud's command through the broker.
    static void cloud_sends(const std::string &data)
    {
        ASSERT_GT(cloud_->cloud.publish_command(api_test::kDevId, kDevConfigProtocol, data), 0);
    }
    static void start_client()
    {
        auto &radio = vexo_test::orvalis_idle_radio();
        ASSERT_EQ(orvalis_init(vexo_test::orvalis_lock_granted, vexo_test::orvalis_record_finish,
                               &radio.sniffer, &radio.transporter),
                  0);
    }
    // Moves the test tick on 100 ms (one server tick) at a time until pred
    // holds; false when it still does not after max_ms.
    template <typename Pred>
    static bool advance_until(Pred pred, u64 max_ms)
    {
        for (u64 t = 0; t < max_ms; t += 100) {
            if (pred()) {
                return true;
            }
            vexo_test::advance_timers(100, 100, mqc_test::tick_advance);
        }
        return pred();
    }
    // The protocol-63 messages the stand-in received during this test.
    std::vector<cloud_sim::MqttRecord> report_records() const
    {
        std::vector<cloud_sim::MqttRecord> all = cloud_->records();
        all.erase(all.begin(),
                  all.begin() + static_cast<std::ptrdiff_t>(std::min(records_before_, all.size())));
        std::vector<cloud_sim::MqttRecord> ours;
        for (auto &rec : all) {
            if (rec.protocol == cloud_sim::kAssistReportProtocol) {
                ours.push_back(std::move(rec));
            }
        }
        return ours;
    }
    std::vector<cloud_sim::AssistReport> reports() const
    {
        return cloud_sim::assist_reports(report_records());
    }
    // Waits (on the wall clock: the tick stands) for the first report of
    // this test to reach the stand-in.
    bool wait_report(cloud_sim::MqttRecord *out) const
    {
        if (!wait_until([this] { return !report_records().empty(); })) {
            return false;
        }
        *out = report_records().front();
        return true;
    }
    // Probe responses the server sent with that command, and beacons.
    size_t sent_with_command(u8 cmd) const
    {
        std::lock_guard<std::mutex> lock(sent_mu_);
        size_t n = 0;
        for (const auto &f : sent_) {
            if (f.size() > 1 && f[1] == 0x50 && wire::tlv_value(wire::element_of(f), 1) == wire::Bytes{cmd}) {
                ++n;
            }
        }
        return n;
    }
    size_t beacons_sent() const
    {
        std::lock_guard<std::mutex> lock(sent_mu_);
        size_t n = 0;
        for (const auto &f : sent_) {
            n += !f.empty() && f[0] == 0x80 ? 1 : 0;
        }
        return n;
    }
    // From the cloud's start to the report the stand-in received through
    // the broker: the client asked, was checked over HTTPS and answered the
    // recheck; the server published the report and now waits.
    void run_to_report(const vexo_test::LogCapture &logs, cloud_sim::MqttRecord *report)
    {
        start_client();
        cloud_sends(cloud_sim::dev_config_start(120, 30));
        ASSERT_TRUE(RecordingHost::get().wait_calls(1));
        ASSERT_EQ(RecordingHost::get().calls()[0].rc, 0);
        ASSERT_TRUE(advance_until([&] { return logs.count("rsp:{") > 0; }, 30000));
        ASSERT_TRUE(wait_report(report));
    }

    static mqc_test::Cloud *cloud_;
    size_t records_before_ = 0;
    std::unique_ptr<vexo_test::OrvalisAir> air_;
    mutable std::mutex sent_mu_;
    std::vector<wire::Bytes> sent_;
};

mqc_test::Cloud *OrvalisMqtt::cloud_ = nullptr;

TEST_P(OrvalisMqtt, CloudPermitsTheReportedDeviceThroughTheBroker)
{
    vexo_test::LogCapture logs;
    cloud_sim::MqttRecord rec;
    ASSERT_NO_FATAL_FAILURE(run_to_report(logs, &rec));
    EXPECT_EQ(rec.dev_id, api_test::kDevId);
    EXPECT_EQ(rec.topic, std::string("smart/device/out/") + api_test::kDevId);
    // Exactly these three members, in this order, with the MAC as twelve
    // lowercase hex digits.
    EXPECT_EQ(rec.data, std::string(R"({"uuid":")") + api_test::kUuid + R"(","pid":")" + kPid +
                            R"(","mac":")" + kMacText + R"("})");
    cloud_sim::AssistReport r;
    ASSERT_TRUE(cloud_sim::assist_report_of(rec, &r));
    EXPECT_EQ(r.members, (std::vector<std::string>{"uuid", "pid", "mac"}));
    EXPECT_TRUE(std::regex_match(r.mac, std::regex("[0-9a-f]{12}"))) << r.mac;
    EXPECT_EQ(count(cloud_sim::kAssistConfigApi), 1) << "the client was checked over HTTPS";
    EXPECT_EQ(sent_with_command(ORVALIS_CMD_CFG_INFO_FIRST), 0u) << "nothing before the cloud's permission";

    cloud_sends(cloud_sim::dev_config_add_device({r.uuid}, kToken));
    ASSERT_TRUE(RecordingHost::get().wait_calls(2));
    ASSERT_TRUE(advance_until([] { return !vexo_test::orvalis_finishes().empty(); }, 20000));
    const auto done = vexo_test::orvalis_finishes();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].type, 4u);
    EXPECT_STREQ(done[0].cred.ssid, kRouterSsid);
    EXPECT_STREQ(done[0].cred.passwd, kRouterPass);
    EXPECT_STREQ(done[0].cred.token, kToken);
    EXPECT_GT(sent_with_command(ORVALIS_CMD_CFG_INFO_FIRST), 0u);

    // The host routed both commands and the server took them; the device
    // was reported once.
    const auto calls = RecordingHost::get().calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto &c : calls) {
        EXPECT_EQ(c.protocol, kDevConfigProtocol);
        EXPECT_EQ(c.rc, 0) << c.data;
        EXPECT_EQ(c.thread, "mq_cntl_task") << "the message layer's client thread";
    }
    EXPECT_EQ(reports().size(), 1u);
    for (const char *secret : {kRouterPass, kToken, api_test::kAuthKey}) {
        EXPECT_EQ(logs.count(secret), 0) << secret;
    }
}

TEST_P(OrvalisMqtt, MalformedCommandsAreRefusedAndChangeNothing)
{
    vexo_test::LogCapture logs;
    // Starts without numeric timeouts make no server and send nothing.
    const std::vector<std::string> starts = {
        R"({"devConfig":"start","serverTimeout":120})",
        R"({"devConfig":"start","clientTimeout":30})",
        R"({"devConfig":"start","serverTimeout":"120","clientTimeout":30})",
        R"({"devConfig":"start","serverTimeout":120,"clientTimeout":null,"token":"TOKbad01"})",
    };
    for (const auto &s : starts) {
        cloud_sends(s);
    }
    ASSERT_TRUE(RecordingHost::get().wait_calls(starts.size()));
    for (const auto &c : RecordingHost::get().calls()) {
        EXPECT_EQ(c.rc, -2) << c.data;
    }
    ASSERT_NO_FATAL_FAILURE(vexo_test::advance_timers(1000, 100, mqc_test::tick_advance));
    EXPECT_EQ(orvalis_ctx().server.load(), nullptr);
    EXPECT_EQ(beacons_sent(), 0u);

    // A device waiting for the cloud: an "addDevice" without a token is
    // refused and the device gets nothing.
    RecordingHost::get().reset();
    cloud_sim::MqttRecord rec;
    ASSERT_NO_FATAL_FAILURE(run_to_report(logs, &rec));
    cloud_sim::AssistReport r;
    ASSERT_TRUE(cloud_sim::assist_report_of(rec, &r));
    cloud_sends(R"({"devConfig":"addDevice","devIds":[")" + r.uuid + R"("]})");
    cloud_sends(R"({"devConfig":"addDevice","devIds":[")" + r.uuid + R"("],"token":7})");
    ASSERT_TRUE(RecordingHost::get().wait_calls(3));
    const auto calls = RecordingHost::get().calls();
    EXPECT_EQ(calls[1].rc, -2) << calls[1].data;
    EXPECT_EQ(calls[2].rc, -2) << calls[2].data;
    EXPECT_EQ(logs.count("orvalis addDevice without token"), 2);
    ASSERT_NO_FATAL_FAILURE(vexo_test::advance_timers(3000, 100, mqc_test::tick_advance));
    EXPECT_EQ(sent_with_command(ORVALIS_CMD_CFG_INFO_FIRST), 0u);
    EXPECT_TRUE(vexo_test::orvalis_finishes().empty());
    EXPECT_EQ(reports().size(), 1u) << "reported once, then waiting";
}

TEST_P(OrvalisMqtt, ReportWhileOfflineIsRetriedUntilTheSessionIsBack)
{
    vexo_test::LogCapture logs;
    start_client();
    cloud_sends(cloud_sim::dev_config_start(120, 30));
    ASSERT_TRUE(RecordingHost::get().wait_calls(1));
    // The session ends before the device is checked: the report cannot go.
    ASSERT_EQ(mqc_app_quit(), 0);
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() != 1; }));
    ASSERT_TRUE(advance_until([&] { return logs.count("orvalis_server_mqc_reply err: -5890") > 0; }, 30000));
    EXPECT_TRUE(reports().empty());
    // A new session: the next try, at most 5 s later, reaches the cloud.
    ASSERT_TRUE(wait_until([this] { return vexo_test::FaultyNet::open_sockets() == sockets_before_; }));
    ASSERT_EQ(mqc_app_init(), 0);
    ASSERT_EQ(mqc_app_register_cb(kDevConfigProtocol, RecordingHost::route), 0);
    ASSERT_TRUE(mqc_test::start_session());
    ASSERT_TRUE(advance_until([&] { return logs.count("rsp:{") >= 2; }, 5100));
    cloud_sim::MqttRecord rec;
    ASSERT_TRUE(wait_report(&rec));
    cloud_sim::AssistReport r;
    ASSERT_TRUE(cloud_sim::assist_report_of(rec, &r));
    cloud_sends(cloud_sim::dev_config_add_device({r.uuid}, kToken));
    ASSERT_TRUE(RecordingHost::get().wait_calls(2));
    ASSERT_TRUE(advance_until([] { return !vexo_test::orvalis_finishes().empty(); }, 20000));
    EXPECT_STREQ(vexo_test::orvalis_finishes()[0].cred.token, kToken);
}

INSTANTIATE_TEST_SUITE_P(Channels, OrvalisMqtt, ::testing::ValuesIn(kChannels),
                         [](const ::testing::TestParamInfo<Channel> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
