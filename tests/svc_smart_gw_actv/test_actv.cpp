// The road from a network connection to an activated gateway against the
// cloud stand-in and a real mosquitto: endpoints, registration, activation
// and what it stores and starts, the answers that stop the road, the
// version push and the PSK fetch. Timers run on a test tick that advances
// only while a test waits for the road to move.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "api_env.h"
#include "fake_host_tables.h"
#include "gw_cntl_priv.h"
#include "gw_dev_cntl.h"
#include "lan_pro_cntl.h"
#include "gw_dev_priv.h"
#include "lan_dev_base.h"
#include "lan_linkage.h"
#include "lan_rpc.h"
#include "log_capture.h"
#include "log_seq_probe.h"
#include "loopback.h"
#include "mqc_app.h"
#include "mqc_pending.h"
#include "netcfg_module.h"
#include "online_log.h"
#include "platform_tables.h"
#include "svc_upgrade.h"
#include "temp_dir.h"
#include "timer_task.h"
#include "timer_task_priv.h"
#include "uni_dns_cache.h"
#include "uni_module.h"
#include "uni_work_queue.h"
#include "vexo_hal.h"
#include "vexo_ws_db.h"
#include "wait_until.h"
#include "work_queue_pass.h"
#include "ws_db_gw.h"

namespace actv_test
{
namespace
{

using api_test::kAuthKey;
using api_test::kDevId;
using api_test::kLocalKey;
using api_test::kPskKey;
using api_test::kSecKey;
using api_test::kToken;
using cloud_sim::Answer;
using cloud_sim::Fault;

constexpr char kSchema[] = R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])";

std::atomic<u64> g_tick{5000000};
os_system_intf_s g_sys{};

u64 test_tick()
{
    return g_tick.load();
}

// The host's callbacks, recorded.
std::mutex g_mu;
std::vector<int> g_states;
std::vector<int> g_resets;

void on_state(u8 s)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_states.push_back(s);
}

void on_reset(u8 t)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_resets.push_back(t);
}

std::vector<int> states()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_states;
}

std::vector<int> resets()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_resets;
}

msg_id g_probe = 0xFFFF;
std::atomic<int> g_probes{0};

void on_probe(msg_entry_s *)
{
    g_probes.fetch_add(1);
}

// The suite's broker, stopped and its directory removed when the process
// ends.
struct BrokerHome {
    vexo_test::TempDir dir;
    cloud_sim::Broker broker{dir.path()};
};
cloud_sim::Broker *g_broker = nullptr;

// Lets the timers run: every poll moves the tick on by step ms.
template <typename Pred>
bool flow_until(Pred pred, int timeout_ms = 30000, u64 step = 100)
{
    return vexo_test::wait_until(
        [&] {
            g_tick.fetch_add(step);
            return pred();
        },
        timeout_ms);
}

// Lets the tick move by ms while nothing is expected to happen.
void flow_for(u64 ms)
{
    const u64 end = g_tick.load() + ms;
    flow_until([&] { return g_tick.load() >= end; });
}

// Everything queued on "cmmod" and the worker before this call has run.
void drain()
{
    for (int round = 0; round < 2; ++round) {
        const int before = g_probes.load();
        ASSERT_EQ(cmmod_post_msg(g_probe, nullptr, 0), 0);
        ASSERT_TRUE(vexo_test::wait_until([&] { return g_probes.load() > before; }));
        ASSERT_TRUE(vexo_test::work_queue_passed());
    }
}

std::vector<tm_msg_s *> gateway_timers()
{
    std::vector<tm_msg_s *> out;
    const auto *rows = vexo::gw::tm_msg_table();
    for (size_t i = 0; i < vexo::gw::kTmMsgRows; ++i) {
        out.push_back(get_gw_cntl()->*(rows[i].handle));
    }
    return out;
}

