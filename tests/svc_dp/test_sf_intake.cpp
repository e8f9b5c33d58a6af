// The road of a command: JSON in, the host's typed records out, immediate
// answers from the cache, remembering for re-sends, special DPs.
#include <cjson/cJSON.h>
#include <string.h>

#include <functional>

#include "dp_fixture.h"
#include "fake_clock.h"
#include "group_scene.h"
#include "group_scene_serve.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "log_seq.h"
#include "log_seq_probe.h"
#include "sf_priv.h"

using namespace dp_test;

namespace
{

// A non-null text makes the check compare the string and skip value; otherwise value is compared
// as the full 32 bits, whichever of the numeric types the DP has.
struct Want {
    u8 dpid;
    u8 type;
    u32 value;  // bool, value, enum index or bitmap
    const char *text;
};

// When host_called is false the check stops at an empty command list, so cid and dps are not
// looked at and the rows leave them empty.
struct IntakeCase {
    const char *name;
    // Runs after the fixture was rebuilt and before the command is sent, so it can put a value
    // into the cache. The rows cast the DpTest pointer down to Intake to reach set_cache, which
    // holds because the running test object derives from Intake. A nullptr leaves the cache as
    // SetUp made it.
    std::function<void(DpTest *)> preset;
    std::string json;
    u8 src;
    bool host_called;
    // Rows addressed to the gateway expect the literal text "(null)" here, whether devId is its
    // id, empty, null or absent; sub-device rows expect the sub-device id.
    std::string cid;
    std::vector<Want> dps;
    std::string answer;  // "" when nothing is answered
};

// Adds a way to prepare the cached value of a DP, which decides whether a command is answered at
// once.
class Intake : public DpTest
{
   public:
    // Makes a DP look as if its value had already been published to the cloud. The entry is found
    // and changed under the device lock, so value and publish state change together for others
    // that take the lock. The rows pass nullptr as dev to mean the gateway.
    void set_cache(const char *dev, u8 id, u32 value)
    {
        gw_dev_lock();
        dp_cntl_s &d = dp(dev, id);
        // Only bool and value DPs take the given number; for another type this zero is all that is
        // written.
        d.prop.prop_value.value = 0;
        if (d.desc.prop_tp == PROP_BOOL) {
            d.prop.prop_bool.value = static_cast<i32>(value);
        } else if (d.desc.prop_tp == PROP_VALUE) {
            d.prop.prop_value.value = static_cast<i32>(value);
        }
        // An equal value alone does not bring an answer. The row "equal value needs a publish
        // state" leaves this step out, sends false and expects nothing published.
        d.pv_stat = PV_STAT_CLOUD;
        gw_dev_unlock();
    }
};

// Each row sends one command and checks both results independently: what the host received and
// what was published at once. Equal values are still delivered to the host, so an answer does not
// replace the call.
TEST_F(Intake, CommandsReachTheHostAndTheCacheAnswers)
{
    const IntakeCase cases[] = {
        {"gateway id in other letter case",
         nullptr,
         R"({"devId":"GW00000000000001","dps":{"1":true}})",
         1,
         true,
         "(null)",
         {{1, PROP_BOOL, 1, nullptr}},
         ""},
        {"empty devId",
         nullptr,
         R"({"devId":"","dps":{"2":42}})",
         1,
         true,
         "(null)",
         {{2, PROP_VALUE, 42, nullptr}},
         ""},
        {"null devId, fraction cut",
         nullptr,
         R"({"devId":null,"dps":{"2":42.9}})",
         1,
         true,
         "(null)",
         {{2, PROP_VALUE, 42, nullptr}},
         ""},
        {"sub-device by cid, every type",
         nullptr,
         R"({"cid":"sub0000000000001","dps":{"3":"hi","4":"high","5":4294967295}})",
         1,
         true,
         kSubId,
         {{3, PROP_STR, 0, "hi"}, {4, PROP_ENUM, 2, nullptr}, {5, PROP_BITMAP, 4294967295u, nullptr}},
         ""},
        {"unknown id and bad enum name leave the command",
         nullptr,
         R"({"dps":{"99":true,"4":"nope","1":false}})",
         1,
         true,
         "(null)",
         {{1, PROP_BOOL, 0, nullptr}},
         ""},
        {"a string DP given a number is dropped",
         nullptr,
         R"({"dps":{"3":5,"1":true}})",
         1,
         true,
         "(null)",
         {{1, PROP_BOOL, 1, nullptr}},
         ""},
        {"a bool DP given a number or a text is dropped, not made false",
         nullptr,
         R"({"dps":{"1":1,"7":"yes","2":5}})",
         1,
         true,
         "(null)",
         {{2, PROP_VALUE, 5, nullptr}},
         ""},
        {"a value DP given a text is dropped, not made 0",
         nullptr,
         R"({"dps":{"2":"abc","5":true,"1":true}})",
         1,
         true,
         "(null)",
         {{1, PROP_BOOL, 1, nullptr}},
         ""},
        {"only values of another kind: host not called",
         nullptr,
         R"({"dps":{"2":"abc"}})",
         1,
         false,
         "",
         {},
         ""},
        {"a number outside the schema range is dropped, the other DP delivered",
         nullptr,
         R"({"dps":{"2":500,"1":true}})",
         1,
         true,
         "(null)",
         {{1, PROP_BOOL, 1, nullptr}},
         ""},
        {"every DP equal: answered, host still called",
         [](DpTest *t) { static_cast<Intake *>(t)->set_cache(nullptr, 1, 1); },
         R"({"dps":{"1":true}})",
         1,
         true,
         "(null)",
         {{1, PROP_BOOL, 1, nullptr}},
         R"({"dps":{"1":true},"type":"query"})"},
        {"one equal, one not: no answer",
         [](DpTest *t) { static_cast<Intake *>(t)->set_cache(nullptr, 1, 1); },
         R"({"dps":{"1":true,"2":5}})",
         1,
         true,
         "(null)",
         {{1, PROP_BOOL, 1, nullptr}, {2, PROP_VALUE, 5, nullptr}},
         ""},
        {"null DP answered, the other delivered",
         [](DpTest *t) { static_cast<Intake *>(t)->set_cache(nullptr, 2, 7); },
         R"({"dps":{"2":null,"1":true}})",
         1,
         true,
         "(null)",
         {{1, PROP_BOOL, 1, nullptr}},
         R"({"dps":{"2":7},"type":"query"})"},
        {"only nulls: nothing answered, host not called",
         [](DpTest *t) { static_cast<Intake *>(t)->set_cache(nullptr, 2, 7); },
         R"({"dps":{"2":null}})",
         1,
         false,
         "",
         {},
         ""},
        {"equal but a local scene: no answer",
         [](DpTest *t) { static_cast<Intake *>(t)->set_cache(nullptr, 1, 1); },
         R"({"dps":{"1":true}})",
         3,
         true,
         "(null)",
         {{1, PROP_BOOL, 1, nullptr}},
         ""},
        {"equal but a LAN linkage: no answer",
         [](DpTest *t) { static_cast<Intake *>(t)->set_cache(nullptr, 1, 1); },
         R"({"dps":{"1":true}})",
         6,
         true,
         "(null)",
         {{1, PROP_BOOL, 1, nullptr}},
         ""},
        {"equal value needs a publish state",
         nullptr,
         R"({"dps":{"1":false}})",
         1,
         true,
         "(null)",
         {{1, PROP_BOOL, 0, nullptr}},
         ""},
        {"sub-device answer carries cid",
         [](DpTest *t) { static_cast<Intake *>(t)->set_cache(kSubId, 1, 1); },
         R"({"cid":"sub0000000000001","dps":{"1":true}})",
         1,
         true,
         kSubId,
         {{1, PROP_BOOL, 1, nullptr}},
         R"({"dps":{"1":true},"cid":"sub0000000000001","type":"query"})"},
        {"huge number neither wraps into an equal value nor reaches the host",
         [](DpTest *t) { static_cast<Intake *>(t)->set_cache(nullptr, 2, 0); },
         R"({"dps":{"2":4294967296}})",
         1,
         false,
         "",
         {},
         ""},
    };
    for (const IntakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest has already called SetUp before the body, so each row first tears that down
        // and builds a new fixture. Without this, cached values and recorded commands of one row
        // would leak into the next and the counts of 0 or 1 below would not hold. The last SetUp
        // is matched by GoogleTest's own TearDown.
        TearDown();
        SetUp();
        if (c.preset) {
            c.preset(this);
        }
        command(c.json, c.src);
        std::lock_guard<std::mutex> l(seen().mu);
        // Must be an ASSERT, as cmds[0] is read next and would be out of bounds on an empty list.
        ASSERT_EQ(seen().cmds.size(), c.host_called ? 1u : 0u);
        if (c.host_called) {
            const HostCmd &h = seen().cmds[0];
            EXPECT_EQ(h.src, c.src);
            EXPECT_EQ(h.cid, c.cid);
            // The records are compared by position, so a row lists its DPs in the order of the
            // command; for "3", "4", "5" the host gets them in that order too.
            ASSERT_EQ(h.dps.size(), c.dps.size());
            for (size_t i = 0; i < c.dps.size(); ++i) {
                EXPECT_EQ(h.dps[i].dpid, c.dps[i].dpid);
                EXPECT_EQ(h.dps[i].type, c.dps[i].type);
                EXPECT_NE(h.dps[i].time_stamp, 0u);
                if (c.dps[i].text != nullptr) {
                    // texts runs parallel to dps: entry i holds the string of record i.
                    EXPECT_EQ(h.texts[i], c.dps[i].text);
                } else {
                    // Bool, value and enum records are read through dp_bitmap as well, so the
                    // whole 32-bit field must match. The enum name "high" has to arrive as 2, and
                    // 42.9 as 42.
                    EXPECT_EQ(h.dps[i].value.dp_bitmap, c.dps[i].value);
                }
            }
        }
        if (c.answer.empty()) {
            EXPECT_EQ(seen().pubs.size(), 0u);
        } else {
            ASSERT_EQ(seen().pubs.size(), 1u);
            // The answer is compared as text, so key order and spacing count: dps comes first,
            // then cid for a sub-device, then type.
            EXPECT_EQ(seen().pubs[0].text, c.answer);
        }
    }
}

// A raw DP travels as Base64 text. "AQID" holds the 6-bit groups 0, 16, 8 and 3, which join to the
// bytes 1, 2 and 3.
TEST_F(Intake, RawValueReachesTheRawCallbackDecoded)
{
    command(R"({"dps":{"6":"AQID","1":true}})");
    std::lock_guard<std::mutex> l(seen().mu);
    ASSERT_EQ(seen().raws.size(), 1u);
    EXPECT_EQ(seen().raws[0].dpid, 6);
    EXPECT_EQ(seen().raws[0].data, (std::vector<u8>{1, 2, 3}));
    ASSERT_EQ(seen().cmds.size(), 1u);
    // DP 6 went to the raw callback alone; the typed command holds just DP 1 of the same message.
    EXPECT_EQ(seen().cmds[0].dps.size(), 1u);
}

// Being remembered shows as is_set, with the value kept in cmd_prop. DP 7 is read-only and ctype 1
// is a kind that is not tracked, so neither leaves a mark, though both commands reach the host.
TEST_F(Intake, OnlyPlainCommandsOfReadWriteDpsAreRemembered)
{
    command(R"({"dps":{"7":true}})");
    command(R"({"ctype":1,"dps":{"2":9}})");
    command(R"({"ctype":9,"dps":{"3":"abc"}})");
    EXPECT_EQ(dp(nullptr, 7).is_set, 0);
    EXPECT_EQ(dp(nullptr, 2).is_set, 0);
    // The ctype 9 of this command is handled as a normal command, as the recorded tp below shows,
    // so its text is kept.
    EXPECT_EQ(dp(nullptr, 3).is_set, 1);
    EXPECT_STREQ(dp(nullptr, 3).cmd_prop.prop_str.value, "abc");
    std::lock_guard<std::mutex> l(seen().mu);
    ASSERT_EQ(seen().cmds.size(), 3u);
    EXPECT_EQ(seen().cmds[2].tp, DP_CMD_TP_NORMAL);
}

// A re-send passes only while it carries the value last remembered for the DP. After 10 and then
// 20, the re-send of 10 is out of date and dropped, while the re-send of 20 goes through, so the
// host sees 10, 20, 20.
TEST_F(Intake, ResendOfAReplacedValueIsDropped)
{
    command(R"({"cid":"sub0000000000001","dps":{"2":10}})");
    command(R"({"cid":"sub0000000000001","dps":{"2":20}})");
    command(R"({"cid":"sub0000000000001","dps":{"2":10}})", DP_CMD_RELIABLE_TRANSFER);
    command(R"({"cid":"sub0000000000001","dps":{"2":20}})", DP_CMD_RELIABLE_TRANSFER);
    std::lock_guard<std::mutex> l(seen().mu);
    ASSERT_EQ(seen().cmds.size(), 3u);
    EXPECT_EQ(seen().cmds[2].src, DP_CMD_RELIABLE_TRANSFER);
    EXPECT_EQ(seen().cmds[2].dps[0].value.dp_value, 20);
}

TEST_F(Intake, GroupCommandIsEchoedAndQueuedNotAnswered)
{
    // Static, so the directory handed to group_scene_serve_init lasts until the process ends and
    // not just until this body returns.
    static vexo_test::TempDir store_dir;
    ASSERT_EQ(group_scene_serve_init(store_dir.path().c_str(), 0), 0);
    // Makes the sub-device a member of group 12, the group that mbid "12" of the command names. It
    // is the device that must be queried later.
    ASSERT_EQ(group_add_store_handle(12, kSubId), 0);
    // With this value cached and published, an ordinary command for DP 1 would be answered. The
    // single publish checked below therefore shows that a group command takes another path.
    set_cache(nullptr, 1, 1);
    const std::string json = R"({"ctype":2,"mbid":"12","dps":{"1":true}})";
    command(json);
    EXPECT_EQ(dp(nullptr, 1).is_set, 0);
    {
        // The inner scope gives the mutex back before the wait below, whose condition locks it
        // again; std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> l(seen().mu);
        ASSERT_EQ(seen().pubs.size(), 1u);  // the echo, no answer
        EXPECT_EQ(seen().pubs[0].text, json);
        ASSERT_EQ(seen().cmds.size(), 1u);
        EXPECT_EQ(seen().cmds[0].mbid, "12");
    }
    // Queued for group 12 and DP 1: 15 s later the members' DP 1 is queried.
    vexo_test::fake_clock_advance(15000);
    // The query is recorded while this thread waits, so the condition takes the lock anew on each
    // look and leaves it free in between.
    ASSERT_TRUE(vexo_test::wait_until([] {
        std::lock_guard<std::mutex> l(seen().mu);
        return !seen().queries.empty();
    }));
    // Takes the member out of the stored group again, so the membership does not stay behind for
    // later tests.
    EXPECT_EQ(group_scene_del_store_by_dev(kSubId), 0);
    std::lock_guard<std::mutex> l(seen().mu);
    // The command was addressed to the gateway, yet the query goes to the member of the group,
    // with the commanded DP.
    EXPECT_EQ(seen().queries, (std::vector<std::pair<std::string, std::vector<u8>>>{{kSubId, {1}}}));
}

// Holds the calls in the order they happened, as pairs of DP id and handler mark: 0 for
// special_pass, 1 for special_take. It outlives a single test, so each test clears it first.
std::vector<std::pair<u16, int>> special_calls;
// Returning 0 leaves the DP open, so the handler registered next is asked as well.
i32 special_pass(u16 id, cJSON *)
{
    special_calls.push_back({id, 0});
    return 0;
}
i32 special_take(u16 id, cJSON *)
{
    special_calls.push_back({id, 1});
    return OPRT_SF_DP_TAKEN;
}

// Handlers are asked in the order of registration, so special_pass must come first: its 0 lets DP
// 201 go on to special_take. The handlers stay registered across tests, hence the reset at both
// ends.
TEST_F(Intake, SpecialDpsGoToTheHandlersInOrder)
{
    sf_test_reset_special_dp();
    special_calls.clear();
    ASSERT_EQ(sf_special_dp_register_cb(special_pass), 0);
    ASSERT_EQ(sf_special_dp_register_cb(special_take), 0);
    command(R"({"dps":{"201":1,"199":true,"1":true}})");
    // Each handler sees DP 201 once; DP 199 is an ordinary (unknown) id.
    EXPECT_EQ(special_calls, (std::vector<std::pair<u16, int>>{{201, 0}, {201, 1}}));
    {
        std::lock_guard<std::mutex> l(seen().mu);
        ASSERT_EQ(seen().cmds.size(), 1u);
        ASSERT_EQ(seen().cmds[0].dps.size(), 1u);
        EXPECT_EQ(seen().cmds[0].dps[0].dpid, 1);
    }
    // Two handlers are registered already, so these three fill the table to five and the next
    // registration must fail with -2. The same function may be registered more than once.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sf_special_dp_register_cb(special_pass), 0);
    }
    EXPECT_EQ(sf_special_dp_register_cb(special_pass), -2);
    sf_test_reset_special_dp();
}

