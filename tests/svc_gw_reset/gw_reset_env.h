// A started, activated gateway over a real record store, with the cloud
// stand-in's HTTP side as its endpoint, a real mosquitto and the cloud-side
// client (tests/svc_mqtt/mqc_env), and recorders for what the host, the
// event bus and the platform see of a reset.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud_sim/cloud_sim.h"
#include "gw_intf.h"
#include "mqc_env.h"
#include "store_seam.h"

namespace reset_test
{

constexpr char kPk[] = "pk0123456789abcd";
constexpr char kSw[] = "1.2.3";
constexpr char kSsid[] = "home-net";
constexpr char kPasswd[] = "home-pass";
constexpr char kSubA[] = "subdev00000a";
constexpr char kSubB[] = "subdev00000b";

// What the host, the event bus and the platform saw.
struct Seen {
    std::vector<int> states;        // gw_state_cb
    std::vector<int> resets;        // gw_reset_cb
    std::vector<int> events;        // "dev.reset" data
    int reboots = 0;                // platform reset
    std::vector<std::string> dev_resets;  // dev_reset_cb ids (type 0 only)
    std::vector<std::string> dev_dels;    // gw_dev_del_cb
    std::vector<std::string> store_dels;  // bound sub-devices no longer in the member store
    std::vector<std::string> grp_calls;   // "action:dev:grp"
    std::vector<std::string> scene_calls; // "action:dev:grp:scene"
    std::vector<std::string> joins;       // "type:permit:time"
};
Seen seen();
void clear_seen();
// Answers of the host's callbacks.
void set_join_answer(int answer);
void set_grp_answer(const std::string &dev, int answer);

using gw_test::stored;  // the stored text of a key, or "<absent:rc>"
gw_wsm_s stored_wsm();
gw_wsm_s memory_wsm();

struct Start {
    u8 mthd = 1;
    u8 start_md = GW_WF_START_SMART;
    u8 nc_tp = GW_NC_TP_SMART_CLOSED;
    u8 md = 0;
    u8 stat = GW_WSM_ACTIVATED;
};

class GwResetTest : public ::testing::Test
{
   protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Stores the records of an activated gateway and starts it.
    void start_gateway(const Start &s);
    // Binds a sub-device (cloud-bound) in the registry and stores it.
    void bind_sub(const char *id);
    // Starts the MQTT session and waits for it.
    void connect_cloud();
    // Posts a gateway reset request as the reset entry points do.
    static i32 post_reset(bool factory, u8 origin);
    // Waits for the worker and "cmmod" to have run what was queued.
    static void drain();
    int envelopes(const std::string &api) const;
    std::string last_body(const std::string &api) const;

    static mqc_test::Cloud *cloud_;
    static cloud_sim::CloudSim *sim_;
};

}  // namespace reset_test
