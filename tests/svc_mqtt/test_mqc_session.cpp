// The cloud session end to end: a real mosquitto that checks the device's
// credentials, the stand-in's cloud-side client publishing 2.2 commands and
// decoding what the device reports.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "faulty_net.h"
#include "gw_intf.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_app_priv.h"
#include "mqc_env.h"
#include "mqc_pending.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_settings.h"
#include "vexo_tls.h"
#include "wait_until.h"

namespace
{

using namespace mqc_test;
using vexo_test::wait_until;

const std::string kInTopic = std::string("smart/device/in/") + kDevId;

class Session : public CloudSuite
{
   protected:
    // Plain broker in mode 1 (time check on) or TLS broker in mode 4.
    static Gateway plain_gateway()
    {
        Gateway gw;
        gw.tls_mode = 1;
        gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
        return gw;
    }
    static Gateway mode4_gateway()
    {
        Gateway gw;
        gw.tls_mode = 4;
        gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
        gw.mqs_url = "localhost:" + std::to_string(cloud_->tls_port());
        return gw;
    }
    // A connected session in mode 4 on the plain listener (no time check).
    void connect_plain_no_time_check()
    {
        Gateway gw;
        gw.tls_mode = 0;
        gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
        set_gateway(gw);
        ASSERT_TRUE(start_session());
    }
    size_t records_of(int protocol) const
    {
        size_t n = 0;
        for (const auto &r : cloud_->records()) {
            n += r.protocol == protocol ? 1 : 0;
        }
        return n;
    }
};

TEST(MqcBroker, ChoiceFollowsTheUrlTlsMode)
{
    struct Case {
        u8 mode;
        const char *mq, *mqs, *psk;
        const char *url;
        u16 port;
        u32 tls;
    };
    constexpr Case cases[] = {
        {1, "p", "s", "k", "p", 1883, 0},   {1, "", "s", "k", "s", 8883, 1},  {2, "p", "s", "k", "k", 8886, 1},
        {3, "p", "s", "", "s", 8883, 1},    {3, "p", "", "", "p", 1883, 0},   {4, "p", "s", "k", "s", 8883, 1},
        {0, "p", "", "k", "p", 1883, 0},    {9, "p", "s", "k", "s", 8883, 1}, {1, "", "", "k", nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        gw_actv_if_s ai{};
        snprintf(ai.mq_url.addr, sizeof ai.mq_url.addr, "%s", c.mq);
        snprintf(ai.mqs_url.addr, sizeof ai.mqs_url.addr, "%s", c.mqs);
        snprintf(ai.mq_psk.addr, sizeof ai.mq_psk.addr, "%s", c.psk);
        ai.dy_tls_m = c.mode;
        vexo::mqc::broker_s b{};
        SCOPED_TRACE(std::to_string(c.mode) + c.mq + c.mqs + c.psk);
        ASSERT_EQ(vexo::mqc::choose_broker(ai, &b), c.url != nullptr);
        if (c.url != nullptr) {
            EXPECT_STREQ(b.url, c.url);
            EXPECT_EQ(b.port, c.port);
            EXPECT_EQ(b.tls, c.tls);
        }
    }
}

TEST_F(Session, StartRefusedBeforeActivationOrWithoutBroker)
{
    Gateway gw = plain_gateway();
    gw.stat = 1;
    set_gateway(gw);
    EXPECT_EQ(mqc_app_start(0), -1);
    EXPECT_EQ(get_mqc_conn_stat(), 0);
    gw = Gateway{};
    set_gateway(gw);
    EXPECT_EQ(mqc_app_start(0), -1);
}

// Mode 1: plain TCP, the time check on, the window fetched before the first
// connection; the broker checks the password derived from the secret key.
TEST_F(Session, Mode1ConnectsPlainAfterTheWindowIsKnown)
{
    set_gateway(plain_gateway());
    // Until the window is known no connection is made.
    const u32 syncs = mqc_pending_dev_sync_calls();
    ASSERT_EQ(mqc_app_start(0), 0);
    ASSERT_TRUE(wait_until([&] { return mqc_pending_dev_sync_calls() >= syncs + 3; }));
    EXPECT_EQ(get_mqc_conn_stat(), 0);
    set_valid_time(30);
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 15000));
    EXPECT_EQ(mqc_app_start(0), 0);  // no second client
    EXPECT_NE(mqc_get_mqtt_socket_fd(), -1);
    EXPECT_EQ(mqc_get_alive_time_s(), 60);
}

