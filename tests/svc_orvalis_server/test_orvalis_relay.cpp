// A library server (this process, with the cloud stand-in) and a library
// client in another process, exchanging beacons, probe requests and probe
// responses through the radio hub.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "api_env.h"
#include "fake_host_tables.h"
#include "gw_intf.h"
#include "orvalis_air.h"
#include "svc_orvalis.h"
#include "sys_timer.h"
#include "temp_dir.h"
#include "uni_module.h"
#include "wait_until.h"
#include "wifi_frame_relay.h"

int orv_spawn_peer(const char *path, const std::vector<std::string> &extra_env, const std::string &log);

namespace
{

constexpr char kClientUuid[] = "uuid-relay-client-0000001";
constexpr char kClientKey[] = "RELAYKEY-marker-0123456789abcdef";

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class OrvalisRelay : public api_test::CloudApiTest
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
        cloud_sim::Device d;
        d.uuid = kClientUuid;
        d.auth_key = kClientKey;
        d.dev_id = "dev-relay-client";
        d.sec_key = "SECKEY-relay-001";
        d.local_key = "LOCALKEY-relay01";
        devices->put(d);
        const u8 mac[6] = {0x02, 0x5E, 0x11, 0, 0, 1};
        vexo_test::fake_wifi_station(mac, 6);
        vexo_test::orvalis_online_gateway("relay-router", "RELAYPASS-marker");
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (orvalis_server_stop_discovery() != 0) {
            orvalis_server_second_start(60, nullptr, nullptr);
            orvalis_server_stop_discovery();
        }
        vexo_test::fake_wifi_set_send_hook({});
        gw_nw_status_set_override(-1);
        CloudApiTest::TearDown();
    }
    pid_t spawn_client(vexo_test::RadioHub &hub, const std::string &out)
    {
        const int radio = hub.add_device();
        const std::vector<std::string> env = {"ORV_RADIO_FD=" + std::to_string(radio), "ORV_OUT=" + out,
                                              std::string("ORV_UUID=") + kClientUuid,
                                              std::string("ORV_AUTH_KEY=") + kClientKey, "ORV_CHANNEL=6"};
        const pid_t pid = orv_spawn_peer(ORV_PEER_PATH, env, out + ".log");
        hub.release_device_end(static_cast<int>(hub.devices()) - 1);
        pid_ = pid;
        return pid;
    }
    pid_t pid_ = -1;
};

TEST_F(OrvalisRelay, ServerInThisProcessConfiguresAClientProcess)
{
    vexo_test::TempDir dir;
    const std::string out = dir.path() + "/client.out";
    // This process is the first device on the hub: the server's frames go
    // through it. Its relay thread reads that end for the rest of the
    // process, so the hub (which owns the other end) is never torn down.
    static vexo_test::RadioHub &hub = *new vexo_test::RadioHub();
    vexo_test::wifi_frame_relay_attach(hub.add_device());  // its end stays open: this process uses it
    ASSERT_GT(spawn_client(hub, out), 0);
    cJSON *msg = cJSON_Parse(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30,"token":"TOKrelay"}})");
    ASSERT_EQ(orvalis_server_mqc_handle(msg), 0);
    cJSON_Delete(msg);
    ASSERT_TRUE(vexo_test::wait_until([&] { return read_file(out).find("finish") != std::string::npos; }, 60000))
        << read_file(out + ".log").substr(0, 4000);
    EXPECT_EQ(read_file(out), "finish 4 relay-router RELAYPASS-marker TOKrelay\n");
    // Every kind crossed the air: beacons, the client's requests, the
    // server's responses.
    bool beacon = false, request = false, response = false;
    for (const auto &f : hub.sent()) {
        const u8 kind = f.bytes.size() > 1 ? (f.bytes[0] != 0 ? f.bytes[0] : f.bytes[1]) : 0;
        beacon |= kind == 0x80;
        request |= kind == 0x40;
        response |= kind == 0x50;
    }
    EXPECT_TRUE(beacon && request && response) << beacon << request << response << " of " << hub.sent().size();
    EXPECT_EQ(count("vexo.device.fa.config.get"), 1);
}

}  // namespace
