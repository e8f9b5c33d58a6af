// The online log service: the cloud's remote log commands and their
// answers, the three windows on the test tick, the LAN copy received on a
// veth pair, the realtime copy handed off the logging thread, the uploads
// and the one-time property save.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gw_intf.h"
#include "log_capture.h"
#include "log_seq.h"
#include "online_log_env.h"
#include "uni_log.h"
#include "vexo_ws_db.h"
#include "wait_until.h"

namespace olog_test
{
namespace
{

namespace ol = vexo::online_log;
using vexo_test::wait_until;

std::string ts(i64 delta)
{
    return std::to_string(static_cast<i64>(kNow) + delta);
}

std::string answer(const char *kind, bool ok)
{
    return std::string("{\"reqType\":\"") + kind + "\",\"data\":{\"ret\":" + (ok ? "true" : "false") + "}}";
}

// ---- the command table ----

struct Row {
    const char *name;
    std::string data;  // the message's "data" member
    i32 rc;
    std::string answer;  // "" none
    i32 level_after;     // the global level afterwards
};

std::vector<Row> rows()
{
    const i32 kept = LOG_LEVEL_DEBUG;
    return {
        {"LocalFuture", R"({"reqType":"localLog","data":{"level":5,"ts":)" + ts(60) + "}}", 0,
         answer("localLog", true), LOG_LEVEL_TRACE},
        {"LocalEndingNow", R"({"reqType":"localLog","data":{"level":5,"ts":)" + ts(0) + "}}", -1,
         answer("localLog", false), kept},
        {"LocalPast", R"({"reqType":"localLog","data":{"level":1,"ts":)" + ts(-30) + "}}", -1,
         answer("localLog", false), kept},
        {"LocalLevel6", R"({"reqType":"localLog","data":{"level":6,"ts":)" + ts(60) + "}}", -2,
         answer("localLog", false), kept},
        {"LocalLevelNegative", R"({"reqType":"localLog","data":{"level":-1,"ts":)" + ts(60) + "}}", -2,
         answer("localLog", false), kept},
        {"LocalNoLevel", R"({"reqType":"localLog","data":{"ts":)" + ts(60) + "}}", -9, "", kept},
        {"LocalNoTs", R"({"reqType":"localLog","data":{"level":2}})", -9, "", kept},
        {"LocalTsText", R"({"reqType":"localLog","data":{"level":2,"ts":"soon"}})", -9, "", kept},
        {"LocalNoData", R"({"reqType":"localLog"})", -9, "", kept},
        {"LanFuture", R"({"reqType":"lanLog","data":{"port":39001,"ts":)" + ts(60) + "}}", 0,
         answer("lanLog", true), kept},
        {"LanPast", R"({"reqType":"lanLog","data":{"port":39001,"ts":)" + ts(-1) + "}}", -1,
         answer("lanLog", false), kept},
        {"LanNoPort", R"({"reqType":"lanLog","data":{"ts":)" + ts(60) + "}}", -9, "", kept},
        {"MqttFuture", R"({"reqType":"mqttRLog","data":{"ts":)" + ts(60) + "}}", 0, answer("mqttRLog", true),
         kept},
        {"MqttFarFuture", R"({"reqType":"mqttRLog","data":{"ts":1e300}})", 0, answer("mqttRLog", true), kept},
        {"MqttNegativeTs", R"({"reqType":"mqttRLog","data":{"ts":-5}})", -1, answer("mqttRLog", false), kept},
        {"MqttNoTs", R"({"reqType":"mqttRLog","data":{"extra":1}})", -9, "", kept},
        {"Unknown", R"({"reqType":"fileLog","data":{"ts":1}})", 0, "not support", kept},
        {"UnknownWithoutData", R"({"reqType":"fileLog"})", 0, "not support", kept},
        {"NoReqType", R"({"data":{"level":5,"ts":)" + ts(60) + "}}", -9, "", kept},
        {"ReqTypeNumber", R"({"reqType":55})", -9, "", kept},
        {"NoData", R"("nothing")", -9, "", kept},
    };
}

class Protocol55 : public OnlineLog, public ::testing::WithParamInterface<Row>
{
};

TEST_P(Protocol55, AnswersAndResult)
{
    start();
    const Row &row = GetParam();
    const std::string msg = R"({"protocol":55,"t":)" + ts(0) + R"(,"data":)" + row.data + "}";
    EXPECT_EQ(command(msg), row.rc);
    const std::vector<std::string> want =
        row.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.answer};
    EXPECT_EQ(cloud().answers_copy(), want);
    u32 level = 99;
    ASSERT_EQ(GetLogManageAttr(&level), 0);
    EXPECT_EQ(static_cast<i32>(level), row.level_after);
    // Only an accepted LAN window opens the socket.
    EXPECT_EQ(ol::udp_fd_for_test() >= 0, std::string(row.name) == "LanFuture");
}

INSTANTIATE_TEST_SUITE_P(Table, Protocol55, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(OnlineLog, NullMessageAndCommandsBeforeTheStart)
{
    EXPECT_EQ(online_log_proc_mqtt_log_config(nullptr), -2);
    // Nothing is opened by a service that was never started.
    EXPECT_EQ(command(R"({"data":{"reqType":"lanLog","data":{"port":39001,"ts":)" + ts(60) + "}}}"), -1);
    EXPECT_EQ(ol::udp_fd_for_test(), -1);
    EXPECT_TRUE(cloud().answers_copy().empty());
}

// ---- windows on the test tick ----

i32 level_now()
{
    u32 level = 99;
    EXPECT_EQ(GetLogManageAttr(&level), 0);
    return static_cast<i32>(level);
}

std::string local_cmd(i32 level, i64 delta)
{
    return R"({"data":{"reqType":"localLog","data":{"level":)" + std::to_string(level) + R"(,"ts":)" +
           ts(delta) + "}}}";
}

TEST_F(OnlineLog, LevelWindowMovesItsEndAndRestoresTheFirstLevel)
{
    start();
    ASSERT_EQ(SetLogManageAttr(LOG_LEVEL_INFO), 0);
    ASSERT_EQ(command(local_cmd(5, 60)), 0);
    EXPECT_EQ(level_now(), LOG_LEVEL_TRACE);
    advance(30000);
    // A second command inside the window: new level, end moved to now + 60.
    ASSERT_EQ(command(local_cmd(4, 30 + 60)), 0);
    EXPECT_EQ(level_now(), LOG_LEVEL_DEBUG);
    advance(31000);  // past the first end
    EXPECT_EQ(level_now(), LOG_LEVEL_DEBUG);
    vexo_test::LogCapture log;
    advance(30000);
    // A timer due in the same scan as the test's probe may run just after it.
    EXPECT_TRUE(wait_until([] { return level_now() == LOG_LEVEL_INFO; }));
    EXPECT_TRUE(log.wait_for("timeout. restore log level:3"));
    EXPECT_EQ(log.count("timeout. restore log level:3"), 1);
}

TEST_F(OnlineLog, SixtyDayWindowOutlastsOneTimerRun)
{
    start();
    constexpr i64 kSixtyDays = 60LL * 24 * 3600;
    EXPECT_EQ(ol::window_period_ms(kNow + kSixtyDays, kNow), 0xFFFFFFFFu);
    EXPECT_EQ(ol::window_period_ms(kNow + 60, kNow), 60000u);
    ASSERT_EQ(command(local_cmd(5, kSixtyDays)), 0);
    advance(0xFFFFFFFFull);  // the timer's longest run: about 49.7 days
    EXPECT_EQ(level_now(), LOG_LEVEL_TRACE);
    advance(static_cast<u64>(kSixtyDays) * 1000 - 0xFFFFFFFFull + 1000);
    EXPECT_TRUE(wait_until([] { return level_now() == LOG_LEVEL_DEBUG; }));
}

// ---- the LAN copy ----

// A receiver of the broadcast on the peer side of the veth pair.
struct Listener {
    int fd = -1;
    explicit Listener(u16 port)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    }
    ~Listener() { close(fd); }
    // One datagram, or "" when none came within ms.
    std::string receive(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) {
            return "";
        }
        char buf[2048];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // The first datagram holding text, within ms.
    std::string receive_holding(const std::string &text, int ms)
    {
        for (int i = 0; i < 200; ++i) {
            const std::string d = receive(ms);
            if (d.empty() || d.find(text) != std::string::npos) {
                return d;
            }
        }
        return "";
    }
};

TEST_F(OnlineLog, LanWindowBroadcastsEachLineWithItsNulUntilItsEnd)
{
    start();
    Listener peer(39002);
    ASSERT_EQ(command(R"({"data":{"reqType":"lanLog","data":{"port":39002,"ts":)" + ts(60) + "}}}"), 0);
    const i32 fd = ol::udp_fd_for_test();
    ASSERT_GE(fd, 0);
    PR_NOTICE("lan copy %d", 1);
    const std::string got = peer.receive_holding("lan copy 1", 5000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.substr(got.size() - 3), std::string("\r\n\0", 3));
    EXPECT_EQ(got.find('\0'), got.size() - 1);

    // A second window while one runs keeps the socket.
    ASSERT_EQ(command(R"({"data":{"reqType":"lanLog","data":{"port":39002,"ts":)" + ts(90) + "}}}"), 0);
    EXPECT_EQ(ol::udp_fd_for_test(), fd);
    advance(61000);
    EXPECT_EQ(ol::udp_fd_for_test(), fd);
    vexo_test::LogCapture log;
    advance(30000);
    EXPECT_TRUE(wait_until([] { return ol::udp_fd_for_test() == -1; }));
    EXPECT_TRUE(log.wait_for("timeout. close udp log"));
    EXPECT_EQ(log.count("timeout. close udp log"), 1);
    while (!peer.receive(50).empty()) {
    }
    PR_NOTICE("after the window");
    EXPECT_EQ(peer.receive_holding("after the window", 300), "");
}

// ---- the realtime copy ----

std::string mqtt_cmd(i64 delta)
{
    return R"({"data":{"reqType":"mqttRLog","data":{"ts":)" + ts(delta) + "}}}";
}

std::vector<Published> on_topic(const std::string &topic)
{
    std::vector<Published> out;
    for (const Published &p : cloud().published_copy()) {
        if (p.topic == topic) {
            out.push_back(p);
        }
    }
    return out;
}

TEST_F(OnlineLog, RealtimeLinesArePublishedOffTheLoggingThread)
{
    start();
    ASSERT_EQ(command(mqtt_cmd(60)), 0);
    PR_NOTICE("realtime one");
    advance(200);
    const auto pubs = on_topic("log/realtime/olog-gw-1");
    ASSERT_FALSE(pubs.empty());
    bool seen = false;
    for (const Published &p : pubs) {
        EXPECT_NE(p.thread, std::this_thread::get_id());
        EXPECT_EQ(p.qos, 0);
        EXPECT_EQ(p.text.find('\0'), std::string::npos);
        seen = seen || p.text.find("realtime one\r\n") != std::string::npos;
    }
    EXPECT_TRUE(seen);

    // Offline: lines are dropped, not kept.
    cloud().connected = 0;
    PR_NOTICE("realtime offline");
    advance(200);
    cloud().connected = 1;
    advance(200);
    for (const Published &p : on_topic("log/realtime/olog-gw-1")) {
        EXPECT_EQ(p.text.find("realtime offline"), std::string::npos);
    }
    vexo_test::LogCapture log;
    advance(60000);
    EXPECT_TRUE(log.wait_for("timeout. close mqtt log"));
    EXPECT_EQ(log.count("timeout. close mqtt log"), 1);
    cloud().clear();
    PR_NOTICE("realtime closed");
    advance(200);
    EXPECT_TRUE(on_topic("log/realtime/olog-gw-1").empty());
}

// The realtime ring's 32 KB exist only while its window is open.
TEST_F(OnlineLog, RealtimeRingIsHeldOnlyWhileItsWindowIsOpen)
{
    start();
    EXPECT_FALSE(ol::ring_allocated_for_test());
    ASSERT_EQ(command(mqtt_cmd(60)), 0);
    EXPECT_TRUE(ol::ring_allocated_for_test());
    // A second open while open keeps the one ring.
    ASSERT_EQ(command(mqtt_cmd(120)), 0);
    EXPECT_TRUE(ol::ring_allocated_for_test());
    vexo_test::LogCapture log;
    advance(120000);
    ASSERT_TRUE(log.wait_for("timeout. close mqtt log"));
    EXPECT_FALSE(ol::ring_allocated_for_test());
    // Lines logged with the window closed find no ring and cost nothing.
    PR_NOTICE("realtime after the close");
    EXPECT_FALSE(ol::ring_allocated_for_test());
}

// Publishes that fail (here the real client, not connected, which logs its
// refusal) while threads log: nobody blocks and the failures' own lines do
// not come back round.
TEST_F(OnlineLog, FailingPublishAndSendNeitherBlockNorFeedBack)
{
    start();
    auto *const fake = ol::ops().pub_async;
    ol::ops().pub_async = ol::real_ops().pub_async;
    ASSERT_EQ(command(mqtt_cmd(60)), 0);
    // Port 9 on the broadcast: nobody listens; the send result is dropped.
    ASSERT_EQ(command(R"({"data":{"reqType":"lanLog","data":{"port":9,"ts":)" + ts(60) + "}}}"), 0);
    vexo_test::LogCapture log;
    std::vector<std::thread> threads;
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                PR_NOTICE("busy %d %d", t, i);
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        advance(100);
    }
    for (auto &th : threads) {
        th.join();
    }
    for (int i = 0; i < 5; ++i) {
        advance(100);
    }
    const int refusals = log.count("mqc is offline");
    EXPECT_GT(refusals, 0);
    EXPECT_LE(refusals, kThreads * kLines + 10);
    // Quiet now: a flush with nothing new publishes nothing.
    const int before = log.count("mqc is offline");
    advance(300);
    EXPECT_EQ(log.count("mqc is offline"), before);
    ol::ops().pub_async = fake;
}