class Actv : public api_test::CloudApiTest
{
   protected:
    static void SetUpTestSuite()
    {
        CloudApiTest::SetUpTestSuite();
        static const bool once = [] {
            vexo_test::restore_table(INTF_SYSTEM);
            g_sys = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
            g_sys.get_systemtickcount = test_tick;
            vexo_test::install_table(INTF_SYSTEM, &g_sys);
            if (cmmod_init() != 0 || vx_work_queue_init() != 0 || mqc_app_init() != 0 ||
                cmmod_reg_msgcb(on_probe, &g_probe) != 0 || vexo_svc_upgrade_init(nullptr, nullptr) != 0) {
                return false;
            }
            gw_cntl_s *g = get_gw_cntl();
            const auto *msgs = vexo::gw::msg_table();
            for (size_t i = 0; i < vexo::gw::kMsgRows; ++i) {
                if (cmmod_reg_msgcb(msgs[i].cb, &(g->*(msgs[i].id))) != 0) {
                    return false;
                }
            }
            const auto *tms = vexo::gw::tm_msg_table();
            for (size_t i = 0; i < vexo::gw::kTmMsgRows; ++i) {
                if (cmmod_cr_tm_msg_hand(tms[i].cb, nullptr, &(g->*(tms[i].handle))) != 0) {
                    return false;
                }
            }
            static BrokerHome home;
            g_broker = &home.broker;
            cloud_sim::Device d;
            d.dev_id = kDevId;
            d.sec_key = kSecKey;
            g_broker->set_accounts(cloud_sim::Broker::device_accounts({d}));
            return g_broker->start();
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        CloudApiTest::SetUp();
        ASSERT_EQ(mqc_app_init(), 0);
        host_ = std::make_unique<vexo_test::ScopedSetting>(
            "http.discovery_host", ("localhost:" + std::to_string(sim->https_port())).c_str());
        unw_clear_all_dns_cache();
        sim->set_mqtt_ports(g_broker->port(), g_broker->tls_port());
        cloud_sim::Device d;
        ASSERT_TRUE(devices->by_id(kDevId, &d));
        d.schema = kSchema;
        devices->put(d);

        for (const char *key : {"gw_wsm", "gw_ai", "gw_di", "gw_bi", "is_stride"}) {
            wd_common_delete(key);
        }
        gw_desc_if_s di;
        gw_cntl_copy_desc_if(&di);
        di.id[0] = '\0';
        di.abi = GW_ABI_GW_WITH_DPS;
        di.tp = 7;
        strcpy(di.lpv, "3.3");
        gw_cntl_set_desc_if(&di);
        gw_actv_if_s ai = {};
        gw_cntl_set_actv_if(&ai);
        set_mode(DYNAMIC_TLS_MODE_PLAIN);
        gw_wsm_s wsm;
        gw_cntl_copy_wsm(&wsm);
        wsm.nc_tp = GW_NC_TP_SMART_CLOSED;
        gw_cntl_set_wsm(&wsm);
        gw_cntl_set_wsm_stat(GW_WSM_UNREGISTERED);
        get_gw_cntl()->nw_cfg_err_code = 0;
        get_gw_cntl()->mthd = GW_CFG_MTHD_1;
        get_gw_cntl()->cur_netcfg_type = 0x10001;
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        mqc_pending_set_nw_status(2);
        vexo::gw::actv_reset_for_test();
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_states.clear();
            g_resets.clear();
        }
        iot_cbs_intf_s cbs = {};
        cbs.gw_state_cb = on_state;
        cbs.gw_reset_cb = on_reset;
        gw_register_cbs(&cbs);
        auto &wifi = vexo_test::FakeWifi::instance();
        wifi.reset();
        wifi.install();
    }

    void TearDown() override
    {
        // A job that was running when the timers stopped may arm its timer
        // again; stopping once more after the queues are empty ends that.
        for (int round = 0; round < 2; ++round) {
            for (tm_msg_s *tm : gateway_timers()) {
                cmmod_stop_tm_msg(tm);
            }
            drain();
        }
        mqc_app_quit();
        // The LAN server the start brought up holds its sockets (discovery's
        // among them) until its thread has ended.
        lan_pro_cntl_exit();
        EXPECT_TRUE(vexo_test::wait_until([] { return lan_pro_cntl_is_running() == 0; }));
        unbind_self();
        host_.reset();
        // The LAN device network, started by the first activation (on
        // "cmmod", finished by now), keeps its sockets (UDP 6608 and 6681,
        // TCP 6682) for the life of the process.
        static bool lan_counted = false;
        if (!lan_counted && lan_rpc_fd_get() >= 0) {
            lan_counted = true;
            sockets_before_ += 3;
        }
        CloudApiTest::TearDown();
    }

    static void unbind_self()
    {
        gw_dev_lock();
        (void)__gw_lc_unbind_device_unlock(kDevId);
        gw_dev_unlock();
    }

    void start(tm_msg_s *gw_cntl_s::*tm, u32 ms = 1000)
    {
        ASSERT_EQ(cmmod_start_tm_msg(get_gw_cntl()->*tm, ms, TIMER_ONCE), 0);
    }

    void script(const std::string &api, const std::string &result, int times = 1)
    {
        Answer a;
        a.result = result;
        a.times = times;
        sim->script(api, a);
    }

    static u8 err_code() { return get_gw_cntl()->nw_cfg_err_code; }

