/*
 * Runs the DP engine against a fake message layer. The publishing entries of the fake table end in
 * record(), which answers as the global settings say, while the host callbacks copy what they are
 * given into the same Seen record under its mutex. A global environment starts the engine once per
 * process, and each test binds its devices in SetUp and unbinds them in TearDown. Commands are
 * handled asynchronously, so command() and TearDown go through flush(), which posts a fence
 * message and waits for its handler before results are looked at.
 */
#include "dp_fixture.h"
#include "group_scene_serve.h"

#include <cjson/cJSON.h>
#include <string.h>

#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "runtime_env.h"
#include "sf_priv.h"
#include "uni_module.h"
#include "wait_until.h"

namespace dp_test
{

const char *const kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                            R"({"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}},)"
                            R"({"id":3,"mode":"rw","property":{"type":"string","maxlen":32}},)"
                            R"({"id":4,"mode":"rw","property":{"type":"enum","range":["low","mid","high"]}},)"
                            R"({"id":5,"mode":"rw","property":{"type":"bitmap","maxlen":32}},)"
                            R"({"id":6,"mode":"rw","type":"raw"},)"
                            R"({"id":7,"mode":"ro","property":{"type":"bool"}},)"
                            R"({"id":8,"mode":"wr","property":{"type":"bool"}}])";

// Atomic because tests change them while other threads read them. DpTest::SetUp sets the same
// values again before each test, so a new default has to go in both places.
std::atomic<Ack> g_ack{Ack::Ok};
std::atomic<i32> g_conn{1};
std::atomic<u8> g_nw{2};
std::atomic<bool> g_keep_reports{false};
std::atomic<i32> g_room{-1};

namespace
{
std::mutex kept_mu;
std::vector<rfc_data_s *> kept;
}  // namespace

std::vector<rfc_data_s *> kept_reports()
{
    std::lock_guard<std::mutex> l(kept_mu);
    return kept;
}

// Gives back the one reference record() took for each kept report. Clearing the list keeps a
// second call from putting the same reference twice.
void release_kept()
{
    std::lock_guard<std::mutex> l(kept_mu);
    for (rfc_data_s *r : kept) {
        put_rfc_data(r);
    }
    kept.clear();
}

Seen &seen()
{
    static Seen s;
    return s;
}

std::string text_arg(const char *s)
{
    return s != nullptr ? s : "(null)";
}

