// The whole gateway when discovery hands out plain endpoints only: the
// session then checks every command's time against the window the cloud's
// dynamic configuration gives ("validTime", seconds), so a command from
// the past or the future is refused while a current one runs. Its own
// process: a started gateway cannot start twice.
#include <time.h>

#include "gw_road.h"
#include "log_capture.h"

namespace gw_e2e_test
{
namespace
{

constexpr uint32_t kWindowS = 30;

std::string slot(const std::string &addr)
{
    return R"({"addr":")" + addr + R"(","ips":["127.0.0.1"]})";
}

TEST(PlainRoad, CommandsOutsideTheCloudsTimeWindowAreRefused)
{
    cloud_sim::Options options;
    options.valid_time_s = kWindowS;
    Road road;
    road.start_cloud(options);
    if (HasFatalFailure()) {
        return;
    }
    cloud_sim::Answer plain;
    plain.fault = cloud_sim::Fault::kHttpStatus;
    plain.http_status = 200;
    plain.raw_body = R"({"httpUrl":)" + slot(road.sim->http_url()) + R"(,"mqttUrl":)" +
                     slot("127.0.0.1:" + std::to_string(road.broker.port())) + "}";
    road.sim->script("/v2/url_config", plain);
    road.start_host();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(g_host.wait([] { return count_of(g_host.states, 3) > 0 && count_of(g_host.nw, 2) > 0; }))
        << "states " << ::testing::PrintToString(g_host.states);
    gw_actv_if_s ai{};
    ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
    EXPECT_EQ(ai.dy_tls_m, DYNAMIC_TLS_MODE_PLAIN);
    memset(&ai, 0, sizeof(ai));

    const std::string data = std::string(R"({"devId":")") + kDevId + R"(","dps":{"2":)";
    ASSERT_GE(road.cloud.publish_command(kDevId, 5, data + "11}}"), 0);
    ASSERT_TRUE(g_host.wait([] { return g_host.commands.size() == 1; }));

    // The window is the cloud's "validTime" in seconds: a command sent
    // twice as long ago, or that far ahead, is dropped; the next current
    // one runs.
    vexo_test::LogCapture log;
    const long long now = static_cast<long long>(time(nullptr));
    for (long long t : {now - 2 * kWindowS, now + 2 * kWindowS}) {
        SCOPED_TRACE(t);
        const size_t before = static_cast<size_t>(log.count("cmd_time:"));
        ASSERT_GE(road.cloud.publish_command_with(kDevId, 5, data + "12}}", R"({"t":)" + std::to_string(t) + "}"),
                  0);
        ASSERT_TRUE(vexo_test::wait_until([&] { return static_cast<size_t>(log.count("cmd_time:")) > before; }));
    }
    EXPECT_EQ(log.count("set_lmt:0x1e"), 2) << "the window, 30 s";
    ASSERT_GE(road.cloud.publish_command(kDevId, 5, data + "13}}"), 0);
    ASSERT_TRUE(g_host.wait([] { return g_host.commands.size() == 2; }));
    std::lock_guard<std::mutex> lock(g_host.mu);
    EXPECT_EQ(g_host.commands[1].dps[0].value.dp_value, 13);
}

}  // namespace
}  // namespace gw_e2e_test