    // Discovery answers 503 until the scripts are cleared.
    void discovery_down()
    {
        Answer down;
        down.fault = Fault::kHttpStatus;
        down.http_status = 503;
        sim->script("/v2/url_config", down);
    }

    // A busy cloud until the quick activation attempts are spent (code 1).
    void spend_activations()
    {
        Answer busy;
        busy.error_code = "SERVICE_BUSY";
        busy.error_msg = "m";
        sim->script("vexo.device.active", busy);
        gw_cntl_set_wsm_stat(GW_WSM_REGISTERED);
        start(&gw_cntl_s::tm_gw_actv, 10);
        ASSERT_TRUE(flow_until([] { return err_code() == 1; }, 60000));
    }

    // The cloud's identity of an activated gateway, in memory only.
    static void identity()
    {
        gw_desc_if_s di;
        gw_cntl_copy_desc_if(&di);
        strcpy(di.id, kDevId);
        gw_cntl_set_desc_if(&di);
        gw_actv_if_s ai;
        gw_cntl_copy_actv_if(&ai);
        strcpy(ai.key, kSecKey);
        strcpy(ai.lckey, kLocalKey);
        gw_cntl_set_actv_if(&ai);
    }

    std::unique_ptr<vexo_test::ScopedSetting> host_;
};

std::string complete_answer(const std::string &extra = "")
{
    std::string schema;
    for (const char *p = kSchema; *p != '\0'; ++p) {
        schema += *p == '"' ? std::string("\\\"") : std::string(1, *p);
    }
    return std::string(R"({"secKey":")") + kSecKey + R"(","localKey":")" + kLocalKey + R"(","devId":")" +
           kDevId + R"(","schemaId":"sim0001","schema":")" + schema + "\"" + extra + "}";
}

bool no_secret_in(const vexo_test::LogCapture &log)
{
    for (const auto &line : log.lines()) {
        for (const char *secret : {kSecKey, kLocalKey, kAuthKey, kPskKey, kToken}) {
            if (line.find(secret) != std::string::npos) {
                ADD_FAILURE() << "secret in: " << line;
                return false;
            }
        }
    }
    return true;
}

TEST_F(Actv, NetworkConnectLeadsToAnActivatedGatewayWithItsServicesAndMqttSession)
{
    vexo_test::LogCapture log;
    // A pairing registry as a gateway with pairing pending has one.
    ASSERT_EQ(netcfg_module_init(1, nullptr, nullptr, 0), 0);
    ASSERT_EQ(get_netcfg_register_count(), 1);
    start(&gw_cntl_s::tm_get_url_cfg);
    ASSERT_TRUE(flow_until([] { return states().size() >= 2; }));
    EXPECT_EQ(states(), (std::vector<int>{GW_STATE_ACTV_STORED, GW_STATE_ACTIVATED}));
    EXPECT_EQ(err_code(), 100);
    EXPECT_EQ(netcfg_module_get_handler(NETCFG_SMART), nullptr) << "activation tears the pairing registry down";
    EXPECT_EQ(get_netcfg_register_count(), 0);

    // What was stored, read back through the typed readers.
    gw_wsm_s wsm = {};
    ASSERT_EQ(wd_gw_wsm_read(&wsm), 0);
    EXPECT_EQ(wsm.stat, GW_WSM_ACTIVATED);
    gw_actv_if_s ai = {};
    ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
    EXPECT_STREQ(ai.key, kSecKey);
    EXPECT_STREQ(ai.lckey, kLocalKey);
    EXPECT_EQ(std::string(ai.hs_url.addr), sim->https_url());
    gw_desc_if_s di = {};
    ASSERT_EQ(wd_gw_desc_if_read(&di), 0);
    EXPECT_STREQ(di.id, kDevId);
    EXPECT_STREQ(di.s_id, "sim0001");

    // The request as the stand-in verified it: signed with the auth key,
    // carrying the pairing token; endpoints were fetched first.
    ASSERT_FALSE(sim->discoveries().empty());
    const auto req = last("vexo.device.active");
    EXPECT_EQ(req.refused, "");
    EXPECT_EQ(req.key_kind, cloud_sim::KeyKind::kAuthKey);
    EXPECT_EQ(req.uuid, api_test::kUuid);
    api_test::JsonOwner body;
    body.j = cJSON_Parse(req.body.c_str());
    ASSERT_NE(body.j, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(body.j, "token")->valuestring, kToken);
    EXPECT_EQ(count("vexo.device.active"), 1);

    // The gateway with DPs of its own is a bound device of its schema.
    dev_cntl_s *self = get_dev_cntl(kDevId);
    EXPECT_NE(self, nullptr);
    put_dev_cntl(self);

    // mosquitto accepts the login the activation keys make (no anonymous
    // logins, accounts from its password file only).
    EXPECT_TRUE(flow_until([] { return get_mqc_conn_stat() == 1; }, 20000, 5));
    EXPECT_TRUE(no_secret_in(log));
}