namespace
{

i32 conn_stat()
{
    return g_conn.load();
}

u8 nw_status()
{
    return g_nw.load();
}

i32 send_room()
{
    return g_room.load();
}

// Only the protocol number is recorded and the handler is dropped: tests feed commands in through
// sf_send_gw_dev_cmd instead.
i32 reg(i32 protocol, i32 (*)(cJSON *))
{
    std::lock_guard<std::mutex> l(seen().mu);
    seen().handlers.push_back(protocol);
    return 0;
}

// The order of the checks decides what a test sees. Without a connection nothing is kept or
// recorded; a refused report can be kept but never reaches pubs. Ack::Fail still returns 0 and
// reports its failure through the callback.
i32 record(i32 protocol, rfc_data_s *report, const char *json, mqtt_pub_result_cb cb, void *context)
{
    if (g_conn.load() != 1) {
        return OPRT_MQC_NOT_CONNECTED;
    }
    if (report != nullptr && g_keep_reports.load()) {
        get_rfc_data(report);
        std::lock_guard<std::mutex> l(kept_mu);
        kept.push_back(report);
    }
    const Ack ack = g_ack.load();
    if (ack == Ack::Refuse) {
        return -1;
    }
    // The text is copied into the record, so it stays readable after the engine has let go of the
    // report.
    Publish p{protocol, 0, json != nullptr ? json : "", cb, context};
    if (report != nullptr) {
        const auto *body = static_cast<const sf_rfc_msg_data_s *>(report->data);
        p.serial = body->serial_no;
        p.text = body->data;
    }
    if (ack != Ack::Hold) {
        // The result goes first, so that a test that sees the publish also
        // sees the states its result set.
        if (cb != nullptr) {
            cb(ack == Ack::Ok ? 0 : -2318, context);
        }
        // A null callback marks the publish as finished, so complete() cannot run it a second
        // time.
        p.cb = nullptr;
    }
    // Locked only after the callback has run: the mutex is not recursive, and a callback that
    // publishes again comes back into record().
    std::lock_guard<std::mutex> l(seen().mu);
    seen().pubs.push_back(p);
    return 0;
}

i32 dp_report(rfc_data_s *report, i32, mqtt_pub_result_cb cb, void *context)
{
    return record(4, report, nullptr, cb, context);
}

// Has no result callback, so even under Ack::Hold there is nothing for complete() to run.
i32 query(rfc_data_s *report)
{
    return record(4, report, nullptr, nullptr, nullptr);
}

i32 rept_seq(i32 protocol, const char *json, u8, i32, mqtt_pub_result_cb cb, void *context)
{
    return record(protocol, nullptr, json, cb, context);
}

void on_obj(const obj_dp_cmd_s *cmd)
{
    HostCmd h{cmd->cmd_src, cmd->cmd_tp, text_arg(cmd->cid), text_arg(cmd->mbid), {}, {}};
    for (u32 i = 0; i < cmd->dps_cnt; ++i) {
        // texts grows in step with dps, so texts[i] belongs to dps[i]. Strings are copied here,
        // during the call, rather than read later through the copied entry.
        h.dps.push_back(cmd->dps[i]);
        h.texts.push_back(cmd->dps[i].type == PROP_STR ? cmd->dps[i].value.dp_str : "");
    }
    std::lock_guard<std::mutex> l(seen().mu);
    seen().cmds.push_back(h);
}

void on_raw(const raw_dp_cmd_s *cmd)
{
    std::lock_guard<std::mutex> l(seen().mu);
    seen().raws.push_back({cmd->cmd_src, cmd->dpid, text_arg(cmd->cid), {cmd->data, cmd->data + cmd->len}});
}

void on_query(const dp_query_s *q)
{
    std::lock_guard<std::mutex> l(seen().mu);
    seen().queries.push_back({text_arg(q->cid), {q->dpid, q->dpid + q->cnt}});
}

std::atomic<int> fences{0};
// Placeholder until cmmod_reg_msgcb fills in the id that flush() posts.
msg_id fence_msg = 0xFFFF;
void on_fence(msg_entry_s *msg)
{
    fences.fetch_add(1);
    (void)msg;
}

class DpEnv : public vexo_test::RuntimeEnv
{
   public:
    DpEnv() : RuntimeEnv(true) {}
    void SetUp() override
    {
        RuntimeEnv::SetUp();
        // Set before smart_frame_init, so that whatever the start calls through the table already
        // lands in the fakes.
        sf_set_mqc_ops(&fake_ops());
        ASSERT_EQ(smart_frame_init(), 0);
        ASSERT_EQ(cmmod_reg_msgcb(on_fence, &fence_msg), 0);
    }
};

// Registered during static initialisation, before main runs the tests; GoogleTest takes ownership
// of the object and deletes it.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new DpEnv);

}  // namespace

void bind_device(const std::string &id, const char *schema, u8 tp)
{
    dev_desc_if_s d{};
    // The descriptor is zeroed and one byte is left over, so a longer id is cut but still
    // terminated.
    strncpy(d.id, id.c_str(), sizeof(d.id) - 1);
    strncpy(d.s_id, id.c_str(), sizeof(d.s_id) - 1);
    d.bind = 1;
    d.tp = tp;
    ASSERT_EQ(__gw_lc_bind_device(&d, schema, 1), 0);
}

const sf_mqc_ops_s &fake_ops()
{
    // Filled by position, so the order must follow the struct's members. conn_stat and send_room
    // have the same signature, and swapping them would still compile.
    static const sf_mqc_ops_s ops = {conn_stat, reg, dp_report, query, rept_seq, nw_status, send_room};
    return ops;
}

