// The device registry: DP tables from schemas (every error code in one
// table), binding and replacing, references that outlive an unbind, the
// traversal, the sub-device count limits and the DP accessors.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "concurrency_helpers.h"
#include "gw_cntl_priv.h"
#include "gw_dev_priv.h"
#include "gw_test_env.h"
#include "live_blocks.h"
#include "mem_pool.h"

namespace
{

dev_desc_if_s desc(const std::string &id, const char *sid = "sch", i32 bind = 1)
{
    // Zeroing the struct and copying at most size - 1 bytes keeps both strings terminated, however
    // long the arguments are.
    dev_desc_if_s d{};
    strncpy(d.id, id.c_str(), sizeof(d.id) - 1);
    strncpy(d.s_id, sid, sizeof(d.s_id) - 1);
    d.bind = bind;
    return d;
}

// Builds a schema of n bool DPs with ids 1 to n. The matrix uses it on both sides of the limit:
// 254 objects are accepted, 255 are refused.
std::string objects(int n)
{
    std::string s = "[";
    for (int i = 1; i <= n; ++i) {
        s += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
             R"(,"mode":"rw","property":{"type":"bool"}})";
    }
    return s + "]";
}

// Builds one enum DP with numbered names. For 100 names the quoted text alone is 10 x 20 + 90 x 21
// = 2090 characters, well past 1023.
std::string long_enum_schema(int names)
{
    std::string s = R"([{"id":1,"mode":"rw","property":{"type":"enum","range":[)";
    for (int i = 0; i < names; ++i) {
        s += (i > 0 ? "," : "") + std::string("\"enum_name_number_") + std::to_string(i) + "\"";
    }
    return s + "]}}]";
}

// Gives each test an empty store, and afterwards empties the registry and puts back the limit, the
// gateway description and the state, so that no test sees what another one left.
class Registry : public ::testing::Test
{
   protected:
    void SetUp() override { gw_test::clear_store(); }
    void TearDown() override
    {
        gw_dev_lock();
        // Takes the head of the list until none is left. The unbind variant that expects the lock
        // to be held is needed here, because the loop keeps the lock between reading the head and
        // removing it.
        while (get_gw_cntl()->dev_list != nullptr) {
            __gw_lc_unbind_device_unlock(get_gw_cntl()->dev_list->dev_if.id);
        }
        gw_dev_unlock();
        // The counter is kept apart from the list, so an empty list alone would not show that the
        // two agree.
        EXPECT_EQ(get_gw_cntl()->dev_num, 0);
        gw_set_subdev_max_cnt(200);
        const gw_desc_if_s none{};
        gw_cntl_set_desc_if(&none);
        gw_cntl_set_wsm_stat(0);
    }
};

using Check = std::function<void(const dev_cntl_s &)>;

// One row of the matrix: rc is what the bind must return, and check, if set, looks at the record
// of a successful bind while the registry lock is held.
struct SchemaCase {
    const char *name;
    std::string schema;
    i32 rc;
    Check check;
};

const dp_cntl_s &dp0(const dev_cntl_s &d)
{
    return d.dps[0];
}

TEST_F(Registry, SchemaMatrix)
{
    const SchemaCase cases[] = {
        {"no objects", "[]", -6913, nullptr},
        {"not json", "{", -6913, nullptr},
        {"no objects but numbers", "[1,2]", -6913, nullptr},
        {"255 objects", objects(255), -6913, nullptr},
        {"254 objects", objects(254), 0, [](const dev_cntl_s &d) { EXPECT_EQ(d.dp_num, 254); }},
        {"id as text", R"([{"id":"7","mode":"rw","property":{"type":"bool"}}])", 0,
         [](const dev_cntl_s &d) { EXPECT_EQ(dp0(d).desc.dp_id, 7); }},
        {"id as number", R"([{"id":7,"mode":"ro","property":{"type":"bool"}}])", 0,
         [](const dev_cntl_s &d) {
             EXPECT_EQ(dp0(d).desc.dp_id, 7);
             EXPECT_EQ(dp0(d).desc.mode, DP_MODE_RO);
             // The schema says nothing about flow control, so these three values are what a new DP
             // starts with.
             EXPECT_EQ(dp0(d).flow_ctrl_s.period, 60u);
             EXPECT_EQ(dp0(d).flow_ctrl_s.limit, 200u);
             EXPECT_EQ(dp0(d).flow_ctrl_l.period, 0u);
         }},
        {"id 0", R"([{"id":0,"mode":"rw","type":"raw"}])", -9, nullptr},
        {"id 256", R"([{"id":256,"mode":"rw","type":"raw"}])", -9, nullptr},
        {"id 263 as text", R"([{"id":"263","mode":"rw","type":"raw"}])", -9, nullptr},
        {"id -1", R"([{"id":-1,"mode":"rw","type":"raw"}])", -9, nullptr},
        {"id not a number", R"([{"id":"x7","mode":"rw","type":"raw"}])", -9, nullptr},
        {"id boolean", R"([{"id":true,"mode":"rw","type":"raw"}])", -9, nullptr},
        {"id missing", R"([{"mode":"rw","type":"raw"}])", -9, nullptr},
        {"mode missing", R"([{"id":1,"type":"raw"}])", -9, nullptr},
        {"mode a number", R"([{"id":1,"mode":2,"type":"raw"}])", -9, nullptr},
        {"other mode is write-only", R"([{"id":1,"mode":"wr","type":"raw"}])", 0,
         [](const dev_cntl_s &d) { EXPECT_EQ(dp0(d).desc.mode, DP_MODE_WR); }},
        {"object without property", R"([{"id":1,"mode":"rw"}])", -9, nullptr},
        {"property not an object", R"([{"id":1,"mode":"rw","property":"bool"}])", -9, nullptr},
        {"raw without property", R"([{"id":1,"mode":"rw","type":"raw"}])", 0,
         [](const dev_cntl_s &d) {
             EXPECT_EQ(dp0(d).desc.type, DP_TYPE_RAW);
             // Without a property prop_tp still reads PROP_BOOL, so desc.type has to be looked at
             // before prop_tp means anything.
             EXPECT_EQ(dp0(d).desc.prop_tp, PROP_BOOL);
         }},
        {"other type is a file DP", R"([{"id":1,"mode":"rw","type":"file"}])", 0,
         [](const dev_cntl_s &d) { EXPECT_EQ(dp0(d).desc.type, DP_TYPE_FILE); }},
        {"type of another kind is an object DP",
         R"([{"id":1,"mode":"rw","type":5,"property":{"type":"bool"}}])", 0,
         [](const dev_cntl_s &d) { EXPECT_EQ(dp0(d).desc.type, DP_TYPE_OBJ); }},
        {"property type missing", R"([{"id":1,"mode":"rw","property":{}}])", -9, nullptr},
        {"property type a number", R"([{"id":1,"mode":"rw","property":{"type":1}}])", -9, nullptr},
        {"property type float", R"([{"id":1,"mode":"rw","property":{"type":"float"}}])", -6912, nullptr},
        {"value without scale", R"([{"id":1,"mode":"rw","property":{"type":"value","min":-5,"max":100}}])", 0,
         [](const dev_cntl_s &d) {
             EXPECT_EQ(dp0(d).desc.prop_tp, PROP_VALUE);
             // The limits go into both prop and cmd_prop; reading min from one and max from the
             // other covers both.
             EXPECT_EQ(dp0(d).prop.prop_value.min, -5);
             EXPECT_EQ(dp0(d).cmd_prop.prop_value.max, 100);
             EXPECT_EQ(dp0(d).prop.prop_value.scale, 0);
         }},
        {"value with scale",
         R"([{"id":1,"mode":"rw","property":{"type":"value","min":0,"max":9,"scale":2}}])", 0,
         [](const dev_cntl_s &d) { EXPECT_EQ(dp0(d).cmd_prop.prop_value.scale, 2); }},
        {"value without min", R"([{"id":1,"mode":"rw","property":{"type":"value","max":100}}])", -9, nullptr},
        {"value with a text max", R"([{"id":1,"mode":"rw","property":{"type":"value","min":0,"max":"9"}}])",
         -9, nullptr},
        {"string", R"([{"id":1,"mode":"rw","property":{"type":"string","maxlen":255}}])", 0,
         [](const dev_cntl_s &d) {
             EXPECT_EQ(dp0(d).prop.prop_str.max_len, 255);
             // The mutex exists as soon as the table is built, while value is still null, so a
             // reader must expect a null string.
             EXPECT_NE(dp0(d).prop.prop_str.mutex, nullptr);
             EXPECT_EQ(dp0(d).prop.prop_str.value, nullptr);
         }},
        {"string without maxlen", R"([{"id":1,"mode":"rw","property":{"type":"string"}}])", -9, nullptr},
        {"bitmap", R"([{"id":1,"mode":"rw","property":{"type":"bitmap","maxlen":3}}])", 0,
         [](const dev_cntl_s &d) { EXPECT_EQ(dp0(d).cmd_prop.prop_bitmap.max_len, 3u); }},
        {"bitmap without maxlen", R"([{"id":1,"mode":"rw","property":{"type":"bitmap"}}])", -9, nullptr},
        {"enum without range", R"([{"id":1,"mode":"rw","property":{"type":"enum"}}])", -9, nullptr},
        {"enum with an empty range", R"([{"id":1,"mode":"rw","property":{"type":"enum","range":[]}}])", -9,
         nullptr},
        {"enum with a number", R"([{"id":1,"mode":"rw","property":{"type":"enum","range":["a",1]}}])", -3,
         nullptr},
        {"enum names with braces and quotes",
         R"([{"id":1,"mode":"rw","property":{"type":"enum","range":["{a","b}","\"c\"{}"]}},)"
         R"({"id":2,"mode":"rw","property":{"type":"bool"}}])",
         0,
         [](const dev_cntl_s &d) {
             // Braces and escaped quotes inside a name must not end the object early; finding the
             // second DP shows that the parser stopped in the right place.
             ASSERT_EQ(d.dp_num, 2);
             const auto &e = dp0(d).prop.prop_enum;
             ASSERT_EQ(e.cnt, 3);
             EXPECT_STREQ(e.pp_enum[0], "{a");
             EXPECT_STREQ(e.pp_enum[1], "b}");
             EXPECT_STREQ(e.pp_enum[2], "\"c\"{}");
             // prop and cmd_prop have separate name arrays with equal text, so neither may be
             // taken for an alias of the other.
             EXPECT_NE(dp0(d).cmd_prop.prop_enum.pp_enum, e.pp_enum);
             EXPECT_STREQ(dp0(d).cmd_prop.prop_enum.pp_enum[2], "\"c\"{}");
             EXPECT_EQ(d.dps[1].desc.dp_id, 2);
         }},
        {"an enum object longer than 1023 characters", long_enum_schema(100), 0,
         [](const dev_cntl_s &d) { EXPECT_EQ(dp0(d).prop.prop_enum.cnt, 100); }},
        {"trigger, stat and passive",
         R"([{"id":1,"mode":"rw","type":"raw","trigger":"direct","stat":"total","passive":true},)"
         R"({"id":2,"mode":"rw","type":"raw","trigger":3,"stat":"sum","passive":false},)"
         R"({"id":3,"mode":"rw","type":"raw","trigger":"pulse","stat":1}])",
         0,
         [](const dev_cntl_s &d) {
             // One passive DP is enough to mark the whole device, although DP 2 says false and DP
             // 3 says nothing.
             EXPECT_EQ(d.passive, 1u);
             EXPECT_EQ(d.dps[0].desc.trig_t, TRIG_DIRECT);
             EXPECT_EQ(d.dps[0].desc.stat, DP_STAT_TOTAL);
             EXPECT_EQ(d.dps[0].desc.passive, 1);
             // A trigger that is not text falls back to pulse. For stat, unknown text such as
             // "sum" gives DP_STAT_OTHER, while a number gives DP_STAT_NONE.
             EXPECT_EQ(d.dps[1].desc.trig_t, TRIG_PULSE);
             EXPECT_EQ(d.dps[1].desc.stat, DP_STAT_OTHER);
             EXPECT_EQ(d.dps[1].desc.passive, 0);
             EXPECT_EQ(d.dps[2].desc.trig_t, TRIG_PULSE);
             EXPECT_EQ(d.dps[2].desc.stat, DP_STAT_NONE);
         }},
        {"a failure after good entries",
         R"([{"id":1,"mode":"rw","property":{"type":"string","maxlen":4}},)"
         R"({"id":2,"mode":"rw","property":{"type":"enum","range":["a"]}},)"
         R"({"id":3,"mode":"rw","property":{"type":"float"}}])",
         -6912, nullptr},
    };
    int n = 0;
    for (const SchemaCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own id, m0, m1 and so on, so a record left over from one row cannot
        // satisfy the next.
        const std::string id = "m" + std::to_string(n++);
        const dev_desc_if_s d = desc(id);
        EXPECT_EQ(__gw_lc_bind_device(&d, c.schema.c_str(), 1), c.rc);
        dev_cntl_s *dev = get_dev_cntl(id.c_str());
        if (c.rc != 0) {
            // A refused schema must leave nothing registered, even when earlier entries were good,
            // as in the last row.
            EXPECT_EQ(dev, nullptr);
            continue;
        }
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->attach_dp, 1u);
        EXPECT_EQ(dev->hb_miss_max, 2u);
        if (c.check) {
            gw_dev_lock();
            c.check(*dev);
            gw_dev_unlock();
        }
        // The reference is given back before the unbind, so nothing keeps the record alive beyond
        // its row.
        put_dev_cntl(dev);
        EXPECT_EQ(gw_lc_unbind_device(id.c_str()), 0);
    }
}

