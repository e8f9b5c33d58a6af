// The upgrade suites' fixture: the cloud API fixture (stand-in, gateway
// identity, plain HTTP) with "cmmod", the work queue and the system timers
// on the test tick, the upgrade service started once with recording host
// callbacks, and its message-layer calls and sequence items recorded.
#pragma once

#include <cjson/cJSON.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api_env.h"
#include "svc_upgrade.h"
#include "upgrade_api.h"

namespace upg_test
{

struct GwCall {
    fw_ug_info_s fw;
    u8 ext_stat;  // the extended state while the callback ran
};

struct DevCall {
    std::string dev_id;
    fw_ug_info_s fw;
    u8 ext_stat;
};

struct Item {
    u8 id;
    i32 value;
};

struct ProgressCall {
    u32 percent;
    std::string cid;
    u8 tp;
};

// What the service did, across threads.
class Seen
{
   public:
    void clear();
    std::vector<GwCall> gw() const;
    std::vector<DevCall> dev() const;
    std::vector<Item> items() const;
    std::vector<ProgressCall> progress() const;
    bool has_item(u8 id, i32 value) const;

    void add_gw(const GwCall &c);
    void add_dev(const DevCall &c);
    void add_item(const Item &i);
    void add_progress(const ProgressCall &p);

   private:
    mutable std::mutex mu_;
    std::vector<GwCall> gw_;
    std::vector<DevCall> dev_;
    std::vector<Item> items_;
    std::vector<ProgressCall> progress_;
};

Seen &seen();
// What the host's callbacks do besides recording (run on the worker).
extern std::function<void(const fw_ug_info_s *)> g_on_gw;
extern std::function<void(const char *, const fw_ug_info_s *)> g_on_dev;
// The protocol-15 handler the service registered.
i32 notice(const std::string &data_json);
// The network status the service sees.
void set_nw(u8 status);

class UpgradeTest : public api_test::CloudApiTest
{
   protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Everything posted to "cmmod" and queued on the worker so far has run.
    static void settle();
    // The test tick moves on; due timers run (and what they queue, settled).
    static void advance_ms(u64 ms);
    // Runs the gateway and sub-device detection once now.
    static void detect_now();
    // Bodies recorded for an API (without "t").
    std::vector<std::string> bodies(const std::string &api) const;
    void script(const std::string &api, const std::string &result, int times = 0);
    void script_error(const std::string &api, const std::string &code, int times = 0);
};

// The attribute bit (uddd) of a sub-device that takes silent upgrades.
inline constexpr i32 kSilent = 1 << 25;

// A sub-device in the registry.
void bind_sub(const std::string &id, const std::string &schema_id, i32 uddd, bool online, i32 bind = 1);
void unbind_all_subs();

}  // namespace upg_test