// Takes the callback out and clears it under the lock, then runs it unlocked because it may
// publish again. An index past the end throws from at().
void complete(size_t i, i32 result)
{
    mqtt_pub_result_cb cb;
    void *ctx;
    {
        std::lock_guard<std::mutex> l(seen().mu);
        cb = seen().pubs.at(i).cb;
        ctx = seen().pubs.at(i).context;
        seen().pubs.at(i).cb = nullptr;
    }
    ASSERT_NE(cb, nullptr);
    cb(result, ctx);
}

size_t pub_count()
{
    std::lock_guard<std::mutex> l(seen().mu);
    return seen().pubs.size();
}

Publish pub(size_t i)
{
    std::lock_guard<std::mutex> l(seen().mu);
    return seen().pubs.at(i);
}

void DpTest::SetUp()
{
    g_ack = Ack::Ok;
    g_conn = 1;
    g_nw = 2;
    g_keep_reports = false;
    g_room = -1;
    gw_desc_if_s gw{};
    strncpy(gw.id, kGwId, sizeof(gw.id) - 1);
    gw_cntl_set_desc_if(&gw);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    iot_cbs_intf_s cbs{};
    cbs.dev_obj_cmd_cb = on_obj;
    cbs.dev_raw_cmd_cb = on_raw;
    cbs.dev_query_cb = on_query;
    gw_register_cbs(&cbs);
    bind_device(kGwId, kSchema, 0);
    bind_device(kSubId);
}

void DpTest::TearDown()
{
    // Lets messages already queued finish while their devices still exist.
    flush();
    gw_dev_lock();
    // Takes the head afresh each round, since unbinding removes the entry just used; the loop ends
    // when the list is empty.
    while (get_gw_cntl()->dev_list != nullptr) {
        __gw_lc_unbind_device_unlock(get_gw_cntl()->dev_list->dev_if.id);
    }
    gw_dev_unlock();
    *get_all_dp_flow_ctrl_rule() = dp_rept_flow_ctrl_s{};
    // A window a test left closed must not reopen in the next one, nor a
    // resync its failures armed run there.
    cmmod_stop_tm_msg(sf_cntl_ref().tm_flow_reopen);
    cmmod_stop_tm_msg(sf_cntl_ref().tm_dp_sync);
    sf_flow_reopened();
    // A member store a test started keeps its re-query worker otherwise.
    group_scene_serve_stop();
    // handlers is left as it is, because the engine is not started again for the next test.
    std::lock_guard<std::mutex> l(seen().mu);
    seen().pubs.clear();
    seen().cmds.clear();
    seen().raws.clear();
    seen().queries.clear();
}

void DpTest::flush()
{
    // Read before posting: the handler may run before the post returns, and a later reading would
    // wait for a fence that never comes. With 4 read here, the wait ends at 5.
    const int before = fences.load();
    ASSERT_EQ(cmmod_post_msg(fence_msg, nullptr, 0), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return fences.load() > before; }));
}

void DpTest::command(const std::string &json, u8 src)
{
    cJSON *tree = cJSON_Parse(json.c_str());
    ASSERT_NE(tree, nullptr) << json;
    const sf_gw_dev_cmd_s cmd{src, tree};
    ASSERT_EQ(sf_send_gw_dev_cmd(&cmd), 0);
    flush();
}

// The device must be bound and its schema must hold this DP. The reference lasts only as long as
// the binding.
dp_cntl_s &DpTest::dp(const char *dev, u8 id)
{
    dp_cntl_s *p = get_dev_dp_cntl(dev, id);
    EXPECT_NE(p, nullptr);
    return *p;
}

u8 DpTest::state(const char *dev, u8 id)
{
    gw_dev_lock();
    const u8 s = dp(dev, id).pv_stat;
    gw_dev_unlock();
    return s;
}

}  // namespace dp_test
