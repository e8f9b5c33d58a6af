// Binding sub-devices with the cloud stand-in over TLS: the host's
// registration, the bind work with its answers, retries and result
// callbacks, version pushes, and the cloud staying out of the registry's
// lock while a bind call is in flight.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "gw_cntl_priv.h"
#include "gw_dev_bind.h"
#include "mem_pool.h"
#include "subdev_env.h"
#include "uni_module.h"
#include "vexo_gw_com_api.h"
#include "wait_until.h"

namespace subdev_test
{
namespace
{

using vexo_test::wait_until;

// One bool data point with id 1. A device bound with this schema therefore shows dp_num 1 and
// attach_dp 1.
constexpr char kSchema[] = R"([{"id":1,"mode":"rw","property":{"type":"bool"},"type":"obj"}])";

// text as a JSON string literal.
std::string json_text(const char *text)
{
    // The schema travels as a string inside the JSON answer, so its own quotes must be escaped.
    // The printed text is copied into out before cJSON_free and cJSON_Delete release what cJSON
    // allocated.
    cJSON *s = cJSON_CreateString(text);
    char *printed = cJSON_PrintUnformatted(s);
    std::string out = printed;
    cJSON_free(printed);
    cJSON_Delete(s);
    return out;
}

// The members are pasted in as they are, so the caller supplies valid JSON, quotes and commas
// included.
std::string answer_with(const std::string &members)
{
    return "{" + members + "}";
}

cloud_sim::Answer scripted(const std::string &result, int times = 1)
{
    cloud_sim::Answer a;
    a.result = result;
    a.times = times;
    return a;
}

// With times left at 0 the error does not run out: the tests that rely on it see three calls in a
// row fail.
cloud_sim::Answer cloud_error(int times = 0)
{
    cloud_sim::Answer a;
    a.error_code = "SYSTEM_ERROR";
    a.error_msg = "scripted";
    a.times = times;
    return a;
}

TEST_F(SubDevTest, TwoSubDevicesBindThroughTheTimerAndAreStored)
{
    // tm is a reference to the pointer in the gateway's control record, so creating the timer
    // message fills that field, and the binds below are driven by the timer instead of run_bind.
    tm_msg_s *&tm = get_gw_cntl()->tm_dev_bind;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(__tmm_dev_bind_cb, nullptr, &tm), 0);
    const gw_attr_s attrs[1] = {{3, "1.2.0"}};
    ASSERT_EQ(vexo_iot_gw_bind_dev_attr(3, 0, 0, "sub-a1", "pk3", "1.0.0", attrs, 1, 0, nullptr), 0);
    ASSERT_EQ(vexo_iot_gw_bind_dev_attr(10, 0, 0, "sub-b2", "pk10", "2.0.1", nullptr, 0, 1, "fk10"), 0);

    EXPECT_TRUE(wait_until(
        [] {
            return events().count_prefix("bind:sub-a1:0") == 1 && events().count_prefix("bind:sub-b2:0") == 1;
        },
        20000));
    // The timer message is released and its field cleared before the checks, so no dangling
    // pointer stays in the shared control record, even if an ASSERT below ends the test.
    cmmod_release_tm_msg(tm);
    tm = nullptr;