TEST_F(Session, Mode4ConnectsWithTls)
{
    std::ifstream in(vexo_test::HttpTestServer::pki_path("ca.pem"));
    std::stringstream ca;
    ca << in.rdbuf();
    const std::string pem = ca.str();
    ASSERT_FALSE(pem.empty());
    ASSERT_EQ(vexo_tls_init(nullptr), 0);
    vexo_tls_set_coustom_cert(reinterpret_cast<const u8 *>(pem.c_str()), static_cast<i32>(pem.size() + 1));
    set_gateway(mode4_gateway());
    ASSERT_TRUE(start_session());
    const std::string log = cloud_->broker.log_text();
    EXPECT_NE(log.find(kDevId), std::string::npos);
}

TEST_F(Session, WrongPasswordIsRefusedAndChecksTheGatewayStatus)
{
    Gateway gw = plain_gateway();
    gw.key = "not-the-secret-key";
    set_valid_time(30);
    set_gateway(gw);
    const u32 syncs = mqc_pending_dev_sync_calls();
    ASSERT_EQ(mqc_app_start(0), 0);
    // From the third refusal on the gateway's status is checked.
    EXPECT_TRUE(wait_until([&] { return mqc_pending_dev_sync_calls() > syncs; }, 20000));
    EXPECT_EQ(get_mqc_conn_stat(), 0);
}

// A command with "ackId" gives a receipt and reaches its handler; a receipt
// also goes out when no handler exists; an id that could not be echoed
// whole gets none.
TEST_F(Session, CommandsReachHandlersWithReceipts)
{
    ASSERT_EQ(mqc_app_register_cb(5, handler_a), 0);
    ASSERT_EQ(mqc_app_register_cb(5, handler_b), 0);  // never runs: the first wins
    connect_plain_no_time_check();
    const std::string id51(51, 'x');
    const std::string id52(52, 'y');
    struct Case {
        int protocol;
        std::string ack;
        bool receipt;
    };
    const std::vector<Case> cases = {
        {5, "a1", true}, {77, "a2", true}, {5, id51, true}, {5, id52, false}, {5, "q\"}", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ack);
        const size_t before = cloud_->records().size();
        ASSERT_GT(cloud_->cloud.publish_command(kDevId, c.protocol, "{\"dps\":{\"1\":true}}", c.ack), 0);
        // A sentinel without receipt shows that the command was handled.
        ASSERT_GT(cloud_->cloud.publish_command(kDevId, 5, "{\"end\":1}"), 0);
        ASSERT_TRUE(wait_until([&] {
            for (const auto &s : Handlers::get().seen()) {
                if (s.data == "{\"end\":1}") {
                    return true;
                }
            }
            return false;
        }));
        const auto records = cloud_->records();
        std::vector<std::string> receipts;
        for (size_t i = before; i < records.size(); ++i) {
            if (records[i].protocol == 26) {
                receipts.push_back(records[i].data);
            }
        }
        if (c.receipt) {
            cJSON *expect = cJSON_CreateObject();
            cJSON_AddStringToObject(expect, "ackId", c.ack.c_str());
            char *text = cJSON_PrintUnformatted(expect);
            ASSERT_TRUE(wait_until([&] {
                for (const auto &r : cloud_->records()) {
                    if (r.protocol == 26 && r.data == text) {
                        return true;
                    }
                }
                return false;
            }));
            cJSON_free(text);
            cJSON_Delete(expect);
        } else {
            EXPECT_TRUE(receipts.empty());
        }
        Handlers::get().reset();
    }
    // Only the first handler of protocol 5 ever ran.
    EXPECT_EQ(records_of(26), 4u);
}