TEST_F(Registry, BindingAgainAndReplacingARecordWithoutDps)
{
    const dev_desc_if_s d = desc("d1");
    ASSERT_EQ(__gw_lc_bind_dev_not_attach_dp(&d, 1), 0);
    // Binding a known id again succeeds without adding a second record, so dev_num stays at 1.
    EXPECT_EQ(__gw_lc_bind_dev_not_attach_dp(&d, 1), 0);
    EXPECT_EQ(get_gw_cntl()->dev_num, 1);
    gw_dev_lock();
    dev_cntl_s *bare = get_dev_cntl_unlock("d1");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->attach_dp, 0u);
    // Values that a new record would not have, so that they can be recognised after the
    // replacement.
    bare->online = 1;
    bare->hb_timeout = 0xFFFFFFFFu;
    bare->hb_miss_cnt = 5;
    gw_dev_unlock();

    const std::string schema = R"([{"id":1,"mode":"rw","property":{"type":"value","min":0,"max":9}}])";
    ASSERT_EQ(__gw_lc_bind_device(&d, schema.c_str(), 1), 0);
    EXPECT_EQ(get_gw_cntl()->dev_num, 1);
    gw_dev_lock();
    dev_cntl_s *full = get_dev_cntl_unlock("d1");
    ASSERT_NE(full, nullptr);
    // Attaching DPs replaces the record, so a pointer kept from before must not be used again;
    // bare is only compared here. The online and heartbeat state moves over to the new record.
    EXPECT_NE(full, bare);
    EXPECT_EQ(full->attach_dp, 1u);
    EXPECT_EQ(full->online, 1);
    EXPECT_EQ(full->hb_timeout, 0xFFFFFFFFu);
    EXPECT_EQ(full->hb_miss_cnt, 5u);
    // A marker: if the next bind rebuilt the table, the 42 would be lost.
    full->dps[0].prop.prop_value.value = 42;
    gw_dev_unlock();

    // A second bind leaves the table and its values alone, even with a bad
    // schema.
    EXPECT_EQ(__gw_lc_bind_device(&d, "[]", 1), 0);
    gw_dev_lock();
    EXPECT_EQ(get_dev_cntl_unlock("d1"), full);
    EXPECT_EQ(get_dev_dp_cntl("d1", 1)->prop.prop_value.value, 42);
    EXPECT_EQ(get_dev_dp_cntl("d1", 2), nullptr);
    gw_dev_unlock();

    // A failed table leaves the record without DPs registered.
    const dev_desc_if_s d2 = desc("d2");
    ASSERT_EQ(__gw_lc_bind_dev_not_attach_dp(&d2, 1), 0);
    // The entry has no mode, which gives -9 before any DP can be attached.
    EXPECT_EQ(__gw_lc_bind_device(&d2, R"([{"id":1}])", 1), -9);
    dev_cntl_s *still = get_dev_cntl("d2");
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->attach_dp, 0u);
    put_dev_cntl(still);
    EXPECT_EQ(__gw_lc_bind_device(nullptr, "[]", 1), -2);
    EXPECT_EQ(__gw_lc_bind_device(&d2, nullptr, 1), -2);
}