TEST_F(Actv, AnswersThatCannotActivateStoreNothingAndAreNotAskedAgain)
{
    struct Case {
        const char *name;
        std::string result;
        u8 nc_tp;
        bool logged;  // the answer reaches the gateway's own check and is logged
    };
    const std::string no_wx = complete_answer();
    const std::vector<Case> cases = {
        {"no secKey", R"({"localKey":")" + std::string(kLocalKey) + R"(","devId":"d","schemaId":"s","schema":"[]"})",
         GW_NC_TP_SMART_CLOSED, false},
        {"no schema", R"({"secKey":")" + std::string(kSecKey) + R"(","localKey":"l","devId":"d","schemaId":"s"})",
         GW_NC_TP_SMART_CLOSED, false},
        {"WeChat answer without wxAppId", no_wx, GW_NC_TP_WECHAT, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexo_test::LogCapture log;
        gw_wsm_s wsm;
        gw_cntl_copy_wsm(&wsm);
        wsm.nc_tp = c.nc_tp;
        gw_cntl_set_wsm(&wsm);
        gw_cntl_set_wsm_stat(GW_WSM_REGISTERED);
        script(c.nc_tp == GW_NC_TP_WECHAT ? "s.gw.dev.pk.active.wx" : "vexo.device.active", c.result, 0);
        const int before = count("vexo.device.active") + count("s.gw.dev.pk.active.wx");
        start(&gw_cntl_s::tm_gw_actv, 10);
        ASSERT_TRUE(flow_until([&] { return count("vexo.device.active") + count("s.gw.dev.pk.active.wx") > before; }));
        flow_for(10000);
        drain();
        EXPECT_EQ(count("vexo.device.active") + count("s.gw.dev.pk.active.wx"), before + 1);
        gw_actv_if_s ai = {};
        gw_cntl_copy_actv_if(&ai);
        EXPECT_STREQ(ai.key, "");
        EXPECT_STREQ(ai.lckey, "");
        EXPECT_NE(wd_gw_actv_if_read(&ai), 0);
        EXPECT_EQ(gw_cntl_get_wsm_stat(), GW_WSM_REGISTERED);
        EXPECT_TRUE(states().empty());
        EXPECT_EQ(log.count("data format err:"), c.logged ? 1 : 0);
        if (c.logged) {
            EXPECT_EQ(log.count(R"("devId":")" + std::string(kDevId)), 1);
        }
        EXPECT_TRUE(no_secret_in(log));
        sim->clear_scripts();
    }
}

// The log of an unusable answer shows its shape, never its keys.
TEST_F(Actv, UnusableAnswerIsLoggedWithoutItsKeys)
{
    vexo_test::LogCapture log;
    api_test::JsonOwner a;
    a.j = cJSON_Parse((R"({"secKey":")" + std::string(kSecKey) + R"(","localKey":")" + kLocalKey +
                       R"(","pskKey":")" + kPskKey + R"(","devId":"dev-x","nested":{"k":1}})")
                          .c_str());
    EXPECT_EQ(__vx_httpc_err_proc(a.j), -1);
    EXPECT_EQ(log.count(R"(data format err:{"devId":"dev-x","nested":{"k":1}})"), 1);
    EXPECT_TRUE(no_secret_in(log));
    // The caller's answer keeps its members.
    EXPECT_NE(cJSON_GetObjectItem(a.j, "secKey"), nullptr);
}

TEST_F(Actv, TwentyFailedActivationsGiveCodeOneAndStop)
{
    spend_activations();
    flow_for(10000);
    drain();
    EXPECT_EQ(count("vexo.device.active"), 20);
    EXPECT_EQ(gw_cntl_get_wsm_stat(), GW_WSM_REGISTERED);
    EXPECT_TRUE(states().empty());
}

TEST_F(Actv, WithoutATokenOnlyTheOnlineCodeIsSet)
{
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    wsm.token[0] = '\0';
    gw_cntl_set_wsm(&wsm);
    vexo_test::LogCapture log;
    start(&gw_cntl_s::tm_get_url_cfg);
    ASSERT_TRUE(flow_until([] { return err_code() == 100; }));
    flow_for(10000);
    drain();
    EXPECT_TRUE(sim->discoveries().empty());
    // The upgrade service an earlier activation started keeps its own
    // schedule; nothing else reaches the cloud.
    for (const auto &e : sim->envelopes()) {
        EXPECT_TRUE(e.api.rfind("vexo.device.upgrade.", 0) == 0 || e.api.rfind("vexo.device.schema.", 0) == 0)
            << e.api;
    }
    EXPECT_EQ(gw_cntl_get_wsm_stat(), GW_WSM_UNREGISTERED);
    EXPECT_EQ(log.count("pairing token absent"), 1);
}