TEST_F(Session, DpReportIsDecodedByTheCloud)
{
    connect_plain_no_time_check();
    const char text[] = "{\"dps\":{\"1\":true}}";
    const u32 size = sizeof(sf_rfc_msg_data_s) + sizeof text;
    auto *msg = static_cast<sf_rfc_msg_data_s *>(calloc(1, size));
    msg->serial_no = 1234;
    msg->len = sizeof text - 1;
    memcpy(msg->data, text, sizeof text);
    rfc_data_s *rfc = cr_rfc_data(msg, size, 1, 1);
    free(msg);
    ASSERT_NE(rfc, nullptr);
    static std::atomic<int> result{1};
    result = 1;
    ASSERT_EQ(mqc_dp_report_async(rfc, 5, [](i32 op_ret, void *) { result = op_ret; }, nullptr), 0);
    put_rfc_data(rfc);
    cloud_sim::MqttRecord rec;
    ASSERT_TRUE(cloud_->wait_record(4, &rec));
    EXPECT_EQ(rec.refused, "");
    EXPECT_EQ(rec.sequence, 1234u);
    EXPECT_EQ(rec.source, 1u);
    EXPECT_EQ(rec.data, text);
    EXPECT_TRUE(wait_until([] { return result.load() == 0; }));

    // Other publishes draw rising numbers from the shared counter.
    ASSERT_EQ(mqc_app_ext_proto_data_rept("{\"a\":1}", 1), 0);
    ASSERT_EQ(mqc_sdk_ext_proto_data_rept("{\"b\":2}", 0), 0);
    cloud_sim::MqttRecord r65, r23;
    ASSERT_TRUE(cloud_->wait_record(65, &r65));
    ASSERT_TRUE(cloud_->wait_record(23, &r23));
    EXPECT_EQ(r23.sequence, r65.sequence + 1);
    EXPECT_EQ(r65.data, "{\"a\":1}");
}

// Mode 1 with a window of 30 s: a difference of 30 s passes, 31 s does not;
// a payload sent again is a replay.
TEST_F(Session, TimeWindowAndReplay)
{
    ASSERT_EQ(mqc_app_register_cb(5, handler_a), 0);
    set_valid_time(30);
    set_gateway(plain_gateway());
    ASSERT_TRUE(start_session());
    struct Case {
        long long device_ahead;  // device clock minus the cloud's
        bool delivered;
    };
    constexpr Case cases[] = {{30, true}, {-30, true}, {31, false}, {-31, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device_ahead);
        // Repeated when the cloud's second changed while it published.
        bool decided = false;
        vexo_test::LogCapture log;
        for (int attempt = 0; attempt < 5 && !decided; ++attempt) {
            Handlers::get().reset();
            log.clear();
            const time_t before = time(nullptr);
            uni_time_set_posix(static_cast<u32>(before + c.device_ahead), TIME_SOURCE_CLOUD);
            ASSERT_GT(cloud_->cloud.publish_command(kDevId, 5, "{\"case\":1}"), 0);
            if (time(nullptr) != before) {
                // Undecided: let it land either way before the next try.
                wait_until([&] { return Handlers::get().count() > 0 || log.count("cmd_time:") > 0; });
                continue;
            }
            decided = true;
            if (c.delivered) {
                EXPECT_TRUE(Handlers::get().wait_count(1));
            } else {
                EXPECT_TRUE(log.wait_for("cmd_time:"));
                EXPECT_EQ(Handlers::get().count(), 0u);
            }
        }
        EXPECT_TRUE(decided);
    }

    // The same payload twice: the second is a replay.
    mosquitto *m = mosquitto_new("replayer", true, nullptr);
    mosquitto_username_pw_set(m, "cloud_tool", cloud_->cloud_password.c_str());
    static std::mutex mu;
    static std::string captured;
    mosquitto_message_callback_set(m, [](mosquitto *, void *, const mosquitto_message *msg) {
        std::lock_guard<std::mutex> lock(mu);
        captured.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    });
    static std::atomic<bool> subscribed{false};
    mosquitto_subscribe_callback_set(m, [](mosquitto *, void *, int, int, const int *) { subscribed = true; });
    ASSERT_EQ(mosquitto_connect(m, "127.0.0.1", cloud_->port(), 60), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(m), MOSQ_ERR_SUCCESS);
    mosquitto_subscribe(m, nullptr, kInTopic.c_str(), 1);
    ASSERT_TRUE(wait_until([] { return subscribed.load(); }));
    Handlers::get().reset();
    uni_time_set_posix(static_cast<u32>(time(nullptr)), TIME_SOURCE_CLOUD);
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 5, "{\"once\":1}"), 0);
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lock(mu);
        return !captured.empty();
    }));
    ASSERT_TRUE(Handlers::get().wait_count(1));
    vexo_test::LogCapture log;
    std::string payload;
    {
        std::lock_guard<std::mutex> lock(mu);
        payload = captured;
    }
    mosquitto_publish(m, nullptr, kInTopic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    EXPECT_TRUE(log.wait_for("pcmcd check fails"));
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    EXPECT_EQ(Handlers::get().count(), 1u);
}