// An id has to be checked before it is narrowed to 16 bits. DP 201 and DP 2 are the valid ones
// among them and show that the rest of the command is still handled.
TEST_F(Intake, IdsBeyondSixteenBitsNeverReachTheSpecialHandlers)
{
    sf_test_reset_special_dp();
    special_calls.clear();
    ASSERT_EQ(sf_special_dp_register_cb(special_take), 0);
    // 65736 and 65537 would be 200 and 1 in 16 bits, -1 would be 65535.
    command(R"({"dps":{"65736":1,"65537":true,"-1":1,"99999999999999999999":1,"201":1,"2":9}})");
    EXPECT_EQ(special_calls, (std::vector<std::pair<u16, int>>{{201, 1}}));
    {
        std::lock_guard<std::mutex> l(seen().mu);
        ASSERT_EQ(seen().cmds.size(), 1u);
        // DP 1 is a valid bool, so a 65537 cut to 16 bits would turn up here as a second record.
        ASSERT_EQ(seen().cmds[0].dps.size(), 1u);
        EXPECT_EQ(seen().cmds[0].dps[0].dpid, 2);
    }
    sf_test_reset_special_dp();
}

// DP 99 is unknown and DP 2 is null, so both are taken out of the command after DP 230 was
// offered. Going through the remaining DPs again must not offer 230 a second time.
TEST_F(Intake, SpecialHandlerIsNotCalledAgainWhenALaterDpLeaves)
{
    sf_test_reset_special_dp();
    special_calls.clear();
    ASSERT_EQ(sf_special_dp_register_cb(special_pass), 0);
    command(R"({"dps":{"230":1,"99":true,"2":null,"1":true}})");
    EXPECT_EQ(special_calls.size(), 1u);
    sf_test_reset_special_dp();
}