TEST_F(Actv, OfflineEndpointWorkGivesUpWithTheStationsCode)
{
    struct Case {
        wifi_station_stat_e station;
        u8 code;
        int attempts;
    };
    const std::vector<Case> cases = {
        {WSS_PASSWD_WRONG, 3, 15}, {WSS_NO_AP_FOUND, 2, 120}, {WSS_CONN_FAIL, 4, 120},
        {WSS_IDLE, 4, 120},        {WSS_CONN_SUCCESS, 5, 120}, {WSS_GOT_IP, 0, 120},
    };
    mqc_pending_set_nw_status(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.station);
        vexo::gw::actv_reset_for_test();
        get_gw_cntl()->nw_cfg_err_code = 0;
        auto &wifi = vexo_test::FakeWifi::instance();
        auto st = wifi.state();
        st.station = c.station;
        wifi.set_state(st);
        vexo_test::LogCapture log;
        vexo_test::LogSeqProbe seq;
        start(&gw_cntl_s::tm_get_url_cfg);
        ASSERT_TRUE(flow_until([&] { return log.count("network unavailable") >= c.attempts; }, 60000, 1000));
        flow_for(5000);
        drain();
        EXPECT_EQ(err_code(), c.code);
        if (c.code != 0) {
            EXPECT_EQ(log.count("network unavailable"), c.attempts);
            seq.close_netcfg();
            EXPECT_EQ(seq.netcfg_count("10:" + std::to_string(c.code) + "]"), 1);
            EXPECT_EQ(seq.netcfg_count("9:ez"), 1);
        } else {
            EXPECT_GT(log.count("network unavailable"), c.attempts);
        }
        // The step's timer goes on after a give-up (its slow retries look in
        // every second): a late pass of it after the reset below would make
        // the next case's first attempt before its log is captured.
        cmmod_stop_tm_msg(get_gw_cntl()->tm_get_url_cfg);
        drain();
    }
    EXPECT_TRUE(sim->discoveries().empty());
}

TEST_F(Actv, CloudResetInTheAnswerTellsTheHostAndActivationGoesOn)
{
    struct Case {
        const char *flag;
        u8 stat;
        std::vector<int> resets;
    };
    const std::vector<Case> cases = {
        {"true", GW_WSM_REGISTERED, {4}},
        {"false", GW_WSM_REGISTERED, {}},
        {"true", GW_WSM_UNREGISTERED, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + std::to_string(c.stat));
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_resets.clear();
            g_states.clear();
        }
        gw_cntl_set_wsm_stat(c.stat);
        script("vexo.device.active", complete_answer(std::string(R"(,"resetFactory":)") + c.flag));
        start(&gw_cntl_s::tm_gw_actv, 10);
        ASSERT_TRUE(flow_until([] { return states().size() >= 2; }));
        EXPECT_EQ(resets(), c.resets);
        EXPECT_EQ(gw_cntl_get_wsm_stat(), GW_WSM_ACTIVATED);
        drain();
        ASSERT_EQ(mqc_app_init(), 0);
        unbind_self();
    }
}

TEST_F(Actv, ActivationAdoptsTheKeysOfAPendingStride)
{
    identity();
    gw_cntl_set_flag(GW_FLAG_STRIDE, 1);
    gw_set_new_pid_key("newpk0123456789a", "newfk0123456789a");
    gw_cntl_set_wsm_stat(GW_WSM_REGISTERED);
    start(&gw_cntl_s::tm_gw_actv, 10);
    ASSERT_TRUE(flow_until([] { return states().size() >= 2; }));
    EXPECT_EQ(count("vexo.device.token.create"), 1);
    api_test::JsonOwner body;
    body.j = cJSON_Parse(last("vexo.device.active").body.c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(body.j, "productKey")->valuestring, "newpk0123456789a");
    gw_desc_if_s di = {};
    ASSERT_EQ(wd_gw_desc_if_read(&di), 0);
    EXPECT_STREQ(di.product_key, "newpk0123456789a");
    EXPECT_STREQ(di.firmware_key, "newfk0123456789a");
    EXPECT_EQ(gw_get_new_pid_key(), nullptr);
    EXPECT_EQ(gw_cntl_get_flag(GW_FLAG_STRIDE), 0);
    u8 *stored = nullptr;
    u32 len = 0;
    ASSERT_EQ(wd_common_read("is_stride", &stored, &len), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(stored), "0");
    wd_common_free_data(stored);
}