// ---- uploads ----

TEST_F(OnlineLog, UploadsNeedTheTopicsAndAText)
{
    ASSERT_EQ(online_log_init(nullptr, ""), 0);
    EXPECT_EQ(online_log_upload_runstat("x"), -1);
    EXPECT_EQ(online_log_upload_realtime("x"), -1);
    EXPECT_EQ(__log_seq_upload_log("x"), -1);
    EXPECT_EQ(online_log_upload_runstat(""), -2);
    EXPECT_EQ(online_log_upload_runstat(nullptr), -2);
    EXPECT_EQ(__log_seq_upload_log(""), -2);
    ASSERT_EQ(online_log_active(), 0);
    ASSERT_EQ(online_log_active(), 0);
    EXPECT_EQ(cloud().registered.load(), 2);
    EXPECT_EQ(online_log_upload_runstat("stat"), 0);
    EXPECT_EQ(vexo_svc_online_log_upload_realtime("now"), 0);
    cloud().pub_result = -5890;
    EXPECT_EQ(vexo_svc_online_log_upload_runstat("lost"), -5890);
    cloud().pub_result = 0;
    // The recorder's lines go out on the log_seq topic, acknowledged (QoS 1).
    gw_nw_status_set_override(GW_NW_CLOUD);  // the recorder uploads at once
    EXPECT_EQ(vexo_svc_online_log_upload_custom_seq_log("custom line"), 0);
    settle();
    gw_nw_status_set_override(-1);
    ASSERT_TRUE(wait_until([] { return on_topic("log/log_seq/olog-gw-1").size() == 1; }));
    const auto seq = on_topic("log/log_seq/olog-gw-1");
    EXPECT_EQ(seq[0].qos, 1);
    EXPECT_NE(seq[0].text.find("custom line"), std::string::npos);
    const auto run = on_topic("log/runstat/olog-gw-1");
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0].text, "stat");
    EXPECT_EQ(run[0].qos, 0);
    const auto rt = on_topic("log/realtime/olog-gw-1");
    ASSERT_EQ(rt.size(), 1u);
    EXPECT_EQ(rt[0].text, "now");
}