// Outside mode 1 nothing is checked against the clock.
TEST_F(Session, OtherModesMakeNoTimeCheck)
{
    ASSERT_EQ(mqc_app_register_cb(5, handler_a), 0);
    connect_plain_no_time_check();
    uni_time_set_posix(static_cast<u32>(time(nullptr) + 100000), TIME_SOURCE_CLOUD);
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 5, "{\"far\":1}"), 0);
    EXPECT_TRUE(Handlers::get().wait_count(1));
}

TEST_F(Session, ExtensionsDispatchByRequestType)
{
    ASSERT_EQ(mqc_sdk_reg_ext_proto("sigQry", ext_sdk), 0);
    ASSERT_EQ(mqc_app_reg_ext_proto("sigQry", ext_app), 0);
    connect_plain_no_time_check();
    vexo_test::LogCapture log;
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 22, "{\"reqType\":\"sigQry\"}"), 0);
    ASSERT_TRUE(Handlers::get().wait_count(1));
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 64, "{\"reqType\":\"sigQry\",\"x\":1}"), 0);
    ASSERT_TRUE(Handlers::get().wait_count(2));
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 64, "{\"reqType\":\"other\"}"), 0);
    EXPECT_TRUE(log.wait_for("undefined app mqtt protocol:64, name:other"));
    const auto seen = Handlers::get().seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].handler, 4);
    EXPECT_EQ(seen[0].data, "{\"reqType\":\"sigQry\"}");
    EXPECT_EQ(seen[1].handler, 3);
    EXPECT_EQ(seen[1].data, "{\"reqType\":\"sigQry\",\"x\":1}");
}

TEST_F(Session, UpgradingGatewayDropsCommandsUnlessTold)
{
    ASSERT_EQ(mqc_app_register_cb(5, handler_a), 0);
    connect_plain_no_time_check();
    vexo_test::LogCapture log;
    set_gw_ext_stat(GW_EXT_STAT_GW_UPGRADING);
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 5, "{\"u\":1}"), 0);
    ASSERT_TRUE(log.wait_for("gw at upgrade stat"));
    mqc_pending_set_ignore_upgrade(1);
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 5, "{\"u\":2}"), 0);
    ASSERT_TRUE(Handlers::get().wait_count(1));
    EXPECT_EQ(Handlers::get().seen()[0].data, "{\"u\":2}");
}

// Upgrade progress travels as plain JSON.
TEST_F(Session, UpgradeProgressText)
{
    EXPECT_EQ(mqc_upgd_progress_rept_v41(101, nullptr, 0), -2);
    connect_plain_no_time_check();
    const size_t before = cloud_->records().size();
    ASSERT_EQ(mqc_upgd_progress_rept_v41(100, nullptr, 0), 0);
    ASSERT_EQ(mqc_upgd_progress_rept_v41(7, "sub01", 3), 0);
    ASSERT_TRUE(wait_until([&] { return cloud_->records().size() >= before + 2; }));
    const auto records = cloud_->records();
    EXPECT_EQ(records[records.size() - 2].raw, "{\"protocol\":16,\"data\":{\"progress\":\"100\",\"firmwareType\":0}}");
    EXPECT_EQ(records.back().raw,
              "{\"protocol\":16,\"data\":{\"progress\":\"7\",\"firmwareType\":3,\"cid\":\"sub01\"}}");
    EXPECT_EQ(mqc_upgd_progress_rept_v41(1, std::string(120, 'c').c_str(), 0), -2);
    // A sub-device id with JSON's special characters stays one string.
    const std::string odd = "sub\"1\\\",\"x\":\"";
    ASSERT_EQ(mqc_upgd_progress_rept_v41(9, odd.c_str(), 1), 0);
    ASSERT_TRUE(wait_until([&] { return cloud_->records().size() >= before + 3; }));
    cJSON *root = cJSON_Parse(cloud_->records().back().raw.c_str());
    ASSERT_NE(root, nullptr);
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    const cJSON *cid = cJSON_GetObjectItemCaseSensitive(data, "cid");
    ASSERT_TRUE(cJSON_IsString(cid));
    EXPECT_EQ(std::string(cid->valuestring), odd);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(data, "x"), nullptr);
    cJSON_Delete(root);
}