    for (const char *id : {"sub-a1", "sub-b2"}) {
        SCOPED_TRACE(id);
        dev_cntl_s rec;
        ASSERT_TRUE(record(id, &rec));
        EXPECT_EQ(rec.dev_if.bind, 1);
        EXPECT_EQ(rec.attach_dp, 1u);
        EXPECT_EQ(rec.dp_num, 1);
        EXPECT_EQ(rec.online, 1);
        dev_desc_if_s desc;
        ASSERT_TRUE(stored_one(id, &desc));
        EXPECT_EQ(desc.bind, 1);
        // The reader allocates the schema text and the caller gives it back with Free.
        char *schema = nullptr;
        ASSERT_EQ(wd_dev_schema_read(desc.s_id, &schema), 0);
        EXPECT_STREQ(schema, kSchema);
        Free(schema);
    }
    dev_desc_if_s b;
    ASSERT_TRUE(stored_one("sub-b2", &b));
    // Without a scripted answer the schema id is "sub_" followed by the product key, so pk10 gives
    // sub_pk10.
    EXPECT_STREQ(b.s_id, "sub_pk10");
    EXPECT_STREQ(b.fk, "fk10");
    EXPECT_STREQ(b.sw_ver, "2.0.1");
    EXPECT_EQ(b.tp, 10);
    const auto nodes = sim->sub_nodes();
    EXPECT_EQ(nodes.size(), 2u);
    const std::string body = last("vexo.device.sub.bind").body;
    EXPECT_NE(body.find("\"online\":true"), std::string::npos) << body;
}

TEST_F(SubDevTest, BindWaitsForTheGateThenReportsTheLastErrorOnceAfterThreeAttempts)
{
    ASSERT_EQ(bind_local("sub-f1", 3), 0);
    // With the gate closed a run makes no cloud call and uses up no attempt: the loop below still
    // gets its full three.
    gw_cntl_set_flag(GW_FLAG_LIST_SYNCED, 0);
    run_bind();
    EXPECT_EQ(count("vexo.device.sub.bind"), 0);
    gw_cntl_set_flag(GW_FLAG_LIST_SYNCED, 1);

    sim->script("vexo.device.sub.bind", cloud_error());
    // Attempts 1 and 2 fail silently and the third tells the host. The count of calls must rise by
    // exactly one per run.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        run_bind();
        EXPECT_EQ(count("vexo.device.sub.bind"), attempt);
        EXPECT_EQ(events().count_prefix("bind:sub-f1:"), attempt == 3 ? 1u : 0u);
    }
    // bind_cnt has reached 3, so a fourth run passes the device over.
    run_bind();
    EXPECT_EQ(count("vexo.device.sub.bind"), 3);
    const auto all = events().all();
    ASSERT_EQ(all.size(), 1u);
    // The last part of the event is the result; it only has to be something other than 0.
    EXPECT_NE(all[0], "bind:sub-f1:0");
    dev_cntl_s rec;
    ASSERT_TRUE(record("sub-f1", &rec));
    EXPECT_EQ(rec.bind_cnt, 3);
    EXPECT_EQ(rec.online_sync, 0);
    EXPECT_EQ(rec.dev_if.bind, 0);
}