// A log directory given without its final "/" still holds the recorder's
// files (the library's start-up passes the storage path so), however long
// its name.
TEST_F(OnlineLog, RecorderFilesLieInsideTheLogDirectory)
{
    const std::string logs = dir_.path() + "/logs-of-the-gateway-kept-in-a-directory-with-a-long-name";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(online_log_init(nullptr, logs.c_str()), 0);
    gw_nw_status_set_override(GW_NW_OFFLINE);  // stored, not uploaded
    EXPECT_EQ(vexo_svc_online_log_upload_custom_seq_log("kept line"), 0);
    settle();
    gw_nw_status_set_override(-1);
    EXPECT_EQ(access((logs + "/logseq0").c_str(), F_OK), 0);
    EXPECT_EQ(access((logs + "/log_seq_stat").c_str(), F_OK), 0);
    EXPECT_EQ(access((logs + "log_seq_stat").c_str(), F_OK), -1);
}

// ---- the property ----

TEST_F(OnlineLog, PropertySavedOnceAndRetried24TimesAfterAFailure)
{
    ASSERT_EQ(online_log_init("dev", ""), 0);
    advance(5000);  // no network: waits, counts nothing
    EXPECT_TRUE(cloud().saves_copy().empty());
    cloud().nw_status = 2;
    advance(1000);
    ASSERT_EQ(cloud().saves_copy(), std::vector<std::string>{R"({"value":"{\"embed_sys_env\":\"dev\"}"})"});
    u8 *stored = nullptr;
    u32 len = 0;
    ASSERT_EQ(wd_common_read("em_sys_env", &stored, &len), 0);
    EXPECT_EQ(len, 20u);
    EXPECT_STREQ(reinterpret_cast<const char *>(stored), "dev");
    wd_common_free_data(stored);

    // The same tag again: no cloud call.
    ol::release_for_test();
    cloud().saves.clear();
    ASSERT_EQ(online_log_init("dev", ""), 0);
    advance(3000);
    EXPECT_TRUE(cloud().saves_copy().empty());

    // Another tag, refused every time: the first try and 24 more.
    ol::release_for_test();
    cloud().save_result = -1;
    ASSERT_EQ(online_log_init("pre", ""), 0);
    for (int i = 0; i < 40; ++i) {
        advance(50000);
    }
    EXPECT_EQ(cloud().saves_copy().size(), 25u);
    // The count is process-wide: a later start tries once and stops.
    ol::release_for_test();
    ASSERT_EQ(online_log_init("pre", ""), 0);
    for (int i = 0; i < 3; ++i) {
        advance(50000);
    }
    EXPECT_EQ(cloud().saves_copy().size(), 26u);
}

// ---- secrets ----

TEST_F(OnlineLog, SecretsReachNoLineAndNoDatagramWithTheLanCopyOn)
{
    const std::string kKey = "MARKERkey7f3a";
    const std::string kLocal = "MARKERlocal81c";
    const std::string kToken = "MARKERtoken55";
    gw_actv_if_s ai;
    gw_cntl_copy_actv_if(&ai);
    snprintf(ai.key, sizeof(ai.key), "%s", kKey.c_str());
    snprintf(ai.lckey, sizeof(ai.lckey), "%s", kLocal.c_str());
    gw_cntl_set_actv_if(&ai);
    ASSERT_EQ(SetLogManageAttr(LOG_LEVEL_TRACE), 0);
    vexo_test::LogCapture log;
    Listener peer(39004);
    start();
    ASSERT_EQ(command(R"({"data":{"reqType":"lanLog","data":{"port":39004,"ts":)" + ts(60) + "}}}"), 0);
    ASSERT_EQ(command(R"({"data":{"reqType":"mqttRLog","data":{"ts":)" + ts(60) + "}}}"), 0);
    // Secrets inside commands, refused commands and failing uploads.
    EXPECT_EQ(command(R"({"data":{"reqType":"lanLog","token":")" + kToken +
                      R"(","data":{"port":39004,"ts":)" + ts(90) + R"(,"password":")" + kToken + "\"}}}"),
              0);
    EXPECT_EQ(command(R"({"data":{"reqType":")" + kToken + "\"}}"), 0);
    EXPECT_EQ(command(R"({"data":{"reqType":"localLog","data":{"level":")" + kToken + "\"}}}"), -9);
    cloud().pub_result = -2318;
    EXPECT_NE(vexo_svc_online_log_upload_runstat(kToken.c_str()), 0);
    EXPECT_NE(__log_seq_upload_log(kToken.c_str()), 0);
    (void)online_log_active();
    cloud().pub_result = 0;
    advance(200);
    PR_NOTICE("end of the secret paths");
    std::vector<std::string> datagrams;
    for (std::string d = peer.receive(500); !d.empty(); d = peer.receive(100)) {
        datagrams.push_back(d);
        if (d.find("end of the secret paths") != std::string::npos) {
            break;
        }
    }
    ASSERT_FALSE(datagrams.empty());
    EXPECT_NE(datagrams.back().find("end of the secret paths"), std::string::npos);
    for (const std::string &m : {kKey, kLocal, kToken}) {
        for (const std::string &line : log.lines()) {
            EXPECT_EQ(line.find(m), std::string::npos) << line;
        }
        for (const std::string &d : datagrams) {
            EXPECT_EQ(d.find(m), std::string::npos) << d;
        }
        for (const Published &p : on_topic("log/realtime/olog-gw-1")) {
            EXPECT_EQ(p.text.find(m), std::string::npos) << p.text;
        }
    }
}

}  // namespace
}  // namespace olog_test