// The broker's name does not resolve (name servers down): the session
// reaches it at the address stored in the activation record.
TEST_F(Session, UnresolvableBrokerIsReachedAtItsStoredAddress)
{
    vexo_test::FaultyNet::install();  // names fail unless mapped
    vexo_test::FaultyNet::resolve_only_mapped(true);
    Gateway gw;
    gw.tls_mode = 0;
    gw.mq_url = "mq.cloud.invalid:" + std::to_string(cloud_->port());
    gw.mq_ip = "127.0.0.1";
    set_gateway(gw);
    const bool connected = start_session();
    vexo_test::FaultyNet::reset();
    vexo_test::FaultyNet::uninstall();
    EXPECT_TRUE(connected);
}

// A broker that answers nothing while this lives (stopped, its connections
// kept), so acknowledgements stay away.
class FrozenBroker
{
   public:
    explicit FrozenBroker(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
    ~FrozenBroker() { kill(pid_, SIGCONT); }
    FrozenBroker(const FrozenBroker &) = delete;
    FrozenBroker &operator=(const FrozenBroker &) = delete;

   private:
    pid_t pid_;
};

// A synchronous publish still waiting for its acknowledgement when the
// session quits returns with the time-out error instead of blocking its
// thread for ever.
TEST_F(Session, QuitReleasesWaitingSynchronousPublish)
{
    connect_plain_no_time_check();
    const FrozenBroker frozen(cloud_->broker.pid());
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto rc = std::make_shared<std::atomic<i32>>(1);
    std::thread host([done, rc] {
        const u8 bytes[] = {'s', 'y', 'n', 'c'};
        rc->store(mqc_custom_pub_sync(bytes, 4, "smart/device/out/mqcdev0001", 1, 300));
        done->store(true);
    });
    ASSERT_TRUE(wait_until([] {
        vexo::mqc::HandleUse use;
        mqtt_hand_s *h = use.get();
        if (h == nullptr) {
            return false;
        }
        vexo::MutexGuard lock(h->ack_mutex);  // the client's own table lock
        return h->inflight_map != 0;
    }));
    EXPECT_EQ(mqc_app_quit(), 0);
    const bool released = wait_until([done] { return done->load(); });
    if (!released) {
        host.detach();  // blocked for ever: the fault under test
        FAIL() << "the synchronous publish never returned";
    }
    host.join();
    EXPECT_EQ(rc->load(), -2318);
}

std::atomic<int> g_report_results{0};
std::atomic<int> g_report_timeouts{0};

void count_report(i32 op_ret, void *)
{
    g_report_timeouts.fetch_add(op_ret == -2318 ? 1 : 0);
    g_report_results.fetch_add(1);
}

// Reports beyond the eight in flight wait in the client's queue; when that
// is full too, a report is refused before it is encrypted, with one line,
// and the query says so beforehand. Quitting completes all that waited.
TEST_F(Session, FullSendQueueRefusesBeforeEncrypting)
{
    g_report_results = 0;
    g_report_timeouts = 0;
    connect_plain_no_time_check();
    EXPECT_EQ(mqc_publish_can_accept(), 1);
    ASSERT_EQ(vexo_settings_set("mqtt.send_queue", "2"), 0);
    struct Restore {
        ~Restore() { vexo_settings_set("mqtt.send_queue", nullptr); }
    } restore;
    const FrozenBroker frozen(cloud_->broker.pid());
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(mqc_prot_data_rept_seq(4, "{\"dps\":{\"1\":true}}", 1, 60, count_report, nullptr), 0) << i;
    }
    EXPECT_EQ(mqc_publish_can_accept(), 0);
    SetLogManageAttr(5);
    vexo_test::LogCapture capture;
    EXPECT_EQ(mqc_prot_data_rept_seq(4, "{\"dps\":{\"1\":false}}", 1, 60, count_report, nullptr), -1);
    SetLogManageAttr(4);
    // Other threads (the work queue, the client) may log meanwhile.
    EXPECT_EQ(capture.lines_of_this_thread().size(), 1u);
    EXPECT_EQ(capture.count("mqtt send queue full, message refused"), 1);
    EXPECT_EQ(capture.count("Send MQTT Msg"), 0);
    EXPECT_EQ(mqc_app_quit(), 0);
    EXPECT_EQ(g_report_results.load(), 10);
    EXPECT_EQ(g_report_timeouts.load(), 10);
}

