/*
 * Puts the gateway into a known state before each sub-device test and gives the tests direct
 * access to its registry, its store and its background work. Set-up starts the services once per
 * process, empties what earlier tests left, then registers callbacks that write one line per event
 * into a shared, mutex-guarded log. A test typically registers a device with bind_local, runs the
 * bind work itself, and then looks at the log, the registry copy or the stored descriptions.
 * Tear-down empties the registry and replaces the callbacks with empty tables.
 */
#include "subdev_env.h"

#include <gtest/gtest.h>
#include <string.h>

#include "gw_dev_bind.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "kvs.h"
#include "mqc_pending.h"
#include "smart_frame.h"
#include "uni_module.h"
#include "uni_work_queue.h"

namespace subdev_test
{

void HostEvents::add(const std::string &e)
{
    std::lock_guard<std::mutex> l(mu);
    order.push_back(e);
}

std::vector<std::string> HostEvents::all()
{
    // The copy is made under the lock, so the caller can walk it while callbacks go on adding.
    std::lock_guard<std::mutex> l(mu);
    return order;
}

size_t HostEvents::count_prefix(const std::string &prefix)
{
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (const auto &e : order) {
        // An entry shorter than the prefix simply compares unequal. The match is on leading
        // characters only: "reset:sub-1" also counts "reset:sub-10:0", so end the prefix with a
        // colon where ids may overlap.
        n += e.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

HostEvents &events()
{
    static HostEvents e;
    return e;
}

namespace
{

void on_bind_result(const char *id, i32 rc)
{
    events().add("bind:" + std::string(id) + ":" + std::to_string(rc));
}
void on_reset(const char *id, u8 type)
{
    events().add("reset:" + std::string(id) + ":" + std::to_string(type));
}
void on_del(const char *id)
{
    events().add("del:" + std::string(id));
}

i32 collect(dev_desc_if_s *d, void *data)
{
    static_cast<std::vector<dev_desc_if_s> *>(data)->push_back(*d);
    return 0;
}

void clear_registry()
{
    gw_dev_lock();
    while (get_gw_cntl()->dev_list != nullptr) {
        __gw_lc_unbind_device_unlock(get_gw_cntl()->dev_list->dev_if.id);
    }
    gw_dev_unlock();
}

}  // namespace

void SubDevTest::SetUp()
{
    CloudApiTest::SetUp();
    // Runs for the first test only; && stops at the first failure, and that result is kept, so
    // every later test in the process fails at the assertion too.
    static const bool started = cmmod_init() == 0 && vx_work_queue_init() == 0 && smart_frame_init() == 0;
    ASSERT_TRUE(started);
    set_mode(DYNAMIC_TLS_MODE_CERT);
    mqc_pending_set_nw_status(2);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    gw_cntl_set_flag(GW_FLAG_LIST_SYNCED, 1);
    gw_set_subdev_max_cnt(200);
    clear_registry();
    wd_dev_if_delete_all();
    kvs_fuzzy_delete("sub_");
    {
        // The log is emptied before the callbacks are registered, so it starts with this test's
        // events. The inner block releases the mutex, which add() needs, before that registration.
        std::lock_guard<std::mutex> l(events().mu);
        events().order.clear();
    }
    gw_cbs_intf_s gcbs{};
    gcbs.gw_dev_bind_result_cb = on_bind_result;
    gcbs.gw_dev_del_cb = on_del;
    gw_register_gw_cbs(&gcbs);
    iot_cbs_intf_s cbs{};
    cbs.dev_reset_cb = on_reset;
    gw_register_cbs(&cbs);
}

void SubDevTest::TearDown()
{
    clear_registry();
    // Empty tables go in before the base class tears down, so its work no longer reaches the event
    // log.
    gw_cbs_intf_s none{};
    gw_register_gw_cbs(&none);
    iot_cbs_intf_s no_cbs{};
    gw_register_cbs(&no_cbs);
    CloudApiTest::TearDown();
}

i32 SubDevTest::bind_local(const std::string &id, u8 tp)
{
    const gw_attr_s attrs[2] = {{3, "1.0.0"}, {9, "2.0"}};
    const std::string pk = "pk_" + std::to_string(tp);
    return gw_bind_device(tp, 0, 0, id.c_str(), pk.c_str(), "", "1.0.0", attrs, 2, 0, 0, 0, 0, 0);
}

void SubDevTest::run_bind()
{
    __tmm_dev_bind_work(nullptr);
}

void SubDevTest::run_if_sync()
{
    __tmm_dev_if_sync_work(nullptr);
}

void SubDevTest::run_list_sync()
{
    __tmm_get_dev_list_work(nullptr);
}

bool SubDevTest::record(const std::string &id, dev_cntl_s *out)
{
    gw_dev_lock();
    const dev_cntl_s *dev = get_dev_cntl_unlock(id.c_str());
    if (dev != nullptr) {
        // A bytewise copy: next is cleared so that nobody walks the live list from it without the
        // lock. When the id is unknown, out is left as it was.
        memcpy(out, dev, sizeof(*out));
        out->next = nullptr;
    }
    gw_dev_unlock();
    // After the unlock the pointer is only compared with null, not followed.
    return dev != nullptr;
}

std::vector<dev_desc_if_s> SubDevTest::stored()
{
    std::vector<dev_desc_if_s> out;
    wd_dev_if_traversal_all(collect, &out);
    return out;
}

bool SubDevTest::stored_one(const std::string &id, dev_desc_if_s *out)
{
    for (const auto &d : stored()) {
        if (id == d.id) {
            *out = d;
            return true;
        }
    }
    return false;
}

}  // namespace subdev_test