// The task id comes from "id" for a timer command and from "timerId" for the cloud command. The
// second names a device that does not exist, so its result is -1.
TEST_F(Intake, TimerTasksAreLoggedWithTheResult)
{
    vexo_test::LogSeqProbe seq(true);
    command(R"({"id":"t7","time":"1","dps":{"1":true}})", DP_CMD_TIMER);
    command(R"({"timerId":"x9","devId":"nobody","dps":{"1":true}})", DP_CMD_MQ);
    ASSERT_TRUE(seq.wait_uploads(2));
    // Each result closes the sequence: "name | 1.0.0 | time | erc:0 | [0:text]".
    std::vector<std::string> timer_logs;
    for (const std::string &line : seq.uploads()) {
        const size_t open = line.find("[0:");
        ASSERT_NE(open, std::string::npos) << line;
        // Joins the sequence name, up to the first space, with the text between "[0:" and the
        // closing bracket. The length leaves out 4 characters, 3 for "[0:" and 1 for "]", so
        // "[0:t7-0]" gives "t7-0".
        timer_logs.push_back(line.substr(0, line.find(' ')) + ":" + line.substr(open + 3, line.size() - open - 4));
    }
    // The text is the id, a dash and the result, so "x9--1" reads as x9 with -1.
    EXPECT_EQ(timer_logs, (std::vector<std::string>{"svc_timer_task:t7-0", "svc_timer_task:x9--1"}));
}