// Another program on the router holds one of the LAN ports when the
// activated gateway starts: the cloud session comes up all the same, and
// the LAN service comes up once the port is free.
struct HeldPort {
    const char *name;
    unw_protocol_type_e kind;
    u16 port;
};

class ActvHeldPort : public Actv, public ::testing::WithParamInterface<HeldPort>
{
   protected:
    // A socket of another program: bound to the port on every address
    // without address reuse, so that the library's own bind fails while it
    // is open. Made past the library, whose sockets the fixture counts.
    static vexo_test::Socket hold(const HeldPort &p)
    {
        const bool tcp = p.kind == PROTOCOL_TCP;
        vexo_test::Socket s(::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p.port);
        if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            (tcp && ::listen(s.fd(), 1) != 0)) {
            s.reset();
        }
        return s;
    }

    // The LAN control server listens on its port: another program cannot
    // bind it.
    static bool lan_server_listens() { return hold(HeldPort{"probe", PROTOCOL_TCP, 6668}).fd() < 0; }
};

TEST_P(ActvHeldPort, CloudComesUpWhileTheLanPortIsHeldAndTheLanServiceWhenItIsFree)
{
    if (lan_rpc_fd_get() >= 0) {
        GTEST_SKIP() << "the LAN device base started earlier in this process";
    }
    const HeldPort &p = GetParam();
    vexo_test::Socket holder = hold(p);
    ASSERT_GE(holder.fd(), 0) << "port " << p.port;

    // An activated gateway with its LAN key stored and its endpoints known:
    // only the held port stands in the LAN services' way.
    identity();
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    snprintf(ai.hs_url.addr, sizeof ai.hs_url.addr, "%s", sim->https_url().c_str());
    snprintf(ai.mq_url.addr, sizeof ai.mq_url.addr, "127.0.0.1:%u", g_broker->port());
    snprintf(ai.mqs_url.addr, sizeof ai.mqs_url.addr, "127.0.0.1:%u", g_broker->tls_port());
    strcpy(ai.lckey, "lan-key-16-bytes");
    gw_cntl_set_actv_if(&ai);
    ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    gw_base_if_s bi;
    gw_cntl_copy_base_if(&bi);
    strcpy(bi.psk_key, "already-have-one");
    gw_cntl_set_base_if(&bi);
    const u32 timers = timer_task::init_calls();

    vexo_test::LogCapture log;
    ASSERT_EQ(wired_wifi_net_conn(), 0);
    ASSERT_TRUE(flow_until([] { return get_mqc_conn_stat() == 1; }, 20000, 5)) << "cloud connected";
    drain();
    EXPECT_EQ(timer_task::init_calls(), timers + 1);
    if (p.port == 6608) {
        EXPECT_EQ(lan_rpc_fd_get(), -1);
        EXPECT_GE(log.count("LAN services not started, retry in 10 s"), 1);
        EXPECT_EQ(lan_scene_linkage_base_cmp_gwid(kDevId), 0);
        // Retries while the port is held start nothing and claim nothing.
        const int before = log.count("LAN services not started, retry in");
        ASSERT_TRUE(flow_until([&] { return log.count("LAN services not started, retry in") >= before + 2; }));
        EXPECT_EQ(lan_rpc_fd_get(), -1);
        EXPECT_EQ(log.count("LAN services started"), 0);
    } else {
        ASSERT_TRUE(vexo_test::wait_until([&] { return log.count("bind socket fail") >= 1; }));
    }

    holder.reset();
    if (p.port == 6608) {
        ASSERT_TRUE(flow_until([] { return lan_rpc_fd_get() >= 0; }, 30000));
        drain();
        EXPECT_EQ(log.count("LAN services started"), 1);
    } else {
        EXPECT_TRUE(vexo_test::wait_until([] { return lan_server_listens(); }, 30000));
    }
    // The LAN device base ran to its last step, LAN linkage started with
    // the gateway's id, and the cloud session stayed.
    EXPECT_EQ(log.count("lan_pub_sub_mq_init OK"), 1);
    EXPECT_EQ(lan_scene_linkage_base_cmp_gwid(kDevId), 1);
    EXPECT_EQ(get_mqc_conn_stat(), 1);
    EXPECT_EQ(timer_task::init_calls(), timers + 1);
}

INSTANTIATE_TEST_SUITE_P(Ports, ActvHeldPort,
                         ::testing::Values(HeldPort{"LanRpcUdp6608", PROTOCOL_UDP, 6608},
                                           HeldPort{"LanControlTcp6668", PROTOCOL_TCP, 6668}),
                         [](const ::testing::TestParamInfo<HeldPort> &i) { return std::string(i.param.name); });