TEST_F(SubDevTest, BindAnswersDecideTheOutcome)
{
    const std::string schema = "\"schema\":" + json_text(kSchema);
    struct Case {
        const char *id;
        std::string answer;
        std::vector<std::string> host;  // what the host sees, in order
        i32 bind;
        u8 online;
        u8 sub_tp;
    };
    // A missing schema or a schemaId that is a number gives -2. An ability of 1024 sets sub_tp 1
    // and leaves the bound device offline, while 32768 changes neither. resetFactory true puts a
    // reset callback before the bind callback; false adds none.
    const Case cases[] = {
        {"sub-n1", answer_with("\"schemaId\":\"s1\""), {"bind:sub-n1:-2"}, 0, 0, 0},
        {"sub-n2", answer_with("\"schemaId\":7," + schema), {"bind:sub-n2:-2"}, 0, 0, 0},
        {"sub-p1", answer_with("\"schemaId\":\"s2\",\"ability\":1024," + schema), {"bind:sub-p1:0"}, 1, 0, 1},
        {"sub-p2",
         answer_with("\"schemaId\":\"s3\",\"ability\":32768," + schema),
         {"bind:sub-p2:0"},
         1,
         1,
         0},
        {"sub-r1",
         answer_with("\"schemaId\":\"s4\",\"resetFactory\":true,\"devId\":\"v1\"," + schema),
         {"reset:sub-r1:1", "bind:sub-r1:0"},
         1,
         1,
         0},
        {"sub-r2",
         answer_with("\"schemaId\":\"s5\",\"resetFactory\":false," + schema),
         {"bind:sub-r2:0"},
         1,
         1,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        {
            // The event list is shared with the callbacks, so it is cleared under its mutex.
            // Events left from the previous row would break the comparison of the whole list.
            std::lock_guard<std::mutex> l(events().mu);
            events().order.clear();
        }
        ASSERT_EQ(bind_local(c.id, 5), 0);
        sim->script("vexo.device.sub.bind", scripted(c.answer));
        run_bind();
        EXPECT_EQ(events().all(), c.host);
        dev_cntl_s rec;
        ASSERT_TRUE(record(c.id, &rec));
        EXPECT_EQ(rec.dev_if.bind, c.bind);
        EXPECT_EQ(rec.online, c.online);
        EXPECT_EQ(rec.dev_if.sub_tp, c.sub_tp);
        EXPECT_EQ(rec.attach_dp, c.bind == 1 ? 1u : 0u);
        // A single run was made, yet the count stands at 3: an unusable answer uses up all
        // attempts at once instead of being retried.
        if (c.bind == 0) {
            EXPECT_EQ(rec.bind_cnt, 3);
        }
        dev_desc_if_s desc;
        // Registration alone already stores the device, so the record is there for the failed rows
        // too, with bind 0.
        ASSERT_TRUE(stored_one(c.id, &desc));
        EXPECT_EQ(desc.bind, c.bind);
        // Bound or given up: the next run leaves it alone.
        const int calls = count("vexo.device.sub.bind");
        run_bind();
        EXPECT_EQ(count("vexo.device.sub.bind"), calls);
    }
}

// Holds a bind call open on the worker thread while the test acts on the registry from outside. A
// test starts the stall, does its work, releases the answer and joins the worker, in that order.
class StalledBindTest : public SubDevTest
{
   protected:
    // Registers id and runs the bind work on a thread of its own until its
    // cloud call is in flight; the stand-in holds the answer back.
    void start_stalled_bind(const char *id)
    {
        ASSERT_EQ(bind_local(id, 3), 0);
        cloud_sim::Answer stall;
        stall.fault = cloud_sim::Fault::kStall;
        stall.times = 1;
        // The stall must be scripted before the worker starts, or the bind could be answered at
        // once.
        sim->script("vexo.device.sub.bind", stall);
        worker = std::thread(run_bind);
        ASSERT_TRUE(wait_until([this] { return count("vexo.device.sub.bind") == 1; }));
    }
    void TearDown() override
    {
        // The answers are released before the join, which would otherwise wait for a call that
        // cannot end. A test may have joined already, hence the check; a std::thread destroyed
        // while joinable ends the process.
        sim->release_stalls();
        if (worker.joinable()) {
            worker.join();
        }
        SubDevTest::TearDown();
    }
    std::thread worker;
};

TEST_F(StalledBindTest, StalledBindCallLeavesTheRegistryFree)
{
    // A failed ASSERT inside the helper returns from the helper only; this macro ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(start_stalled_bind("sub-s1"));

    // A report or a command looks the device up under the device mutex.
    std::atomic<bool> looked_up{false};
    // The lookup has a thread of its own, so a mutex held during the cloud call shows up as a
    // timed-out wait and not as a hanging test.
    std::thread lookup([&] {
        dev_cntl_s *dev = get_dev_cntl("sub-s1");
        put_dev_cntl(dev);
        // After put_dev_cntl the pointer is only compared with null, not followed.
        looked_up = dev != nullptr;
    });
    // An EXPECT, because the test must go on after a timeout: the release below lets the lookup
    // finish, and both threads still have to be joined.
    EXPECT_TRUE(wait_until([&] { return looked_up.load(); }, 3000));
    sim->release_stalls();
    lookup.join();
    worker.join();
    EXPECT_EQ(events().all(), std::vector<std::string>{"bind:sub-s1:0"});
}

TEST_F(StalledBindTest, DeviceRemovedDuringTheBindCallIsLeftAlone)
{
    ASSERT_NO_FATAL_FAILURE(start_stalled_bind("sub-g1"));
    dev_cntl_s *dev = get_dev_cntl("sub-g1");
    ASSERT_NE(dev, nullptr);
    // The removal goes through while the bind answer is outstanding. The reference from
    // get_dev_cntl is held across it and returned afterwards.
    EXPECT_EQ(gw_unbind_device_inner(dev), 0);
    put_dev_cntl(dev);
    sim->release_stalls();
    worker.join();

    dev_cntl_s rec;
    EXPECT_FALSE(record("sub-g1", &rec));
    dev_desc_if_s desc;
    EXPECT_FALSE(stored_one("sub-g1", &desc));
    // The late answer reports nothing to the host and brings neither the record nor its stored
    // copy back.
    EXPECT_TRUE(events().all().empty());
}

TEST_F(SubDevTest, RebindingABoundIdDropsTheLocalBindingOnly)
{
    ASSERT_EQ(bind_local("sub-k1", 3), 0);
    run_bind();
    ASSERT_EQ(events().all(), std::vector<std::string>{"bind:sub-k1:0"});
    // Registering the bound id again succeeds and sets the device back to unbound: bind and
    // attach_dp return to 0 and the stored schema is gone, while the cloud gets no unbind.
    ASSERT_EQ(bind_local("sub-k1", 3), 0);

    dev_cntl_s rec;
    ASSERT_TRUE(record("sub-k1", &rec));
    EXPECT_EQ(rec.dev_if.bind, 0);
    EXPECT_EQ(rec.attach_dp, 0u);
    dev_desc_if_s desc;
    ASSERT_TRUE(stored_one("sub-k1", &desc));
    EXPECT_EQ(desc.bind, 0);
    char *schema = nullptr;
    EXPECT_NE(wd_dev_schema_read("sub_pk_3", &schema), 0);
    EXPECT_EQ(count("vexo.device.sub.unbind"), 0);
    // The device can be bound anew, so the next run of the bind work takes it up again.
    run_bind();
    ASSERT_TRUE(record("sub-k1", &rec));
    EXPECT_EQ(rec.dev_if.bind, 1);
}

TEST_F(SubDevTest, FullRegistryRefusesNewIdsButRebindsKnownOnes)
{
    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    di.abi = GW_ABI_PURE_GW;
    gw_cntl_set_desc_if(&di);
    // Returns 1 when the maximum is taken.
    ASSERT_EQ(gw_set_subdev_max_cnt(2), 1);
    EXPECT_EQ(bind_local("sub-m1", 3), 0);
    EXPECT_EQ(bind_local("sub-m2", 3), 0);
    // Two of two places are taken, so a third id gets -1. Registering sub-m1 again needs no new
    // place, and the count stays at 2.
    EXPECT_EQ(bind_local("sub-m3", 3), -1);
    EXPECT_EQ(bind_local("sub-m1", 3), 0);
    EXPECT_EQ(vexo_gw_get_subdev_cnt(), 2);
}

TEST_F(SubDevTest, VersionUpdatesArePushedOnlyWhenSomethingChanged)
{
    ASSERT_EQ(bind_local("sub-v1", 3), 0);
    run_bind();
    ASSERT_EQ(events().all(), std::vector<std::string>{"bind:sub-v1:0"});
    const gw_attr_s same[2] = {{3, "1.0.0"}, {9, "2.0"}};
    const gw_attr_s newer[2] = {{3, "1.0.0"}, {9, "2.1"}};
    // Same types and versions as the first set but in another order; attributes are compared by
    // position, so this is refused.
    const gw_attr_s swapped[2] = {{9, "2.0"}, {3, "1.0.0"}};
    struct Case {
        const char *name;
        const char *id;
        const char *ver;
        const gw_attr_s *attrs;
        u32 n;
        u32 force;
        i32 rc;
        bool pushed;
    };
    // The order of the rows matters, because an accepted update becomes the base for the next. The
    // sixth row stores 1.0.2, so the seventh, with 1.0.2 again, differs only in attribute 9, from
    // 2.0 to 2.1. The rows refused before it leave 1.0.0 in place.
    const Case cases[] = {
        {"unchanged", "sub-v1", "1.0.0", same, 2, 0, 0, false},
        {"fewer attributes", "sub-v1", "1.0.1", same, 1, 0, -1, false},
        {"types in another order", "sub-v1", "1.0.1", swapped, 2, 0, -1, false},
        {"unknown id", "sub-none", "1.0.1", same, 2, 0, -6, false},
        {"forced", "sub-v1", "1.0.0", same, 2, 1, 0, true},
        {"new version", "sub-v1", "1.0.2", same, 2, 0, 0, true},
        {"new attribute version", "sub-v1", "1.0.2", newer, 2, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = count("vexo.device.versions.update");
        EXPECT_EQ(vexo_iot_gw_subdevice_update_versions(c.id, c.ver, c.attrs, c.n, c.force), c.rc);
        dev_cntl_s rec;
        ASSERT_TRUE(record("sub-v1", &rec));
        // An accepted change raises sync, and the successful push in run_if_sync lowers it again.
        // A refused or unchanged update must not raise it at all.
        EXPECT_EQ(rec.dev_if.sync, c.pushed ? 1 : 0);
        run_if_sync();
        EXPECT_EQ(count("vexo.device.versions.update"), before + (c.pushed ? 1 : 0));
        ASSERT_TRUE(record("sub-v1", &rec));
        EXPECT_EQ(rec.dev_if.sync, 0);
    }
    dev_desc_if_s desc;
    ASSERT_TRUE(stored_one("sub-v1", &desc));
    EXPECT_STREQ(desc.sw_ver, "1.0.2");
    EXPECT_STREQ(desc.attr[1].ver, "2.1");
    EXPECT_EQ(desc.sync, 0);
    const std::string body = last("vexo.device.versions.update").body;
    EXPECT_NE(body.find("\"subId\":\"sub-v1\""), std::string::npos) << body;
}

TEST_F(SubDevTest, FailedVersionPushesStopAfterThreeAttempts)
{
    ASSERT_EQ(bind_local("sub-w1", 3), 0);
    run_bind();
    const gw_attr_s attrs[2] = {{3, "1.0.0"}, {9, "2.0"}};
    ASSERT_EQ(vexo_iot_gw_subdevice_update_versions("sub-w1", "1.1.0", attrs, 2, 0), 0);
    sim->script("vexo.device.versions.update", cloud_error());
    // Four runs but three calls: ver_sync_cnt stops at 3 and the last run sends nothing.
    for (int i = 0; i < 4; ++i) {
        run_if_sync();
    }
    EXPECT_EQ(count("vexo.device.versions.update"), 3);
    dev_cntl_s rec;
    ASSERT_TRUE(record("sub-w1", &rec));
    // Giving up does not clear sync, so the record still shows the version as not pushed.
    EXPECT_EQ(rec.dev_if.sync, 1);
    EXPECT_EQ(rec.ver_sync_cnt, 3);
}

}  // namespace
}  // namespace subdev_test