TEST_F(Intake, CloudMessagesComeThroughTheProtocolHandlers)
{
    {
        std::lock_guard<std::mutex> l(seen().mu);
        // Drops what was recorded earlier, so the list checked at the end holds only the protocols
        // registered by the next call.
        seen().handlers.clear();
    }
    ASSERT_EQ(sf_register_mqc_cb(), 0);
    cJSON *msg = cJSON_Parse(R"({"protocol":5,"t":1,"data":{"devId":"sub0000000000001","dps":{"1":true}}})");
    EXPECT_EQ(__mqc_proto_cb_CMD_5(msg), 0);
    cJSON_Delete(msg);
    msg = cJSON_Parse(R"({"protocol":5,"t":1,"data":{"devId":"x"}})");
    // A command without dps is refused with -1 and must not reach the host, which is why a single
    // command is expected below.
    EXPECT_EQ(__mqc_proto_cb_CMD_5(msg), -1);
    cJSON_Delete(msg);
    msg = cJSON_Parse(R"({"protocol":31,"data":{"dpId":[1,2]}})");
    EXPECT_EQ(__mqc_proto_cb_QUERY_31(msg), 0);
    cJSON_Delete(msg);
    msg = cJSON_Parse(R"({"protocol":31,"data":{"cid":["a","b"],"dpId":[3]}})");
    EXPECT_EQ(__mqc_proto_cb_QUERY_31(msg), 0);
    cJSON_Delete(msg);
    // Commands and queries are handled after the protocol handlers return, so the records are
    // complete only after this.
    flush();
    std::lock_guard<std::mutex> l(seen().mu);
    EXPECT_EQ(seen().handlers, (std::vector<i32>{5, 31}));
    ASSERT_EQ(seen().cmds.size(), 1u);
    EXPECT_EQ(seen().cmds[0].cid, kSubId);
    using Q = std::pair<std::string, std::vector<u8>>;
    // Without a cid the query is for the gateway itself; with a list of cids each one gets its own
    // query with the same DP ids.
    EXPECT_EQ(seen().queries, (std::vector<Q>{{kGwId, {1, 2}}, {"a", {3}}, {"b", {3}}}));
}