// Everything that needs a connected session says so.
TEST_F(Session, NotConnectedCallsReturn5890)
{
    const u8 bytes[] = {1, 2, 3};
    const media_dt_body_s body{};
    EXPECT_EQ(mqc_prot_data_rept_seq(5, "{}", 1, 0, nullptr, nullptr), -5890);
    EXPECT_EQ(mqc_app_ext_proto_data_rept("{}", 0), -5890);
    EXPECT_EQ(mqc_sdk_ext_proto_data_rept("{}", 0), -5890);
    EXPECT_EQ(mqc_send_custom_mqtt_msg(5, "{}"), -5890);
    EXPECT_EQ(mqc_upgd_progress_rept_v41(1, nullptr, 0), -5890);
    EXPECT_EQ(mqc_book_wakeup_topic(), -5890);
    EXPECT_EQ(mqc_media_pub_async(&body, 0, nullptr, nullptr), -5890);
    EXPECT_EQ(mqc_custom_pub_async(bytes, 3, "t", 1, 0, nullptr, nullptr), -5890);
    EXPECT_EQ(vexo_mqtt_keep_alive(), -1);
    EXPECT_EQ(get_mqc_conn_stat(), 0);
    EXPECT_EQ(mqc_publish_can_accept(), 0);
}

// After the quit the handle is gone: reads, publishes and a new start must
// not touch it (ASan reports any use).
TEST_F(Session, QuitLeavesNoSessionBehind)
{
    connect_plain_no_time_check();
    ASSERT_EQ(mqc_app_quit(), 0);
    const u8 bytes[] = {1};
    EXPECT_EQ(get_mqc_conn_stat(), 0);
    EXPECT_EQ(mqc_send_custom_mqtt_msg(5, "{}"), -5890);
    EXPECT_EQ(mqc_send_mqtt_msg_with_topic("x/y", 5, "{}"), -5890);
    EXPECT_EQ(mqc_custom_pub_sync(bytes, 1, "x/y", 1, 1), -5890);
    EXPECT_EQ(mqc_get_mqtt_socket_fd(), -1);
    EXPECT_EQ(mqc_app_close(), 0);
    EXPECT_EQ(mqc_app_start(0), 0);
    EXPECT_EQ(get_mqc_conn_stat(), 0);
    EXPECT_EQ(mqc_app_quit(), 0);
}

// Publishers on other threads while the session quits.
TEST_F(Session, QuitWhilePublishing)
{
    connect_plain_no_time_check();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                mqc_send_custom_mqtt_msg(99, "{\"p\":1}");
                get_mqc_conn_stat();
            }
        });
    }
    ASSERT_TRUE(wait_until([&] { return records_of(99) >= 3; }));
    EXPECT_EQ(mqc_app_quit(), 0);
    stop = true;
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(get_mqc_conn_stat(), 0);
}

// Handlers registered while commands arrive are seen whole.
TEST_F(Session, RegistrationWhileDispatching)
{
    connect_plain_no_time_check();
    std::thread reg([] {
        for (int p = 300; p < 320; ++p) {
            mqc_app_register_cb(p, handler_a);
        }
    });
    for (int p = 300; p < 320; ++p) {
        cloud_->cloud.publish_command(kDevId, p, "{}");
    }
    reg.join();
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 319, "{\"last\":1}"), 0);
    EXPECT_TRUE(wait_until([] {
        for (const auto &s : Handlers::get().seen()) {
            if (s.data == "{\"last\":1}") {
                return true;
            }
        }
        return false;
    }));
}

// Keys, the password and decrypted cloud messages stay out of the log at the
// default level.
TEST_F(Session, SecretsNeverLogged)
{
    ASSERT_EQ(mqc_app_register_cb(5, handler_a), 0);
    vexo_test::LogCapture log;
    connect_plain_no_time_check();
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 5, "{\"pwd\":\"CLOUD-SECRET-MARKER\"}", "ack-m"), 0);
    ASSERT_TRUE(Handlers::get().wait_count(1));
    u8 wake[9];
    u32 len = sizeof wake;
    ASSERT_EQ(mqc_get_wakeup_data(wake, &len), 0);
    char password[17];
    vexo::mqc::md5_mid_hex(kSecKey, password);
    for (const std::string &line : log.lines()) {
        for (const char *secret : {kSecKey, kLocalKey, static_cast<const char *>(password), "CLOUD-SECRET-MARKER"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

}  // namespace
