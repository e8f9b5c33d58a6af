/*
 * Drives the heartbeat thread one sleep at a time on a fake clock and records whom it queries. The
 * callback logs each device id in a shared, mutex-guarded store and refreshes the devices a test
 * has marked as answering. Results are read back from the published protocol-25 messages. SetUp()
 * empties the store, which otherwise lasts for the whole process.
 */
#include "hb_fixture.h"

#include <cjson/cJSON.h>

#include "fake_clock.h"
#include "gw_intf.h"
#include "sf_priv.h"
#include "sys_timer.h"
#include "wait_until.h"

namespace hb_test
{

Queries &queries()
{
    static Queries q;
    return q;
}

void on_query(const char *dev_id)
{
    bool answer = false;
    {
        std::lock_guard<std::mutex> l(queries().mu);
        queries().ids.emplace_back(dev_id);
        answer = queries().answering.count(dev_id) != 0;
    }
    // The refresh runs after the lock is released, so the engine is never entered with the store's
    // mutex held.
    if (answer) {
        sf_refresh_dev_hb(dev_id);
    }
}

size_t query_count(const std::string &id)
{
    std::lock_guard<std::mutex> l(queries().mu);
    size_t n = 0;
    for (const std::string &q : queries().ids) {
        n += q == id ? 1 : 0;
    }
    return n;
}

void set_answering(const std::string &id, bool on)
{
    std::lock_guard<std::mutex> l(queries().mu);
    if (on) {
        queries().answering.insert(id);
    } else {
        queries().answering.erase(id);
    }
}

void HbTest::SetUp()
{
    DpTest::SetUp();
    gw_cntl_set_flag(GW_FLAG_INITED, 1);
    saved_sleep_ = system_timer_get_sleep_interval();
    system_timer_set_sleep_interval(1);
    std::lock_guard<std::mutex> l(queries().mu);
    queries().ids.clear();
    queries().answering.clear();
}

void HbTest::TearDown()
{
    system_timer_set_sleep_interval(saved_sleep_);
    DpTest::TearDown();
}

// Waits for a nonzero sleep length, advances the clock by exactly that, then waits for the sleep
// count to move. A 3000 ms sleep thus returns 3000 without real waiting.
u32 HbTest::step()
{
    u32 count = 0;
    u32 ms = 0;
    EXPECT_TRUE(vexo_test::wait_until([&] {
        count = sf_hb_sleep_count();
        ms = sf_hb_sleeping_ms();
        return ms != 0;
    }));
    vexo_test::fake_clock_advance(ms);
    EXPECT_TRUE(vexo_test::wait_until([&] { return sf_hb_sleep_count() != count; }));
    flush();
    return ms;
}

std::set<std::string> HbTest::reported(const char *key)
{
    std::set<std::string> out;
    std::lock_guard<std::mutex> l(dp_test::seen().mu);
    for (const dp_test::Publish &p : dp_test::seen().pubs) {
        if (p.protocol != 25) {
            continue;
        }
        cJSON *root = cJSON_Parse(p.text.c_str());
        // Text that fails to parse gives a null root, which cJSON's lookup and delete both accept,
        // so it adds no ids.
        const cJSON *arr = cJSON_GetObjectItemCaseSensitive(root, key);
        for (const cJSON *e = arr != nullptr ? arr->child : nullptr; e != nullptr; e = e->next) {
            out.insert(e->valuestring);
        }
        cJSON_Delete(root);
    }
    return out;
}

void HbTest::bring_online(const std::vector<std::string> &ids)
{
    for (const std::string &id : ids) {
        ASSERT_EQ(sf_refresh_dev_hb(id.c_str()), 0);
    }
    ASSERT_TRUE(step_until(
        [&] {
            const std::set<std::string> on = reported("online");
            for (const std::string &id : ids) {
                if (on.count(id) == 0) {
                    return false;
                }
            }
            return true;
        },
        40));
    // Forgets the online reports, so a later reported("online") shows only a new return.
    std::lock_guard<std::mutex> l(dp_test::seen().mu);
    dp_test::seen().pubs.clear();
}

}  // namespace hb_test