// Cloud commands (protocol 5) are held to the schema the reports are held
// to: a value beyond it is logged and dropped like one of the wrong kind,
// and the other DPs of the same command still reach the host.
struct SchemaRow {
    // Becomes part of the test name through the lambda of the instantiation, so it must be unique
    // and made of letters, digits or underscores.
    const char *name;
    u8 dpid;
    // Pasted into the message as it stands, so a text has to bring its own quotes.
    const char *value;  // the JSON of the value
    bool delivered;
    u32 want;  // bool, value, enum index or bitmap, when delivered
};

class CloudCommandSchema : public DpTest, public ::testing::WithParamInterface<SchemaRow>
{
};

// DP 1 with true goes along in every message and must arrive whatever happens to the DP of the
// row. That separates a dropped value from a dropped command.
TEST_P(CloudCommandSchema, OutOfSchemaValuesAreDroppedAndTheOthersDelivered)
{
    const SchemaRow &r = GetParam();
    {
        std::lock_guard<std::mutex> l(seen().mu);
        seen().cmds.clear();
    }
    // For the row ValueInRange the dps part becomes {"1":true,"2":42}.
    const std::string msg = std::string(R"({"protocol":5,"t":1,"data":{"devId":")") + kSubId + R"(","dps":{"1":true,")" +
                            std::to_string(r.dpid) + R"(":)" + r.value + "}}}";
    cJSON *tree = cJSON_Parse(msg.c_str());
    ASSERT_NE(tree, nullptr) << msg;
    // A value outside the schema is no error of the message: the handler returns 0 for those rows
    // too.
    EXPECT_EQ(__mqc_proto_cb_CMD_5(tree), 0);
    cJSON_Delete(tree);
    flush();
    std::lock_guard<std::mutex> l(seen().mu);
    ASSERT_EQ(seen().cmds.size(), 1u);
    const HostCmd &h = seen().cmds[0];
    EXPECT_EQ(h.cid, kSubId);
    ASSERT_EQ(h.dps.size(), r.delivered ? 2u : 1u);
    EXPECT_EQ(h.dps[0].dpid, 1);
    EXPECT_EQ(h.dps[0].value.dp_bool, 1);
    if (r.delivered) {
        EXPECT_EQ(h.dps[1].dpid, r.dpid);
        if (r.dpid == 3) {
            // Cuts the quotes off the JSON text: it starts at 1 and is 2 shorter. This is enough
            // because the texts of the rows contain no escapes.
            EXPECT_EQ(h.texts[1], std::string(r.value).substr(1, strlen(r.value) - 2));
        } else {
            EXPECT_EQ(h.dps[1].value.dp_bitmap, r.want);
        }
    }
}