// Another thread looking a device up and walking the registry without a
// pause, until the object goes.
class LookupLoad
{
   public:
    explicit LookupLoad(std::string id)
        : id_(std::move(id)), thread_([this] {
              while (!stop_.load()) {
                  // Takes a reference and gives it back at once, so this thread holds no device
                  // between rounds.
                  put_dev_cntl(get_dev_cntl(id_.c_str()));
                  gw_dev_lock();
                  // A null cursor starts a walk from the front. The lock is held until the walk
                  // ends, since the cursor refers to a record in the list.
                  dev_cntl_s *cursor = nullptr;
                  while (gw_dev_traversal_unlock(1, &cursor) != nullptr) {
                  }
                  gw_dev_unlock();
                  // Counted only after a full round, so a rising number proves that lookups and
                  // walks really completed.
                  ++lookups_;
                  std::this_thread::yield();
              }
          })
    {
    }
    ~LookupLoad()
    {
        // The flag must be set before the join, or the thread would never leave its loop.
        stop_.store(true);
        thread_.join();
    }
    LookupLoad(const LookupLoad &) = delete;
    LookupLoad &operator=(const LookupLoad &) = delete;
    int lookups() const { return lookups_.load(); }

   private:
    std::string id_;
    std::atomic<bool> stop_{false};
    std::atomic<int> lookups_{0};
    // Must stay the last member: members are initialised in the order of declaration, and the
    // thread reads the other three as soon as it starts.
    std::thread thread_;
};