TEST_F(Actv, ActivatedStartRunsItsServicesOnceAndReArmsTimersAtEveryConnect)
{
    // An activated gateway whose endpoints point at the broker.
    identity();
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    strcpy(ai.time_z, "+01:00");
    snprintf(ai.mq_url.addr, sizeof ai.mq_url.addr, "127.0.0.1:%u", g_broker->port());
    // An activated gateway has its LAN key stored: LAN RPC loads it.
    strcpy(ai.lckey, "lan-key-16-bytes");
    gw_cntl_set_actv_if(&ai);
    ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    gw_base_if_s bi;
    gw_cntl_copy_base_if(&bi);
    strcpy(bi.psk_key, "already-have-one");
    gw_cntl_set_base_if(&bi);

    const u32 timers = timer_task::init_calls();
    vexo_test::LogCapture log;
    for (int connect = 1; connect <= 3; ++connect) {
        ASSERT_EQ(cmmod_post_msg(get_gw_cntl()->msg_actived, nullptr, 0), 0);
        drain();
        ASSERT_EQ(states().size(), static_cast<size_t>(connect));
        EXPECT_EQ(states().back(), GW_STATE_ACTIVATED);
    }
    EXPECT_EQ(log.count("upgrade active success"), 1);
    EXPECT_EQ(log.count("svc online log active success"), 1);
    EXPECT_EQ(timer_task::init_calls(), timers + 1);
    // The LAN device base ran to its last step (at most once per process:
    // an earlier case may have started it), and LAN linkage started with
    // the gateway's id; neither failed.
    EXPECT_LE(log.count("lan_pub_sub_mq_init OK"), 1);
    EXPECT_EQ(log.count("init fail:"), 0);
    EXPECT_EQ(log.count("lan link init fail"), 0);
    EXPECT_EQ(lan_scene_linkage_base_cmp_gwid(kDevId), 1);
    // The later steps ran at every connect: nothing failed on the way.
    EXPECT_EQ(log.count("mqc_app_start err"), 0);
    EXPECT_EQ(log.count("tm_msg start TIMEID"), 0);
}

TEST_F(Actv, PskFetchWaitsOnTheWorkerWhileCmmodKeepsDelivering)
{
    identity();
    Answer stall;
    stall.fault = Fault::kStall;
    stall.times = 1;
    sim->script("vexo.device.uuid.pskkey.get", stall);
    start(&gw_cntl_s::tm_pskkey_get, 10);
    ASSERT_TRUE(flow_until([&] { return count("vexo.device.uuid.pskkey.get") == 1; }));
    // The exchange hangs; a message posted now is still delivered.
    const int before = g_probes.load();
    ASSERT_EQ(cmmod_post_msg(g_probe, nullptr, 0), 0);
    EXPECT_TRUE(vexo_test::wait_until([&] { return g_probes.load() > before; }, 3000));
    sim->release_stalls();
    ASSERT_TRUE(vexo_test::wait_until([] {
        gw_base_if_s bi;
        gw_cntl_copy_base_if(&bi);
        return strcmp(bi.psk_key, kPskKey) == 0;
    }));
    drain();
    gw_base_if_s stored = {};
    ASSERT_EQ(wd_gw_base_if_read(&stored), 0);
    EXPECT_STREQ(stored.psk_key, kPskKey);
}

TEST_F(Actv, VersionPushBacksOffWhileFailingAndClearsSyncOnSuccess)
{
    identity();
    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    di.sync = 1;
    gw_cntl_set_desc_if(&di);
    Answer a;
    a.error_code = "SERVICE_BUSY";
    a.error_msg = "m";
    a.times = 4;
    sim->script("vexo.device.versions.update", a);
    vexo_test::LogCapture log;
    start(&gw_cntl_s::tm_gw_if_sync);
    ASSERT_TRUE(flow_until([] {
        gw_desc_if_s now;
        gw_cntl_copy_desc_if(&now);
        return now.sync == 0;
    }, 60000));
    EXPECT_EQ(count("vexo.device.versions.update"), 5);
    // Waits of 1000 + 1000 x r ms with r below the back-off, which grows by 2.
    const std::regex line(R"(update ver err:-?\d+ next:(\d+) (\d+))");
    std::vector<int> backoffs;
    for (const auto &l : log.lines()) {
        std::smatch m;
        if (std::regex_search(l, m, line)) {
            const int wait = std::stoi(m[1]);
            const int backoff = std::stoi(m[2]);
            backoffs.push_back(backoff);
            EXPECT_GE(wait, 1000);
            EXPECT_LE(wait, 1000 * backoff);
            EXPECT_EQ(wait % 1000, 0);
        }
    }
    EXPECT_EQ(backoffs, (std::vector<int>{3, 5, 7, 9}));
    gw_desc_if_s stored = {};
    ASSERT_EQ(wd_gw_desc_if_read(&stored), 0);
    EXPECT_EQ(stored.sync, 0);
}