// The longest text DP 3 accepts is 32 characters, so these two lie on either side of the limit.
const std::string k32(32, 'a');
const std::string k33(33, 'a');
// SchemaRow keeps just the c_str() pointer, so these strings need namespace scope to outlive the
// rows.
const std::string kText32 = "\"" + k32 + "\"";
const std::string kText33 = "\"" + k33 + "\"";

// The rows sit on the edges: DP 2 takes 0 to 100, DP 5 the full unsigned 32 bits. 4294967296 is
// 2^32 and would turn into a valid 0 if cut to 32 bits, so the range has to be checked before the
// value is narrowed.
INSTANTIATE_TEST_SUITE_P(
    Rows, CloudCommandSchema,
    ::testing::Values(SchemaRow{"ValueInRange", 2, "42", true, 42}, SchemaRow{"ValueAtMin", 2, "0", true, 0},
                      SchemaRow{"ValueAtMax", 2, "100", true, 100}, SchemaRow{"ValueOverMax", 2, "101", false, 0},
                      SchemaRow{"ValueBelowMin", 2, "-1", false, 0},
                      SchemaRow{"ValueLargestInt", 2, "2147483647", false, 0},
                      SchemaRow{"ValueBeyondInt", 2, "4294967296", false, 0},
                      SchemaRow{"EnumName", 4, R"("high")", true, 2}, SchemaRow{"EnumUnknownName", 4, R"("max")", false, 0},
                      SchemaRow{"EnumIndexPastRange", 4, "3", false, 0},
                      SchemaRow{"StringAtMaxLen", 3, kText32.c_str(), true, 0},
                      SchemaRow{"StringOverMaxLen", 3, kText33.c_str(), false, 0},
                      SchemaRow{"BitmapInRange", 5, "4294967295", true, 4294967295u},
                      SchemaRow{"BitmapNegative", 5, "-1", false, 0},
                      SchemaRow{"BitmapBeyond32Bits", 5, "4294967296", false, 0}),
    [](const ::testing::TestParamInfo<SchemaRow> &i) { return std::string(i.param.name); });

}  // namespace