// An unbound id looks up NULL at once. The record goes as soon as nobody
// holds it, however often other devices are looked up; one held across the
// unbind stays usable until its holder lets go.
TEST_F(Registry, UnbindFreesWithTheLastReference)
{
    // Comes before the binds so that their allocations are recorded, and before load so that, on
    // leaving the test, the load thread is joined before the memory table is restored.
    gw_test::LiveBlocks blocks;
    const std::string schema = R"([{"id":1,"mode":"rw","property":{"type":"string","maxlen":8}},)"
                               R"({"id":2,"mode":"rw","property":{"type":"enum","range":["x","y"]}}])";
    for (const char *id : {"gone", "held", "busy"}) {
        const dev_desc_if_s d = desc(id);
        ASSERT_EQ(__gw_lc_bind_device(&d, schema.c_str(), 1), 0);
    }
    LookupLoad load("busy");
    ASSERT_TRUE(vexo_test::wait_until([&] { return load.lookups() > 10; }));

    dev_cntl_s *gone = get_dev_cntl("gone");
    ASSERT_NE(gone, nullptr);
    // The test no longer holds the record, but the registry still does, so the block must be live
    // on the next line.
    put_dev_cntl(gone);
    EXPECT_TRUE(blocks.live(gone));
    EXPECT_EQ(gw_lc_unbind_device("gone"), 0);
    EXPECT_EQ(get_dev_cntl("gone"), nullptr);
    // With no holder left the unbind itself frees the record. From here on gone serves only as an
    // address.
    EXPECT_FALSE(blocks.live(gone));

    // Waiting for more than ten further rounds shows that the other thread keeps running well
    // after the record was freed.
    const int before = load.lookups();
    ASSERT_TRUE(vexo_test::wait_until([&] { return load.lookups() > before + 10; }));
    dev_cntl_s *held = get_dev_cntl("held");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(gw_lc_unbind_device("held"), 0);
    // Unbinding an id that is no longer registered also returns 0, even though its record is still
    // held here.
    EXPECT_EQ(gw_lc_unbind_device("held"), 0);
    EXPECT_EQ(get_dev_cntl("held"), nullptr);
    EXPECT_TRUE(blocks.live(held));
    gw_dev_lock();
    // An unbound record that is still held is marked as deleted but keeps its contents, down to
    // the enum names.
    EXPECT_EQ(held->deleted, 1);
    EXPECT_STREQ(held->dev_if.id, "held");
    EXPECT_STREQ(held->dps[1].prop.prop_enum.pp_enum[1], "y");
    gw_dev_unlock();
    // This is the last reference, so here it is the put and not the unbind that frees the block.
    put_dev_cntl(held);
    EXPECT_FALSE(blocks.live(held));

    EXPECT_EQ(get_gw_cntl()->dev_num, 1);
    EXPECT_EQ(gw_lc_unbind_device("never-bound"), 0);
    EXPECT_EQ(gw_lc_unbind_device(nullptr), -2);
}