// Pairing never gives up while the gateway holds a token: once the quick
// attempts are spent it tries again at the set pace, at once when its
// network comes back after an outage, until the cloud answers.
TEST_F(Actv, SpentDiscoveryAttemptsGoOnSlowlyAndAtOnceWhenTheNetworkIsBack)
{
    vexo_test::ScopedSetting pace("gw.actv_retry_s", "120");
    discovery_down();
    vexo_test::LogCapture log;
    auto failures = [&] { return log.count("get cloud url err"); };
    start(&gw_cntl_s::tm_get_url_cfg);
    ASSERT_TRUE(flow_until([&] { return failures() >= 10; }, 60000));
    const u64 spent = g_tick.load();
    flow_for(25000);
    drain();
    EXPECT_EQ(failures(), 10);
    EXPECT_EQ(log.count("endpoints: quick attempts spent, next in 120 s or when the network is back"), 1);
    ASSERT_TRUE(flow_until([&] { return failures() >= 11; }, 60000));
    EXPECT_GE(g_tick.load() - spent, 119000u);

    // An outage: nothing is tried; the network back: a try at once, long
    // before the pause is over.
    mqc_pending_set_nw_status(0);
    flow_for(5000);
    drain();
    EXPECT_EQ(failures(), 11);
    const u64 back = g_tick.load();
    mqc_pending_set_nw_status(2);
    ASSERT_TRUE(flow_until([&] { return failures() >= 12; }, 60000, 10));
    EXPECT_LE(g_tick.load() - back, 30000u);

    sim->clear_scripts();
    ASSERT_TRUE(flow_until([] { return states().size() >= 2; }, 60000));
    EXPECT_EQ(states(), (std::vector<int>{GW_STATE_ACTV_STORED, GW_STATE_ACTIVATED}));
    EXPECT_EQ(failures(), 12);
}

TEST_F(Actv, SpentActivationsGoOnAtTheDefaultPaceUntilANewTokenOrAReset)
{
    spend_activations();
    const u64 spent = g_tick.load();
    ASSERT_TRUE(flow_until([&] { return count("vexo.device.active") >= 21; }, 60000, 500));
    EXPECT_GE(g_tick.load() - spent, 59000u);
    EXPECT_LE(g_tick.load() - spent, 120000u);
    ASSERT_TRUE(flow_until([&] { return count("vexo.device.active") >= 22; }, 60000, 500));

    // A new token: the quick attempts begin again (endpoints first).
    const size_t discoveries = sim->discoveries().size();
    ASSERT_EQ(gw_user_token_bind(("EU" + std::string(kToken) + "pro").c_str()), 0);
    ASSERT_TRUE(flow_until([&] { return count("vexo.device.active") >= 32; }, 60000));
    EXPECT_GT(sim->discoveries().size(), discoveries);

    // A reset ends the retries for good.
    vexo::gw::pairing_retry_end();
    flow_for(200000);
    drain();
    const int after_reset = count("vexo.device.active");
    flow_for(200000);
    drain();
    EXPECT_EQ(count("vexo.device.active"), after_reset);
    EXPECT_EQ(gw_cntl_get_wsm_stat(), GW_WSM_REGISTERED);
    EXPECT_TRUE(states().empty());
}

// Retries are for a gateway that holds a token: without one they end.
TEST_F(Actv, SlowRetriesEndWhenTheTokenIsGone)
{
    vexo_test::ScopedSetting pace("gw.actv_retry_s", "5");
    discovery_down();
    vexo_test::LogCapture log;
    start(&gw_cntl_s::tm_get_url_cfg);
    ASSERT_TRUE(flow_until([&] { return log.count("get cloud url err") >= 11; }, 60000));
    gw_wsm_s wsm;
    gw_cntl_copy_wsm(&wsm);
    memset(wsm.token, 0, sizeof(wsm.token));
    gw_cntl_set_wsm(&wsm);
    ASSERT_TRUE(flow_until([&] { return log.count("pairing retries end") == 1; }, 60000));
    const int failures = log.count("get cloud url err");
    flow_for(30000);
    drain();
    EXPECT_EQ(log.count("get cloud url err"), failures);
}

}  // namespace
}  // namespace actv_test