// Collects the ids in the order of the traversal. The lock is held for the whole walk, because
// unbinding the cursor's record in between would end it early.
std::vector<std::string> walk(u8 with_gw)
{
    std::vector<std::string> ids;
    gw_dev_lock();
    dev_cntl_s *cursor = nullptr;
    for (dev_desc_if_s *d = gw_dev_traversal_unlock(with_gw, &cursor); d != nullptr;
         d = gw_dev_traversal_unlock(with_gw, &cursor)) {
        ids.emplace_back(d->id);
    }
    gw_dev_unlock();
    return ids;
}

TEST_F(Registry, TraversalSkipsTheGatewayAndUnboundRecords)
{
    gw_desc_if_s gw_if{};
    // Differs from the bound "gwself" in case only: the traversal still takes that record for the
    // gateway, whereas the lookup further down does not.
    strcpy(gw_if.id, "GwSelf");
    gw_if.abi = GW_ABI_GW_WITH_DPS;
    gw_cntl_set_desc_if(&gw_if);
    for (const dev_desc_if_s &d : {desc("gwself"), desc("a"), desc("b", "sch", 0), desc("c")}) {
        ASSERT_EQ(__gw_lc_bind_dev_not_attach_dp(&d, 1), 0);
    }
    // New records go to the front, so binding gwself, a, b, c is walked as c, a. The record b is
    // left out because its bind is 0, and gwself appears only when with_gw is 1.
    EXPECT_EQ(walk(0), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(walk(1), (std::vector<std::string>{"c", "a", "gwself"}));

    // A cursor whose record was unbound ends the walk.
    gw_dev_lock();
    dev_cntl_s *cursor = nullptr;
    ASSERT_NE(gw_dev_traversal_unlock(0, &cursor), nullptr);
    // The first step returned c, the front record, so this removes the very record the cursor
    // stands on.
    __gw_lc_unbind_device_unlock("c");
    EXPECT_EQ(gw_dev_traversal_unlock(0, &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    gw_dev_unlock();

    EXPECT_EQ(get_gw_dev_cntl(), nullptr);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    dev_cntl_s *self = get_gw_dev_cntl();
    EXPECT_EQ(self, nullptr);  // ids are exact in the map: "GwSelf" is not "gwself"
    // With the spelling matched and the state activated, the gateway's own record is found.
    strcpy(gw_if.id, "gwself");
    gw_cntl_set_desc_if(&gw_if);
    self = get_gw_dev_cntl();
    ASSERT_NE(self, nullptr);
    EXPECT_STREQ(self->dev_if.id, "gwself");
    put_dev_cntl(self);
}

TEST_F(Registry, SubDeviceCountLimits)
{
    EXPECT_EQ(gw_set_subdev_max_cnt(1024), 1);
    EXPECT_EQ(gw_get_subdev_max_cnt(), 1024u);
    // The setter returns 1 when it accepts a value and 0 when it refuses. 1024 is the highest
    // accepted, and a refused value leaves the former limit in place.
    EXPECT_EQ(gw_set_subdev_max_cnt(1025), 0);
    EXPECT_EQ(gw_set_subdev_max_cnt(0), 0);
    EXPECT_EQ(gw_get_subdev_max_cnt(), 1024u);
    ASSERT_EQ(gw_set_subdev_max_cnt(3), 1);

    gw_desc_if_s gw_if{};
    gw_if.abi = GW_ABI_GW_WITH_DPS;
    gw_cntl_set_desc_if(&gw_if);
    for (int i = 0; i < 3; ++i) {
        const dev_desc_if_s d = desc("s" + std::to_string(i));
        ASSERT_EQ(__gw_lc_bind_dev_not_attach_dp(&d, 1), 0);
    }
    // With this abi one record is counted as the gateway itself, so three bound devices make two
    // sub-devices.
    EXPECT_EQ(gw_get_subdev_cnt(), 2);
    EXPECT_EQ(gw_is_subdev_cnt_over_max(), 0);
    const dev_desc_if_s d = desc("s3");
    ASSERT_EQ(__gw_lc_bind_dev_not_attach_dp(&d, 1), 0);
    // Four records now make three sub-devices, equal to the limit of 3: reaching the limit already
    // counts as over.
    EXPECT_EQ(gw_is_subdev_cnt_over_max(), 1);

    gw_if.abi = GW_ABI_PURE_GW;
    gw_cntl_set_desc_if(&gw_if);
    // A pure gateway has no record of its own to subtract, so all four are counted.
    EXPECT_EQ(gw_get_subdev_cnt(), 4);
    gw_lc_unbind_device("s3");
    // Three are left, which still equals the limit; only the next unbind, down to two, clears the
    // answer.
    EXPECT_EQ(gw_is_subdev_cnt_over_max(), 1);
    gw_lc_unbind_device("s2");
    EXPECT_EQ(gw_is_subdev_cnt_over_max(), 0);
}

// Devices of one product share the parsing of their stored schema; each
// copy owns its names and string mutexes.
TEST_F(Registry, StoredDevicesOfOneSchemaCopyTheTable)
{
    const char schema[] =
        R"([{"id":1,"mode":"rw","property":{"type":"string","maxlen":8}},)"
        R"({"id":2,"mode":"rw","passive":true,"property":{"type":"enum","range":["on","off"]}}])";
    ASSERT_EQ(wd_dev_schema_write("prod", schema), 0);
    const dev_desc_if_s first = desc("p1", "prod");
    const dev_desc_if_s second = desc("p2", "PROD");
    ASSERT_EQ(__gw_lc_bind_device_pk_init(&first, 1), 0);
    // With the stored schema gone, the second bind can succeed only by copying the table of p1. It
    // also shows that "PROD" and "prod" count as the same product.
    ASSERT_EQ(wd_dev_schema_delete("prod"), 0);
    ASSERT_EQ(__gw_lc_bind_device_pk_init(&second, 1), 0);
    const dev_desc_if_s third = desc("p3", "other");
    // Neither a stored schema nor a bound device of this product exists, so there is nothing to
    // build the table from.
    EXPECT_EQ(__gw_lc_bind_device_pk_init(&third, 1), -17);
    const dev_desc_if_s bare = desc("p4", "other", 0);
    // With a last argument of 0 no DPs are attached, so the lack of a schema does not matter.
    EXPECT_EQ(__gw_lc_bind_device_pk_init(&bare, 0), 0);
    EXPECT_EQ(__gw_lc_bind_device_pk_init(nullptr, 1), -2);

    gw_dev_lock();
    const dev_cntl_s *a = get_dev_cntl_unlock("p1");
    const dev_cntl_s *b = get_dev_cntl_unlock("p2");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->dp_num, 2);
    EXPECT_EQ(b->passive, 1u);
    // Sharing either pointer would tie p2 to memory that belongs to p1. The lookup after p1 is
    // unbound depends on this.
    EXPECT_NE(b->dps[0].prop.prop_str.mutex, a->dps[0].prop.prop_str.mutex);
    EXPECT_NE(b->dps[1].prop.prop_enum.pp_enum, a->dps[1].prop.prop_enum.pp_enum);
    EXPECT_STREQ(b->dps[1].cmd_prop.prop_enum.pp_enum[1], "off");
    gw_dev_unlock();

    gw_lc_unbind_device("p1");
    gw_dev_lock();
    EXPECT_STREQ(get_dev_cntl_unlock("p2")->dps[1].prop.prop_enum.pp_enum[0], "on");
    gw_dev_unlock();
}

TEST_F(Registry, SchemaAndDpInfoOfTheGateway)
{
    gw_desc_if_s gw_if{};
    strcpy(gw_if.id, "gw1");
    strcpy(gw_if.s_id, "gwsch");
    gw_cntl_set_desc_if(&gw_if);
    EXPECT_EQ(vexo_get_schema(), nullptr);
    const char schema[] =
        R"([{"id":5,"mode":"rw","property":{"type":"bool"}},{"id":6,"mode":"rw","type":"raw"}])";
    ASSERT_EQ(wd_dev_schema_write("gwsch", schema), 0);
    char *text = vexo_get_schema();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, schema);
    // The text is a copy owned by the caller and has to be given back with Free.
    Free(text);

    u32 cnt = 9;
    dp_cntl_s *dps = nullptr;
    // A null id stands for the gateway's own id, gw1, which has no device record yet.
    EXPECT_EQ(vexo_get_dp_info(nullptr, &cnt, &dps), -1);
    const dev_desc_if_s d = desc("gw1", "gwsch");
    ASSERT_EQ(gw_lc_bind_device_pk(&d, 1), 0);
    ASSERT_EQ(vexo_get_dp_info(nullptr, &cnt, &dps), 0);
    ASSERT_EQ(cnt, 2u);
    EXPECT_EQ(dps[1].desc.dp_id, 6);
    // The caller owns this array too; the registry's table is still there for the lookup that
    // follows.
    Free(dps);
    gw_dev_lock();
    EXPECT_EQ(get_dev_dp_cntl(nullptr, 5)->desc.dp_id, 5);
    gw_dev_unlock();

    const dev_desc_if_s bare = desc("bare");
    ASSERT_EQ(gw_lc_bind_device_pk(&bare, 0), 0);
    EXPECT_EQ(vexo_get_dp_info("bare", &cnt, &dps), 0);
    // cnt held 2 and dps the freed array from the earlier call, so both must have been overwritten
    // for a device without DPs.
    EXPECT_EQ(cnt, 0u);
    EXPECT_EQ(dps, nullptr);

    // The resets delete the stored schema of every cloud-bound device.
    gw_dev_schema_delete_all();
    EXPECT_EQ(vexo_get_schema(), nullptr);
}

// Binds, lookups, traversals and unbinds on four threads at once (run
// under ThreadSanitizer as well): every lookup hands out a record that
// stays readable until it is given back.
TEST_F(Registry, ConcurrentBindsLookupsTraversalsAndUnbinds)
{
    const std::string schema = R"([{"id":1,"mode":"rw","property":{"type":"string","maxlen":8}},)"
                               R"({"id":2,"mode":"rw","property":{"type":"enum","range":["x","y"]}}])";
    constexpr int kIds = 6;
    constexpr int kRounds = 300;
    std::atomic<int> bad{0};
    // The thread number picks the role: 0 binds, 1 unbinds, 2 looks up and reads, 3 walks the
    // registry.
    vexo_test::run_threads(4, [&](int t) {
        for (int n = 0; n < kRounds; ++n) {
            // In round 0 the first three threads take c0, c1 and c2; as they drift apart in speed
            // they meet on the same six ids in changing order.
            const std::string id = "c" + std::to_string((n + t) % kIds);
            switch (t) {
                case 0: {
                    const dev_desc_if_s d = desc(id);
                    // Must succeed whether the id is free, bound already or just being unbound by
                    // thread 1.
                    if (__gw_lc_bind_device(&d, schema.c_str(), 1) != 0) {
                        ++bad;
                    }
                    break;
                }
                case 1:
                    gw_lc_unbind_device(id.c_str());
                    break;
                case 2:
                    if (dev_cntl_s *dev = get_dev_cntl(id.c_str())) {
                        gw_dev_lock();
                        // The last enum name lies at the end of a chain of pointers, so reading it
                        // would show a record that was freed while still referenced.
                        if (id != dev->dev_if.id || strcmp(dev->dps[1].prop.prop_enum.pp_enum[1], "y") != 0) {
                            ++bad;
                        }
                        gw_dev_unlock();
                        // Yields with the reference held but the lock released, which gives thread
                        // 1 a chance to unbind this device before the put.
                        std::this_thread::yield();
                        put_dev_cntl(dev);
                    }
                    break;
                default: {
                    gw_dev_lock();
                    dev_cntl_s *cursor = nullptr;
                    while (dev_desc_if_s *d = gw_dev_traversal_unlock(0, &cursor)) {
                        if (d->id[0] != 'c') {
                            ++bad;
                        }
                    }
                    gw_dev_unlock();
                    (void)gw_get_subdev_cnt();
                    break;
                }
            }
        }
    });
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
