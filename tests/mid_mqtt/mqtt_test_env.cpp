/*
 * Puts the session library on a test-controlled clock and collects what its callbacks report.
 * mqtt_env_start swaps the system table once per process, then empties the shared recorder for the
 * coming test. Client turns ClientOptions into library calls in a fixed order: create the handle,
 * register callbacks, set addresses and extra topic, start. From then on the callbacks write to
 * the one Recorder that recorder() returns, and tests poll it through locked copies. As the
 * recorder is shared, results of two clients in one test land in the same lists.
 */
#include "mqtt_test_env.h"

#include <string.h>

#include <chrono>
#include <thread>

#include "platform_tables.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "vexo_hal.h"
#include "wait_until.h"

namespace vexo_test
{
namespace
{

// The tick the library reads, moved by mqtt_tick_advance alone; without an advance no time passes
// for timers that run on it.
std::atomic<u64> g_tick{1000000};

u64 test_tick()
{
    return g_tick.load();
}

// Sleeps of the library pass in a few milliseconds: delays of seconds
// (back-off, pre-connect, waits polled in 100-ms steps) become short while
// their order and count stay.
void short_sleep(u32 ms)
{
    // 0 and 1 ms stay as they are, 2 to 99 become 2, and 100 or more become 4, so a 5000 ms delay
    // takes about 4 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 2 ? ms : (ms < 100 ? 2 : 4)));
}

os_system_intf_s g_table{};

void conn_cb()
{
    recorder().conns.fetch_add(1);
}
void disconn_cb()
{
    recorder().disconns.fetch_add(1);
}
void deny_cb(u8 count)
{
    std::lock_guard<std::mutex> lock(recorder().mu);
    recorder().denies.push_back(count);
}

}  // namespace

std::atomic<void (*)(mqtt_hand_s *)> g_recv_hook{nullptr};
std::atomic<mqtt_hand_s *> g_hook_hand{nullptr};

void mqtt_env_start()
{
    // The static initialiser runs once and keeps its result: after a failed cmmod_init every later
    // call fails the assertion below too. The table goes in before cmmod_init, so that the module
    // starts on the test's tick and sleep.
    static const bool once = [] {
        start_runtime_base();
        restore_table(INTF_SYSTEM);
        g_table = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
        g_table.get_systemtickcount = test_tick;
        g_table.system_sleep = short_sleep;
        install_table(INTF_SYSTEM, &g_table);
        return cmmod_init() == 0;
    }();
    ASSERT_TRUE(once);
    recorder().reset();
    g_recv_hook.store(nullptr);
}

void mqtt_tick_advance(u64 ms)
{
    g_tick.fetch_add(ms);
}

Recorder &recorder()
{
    static Recorder r;
    return r;
}

void Recorder::reset()
{
    std::lock_guard<std::mutex> lock(mu);
    payloads.clear();
    results.clear();
    denies.clear();
    conns = 0;
    disconns = 0;
    recv_len_mismatch = 0;
}

size_t Recorder::payload_count()
{
    std::lock_guard<std::mutex> lock(mu);
    return payloads.size();
}

size_t Recorder::result_count()
{
    std::lock_guard<std::mutex> lock(mu);
    return results.size();
}

std::vector<i32> Recorder::results_copy()
{
    std::lock_guard<std::mutex> lock(mu);
    return results;
}

std::vector<std::string> Recorder::payloads_copy()
{
    std::lock_guard<std::mutex> lock(mu);
    return payloads;
}

void rec_recv(char *payload, i32 len)
{
    // A payload with a NUL inside it counts as a mismatch as well, since strlen stops there.
    if (strlen(payload) != static_cast<size_t>(len)) {
        recorder().recv_len_mismatch.fetch_add(1);
    }
    {
        std::lock_guard<std::mutex> lock(recorder().mu);
        recorder().payloads.emplace_back(payload);
    }
    // The hook runs after the lock is released, because mu is not recursive and a hook may read
    // the recorder or quit the client.
    auto hook = g_recv_hook.load();
    if (hook != nullptr) {
        hook(g_hook_hand.load());
    }
}

void rec_result(i32 op_ret, void *)
{
    std::lock_guard<std::mutex> lock(recorder().mu);
    recorder().results.push_back(op_ret);
}

Client::Client(const ClientOptions &opt)
{
    std::vector<const char *> hosts;
    for (const std::string &host : opt.hosts) {
        hosts.push_back(host.c_str());
    }
    std::vector<const char *> wakeup;
    for (const std::string &host : opt.wakeup_hosts) {
        wakeup.push_back(host.c_str());
    }
    const mqtt_login_s login{opt.topic.c_str(), opt.client_id.c_str(), opt.user.c_str(),
                             opt.password.c_str()};
    mqtt_hand_s *h = nullptr;
    if (create_mqtt_hand(hosts.data(), static_cast<u8>(hosts.size()), opt.port, opt.tls, &login, opt.alive,
                         rec_recv, wakeup.data(), static_cast<u8>(wakeup.size()), 0, &h) != 0) {
        return;
    }
    mqtt_register_cb(h, conn_cb, disconn_cb, deny_cb, opt.permit, nullptr);
    if (!opt.stored_addrs.empty()) {
        std::vector<const char *> stored;
        for (const std::string &a : opt.stored_addrs) {
            stored.push_back(a.c_str());
        }
        mqtt_set_stored_addrs(h, stored.data(), static_cast<u8>(stored.size()));
    }
    if (!opt.extra_topic.empty()) {
        mqtt_book_additional_topic(h, opt.extra_topic.c_str());  // no socket yet: kept for the connect
    }
    if (mqtt_client_start(h, "mq_test_task") != 0) {
        // Without a running task the handle is released here, and hand_ stays null so that ok()
        // reports the failure.
        release_mqtt_hand(h);
        return;
    }
    hand_ = h;
}

Client::~Client()
{
    quit();
}

void Client::quit()
{
    if (hand_ != nullptr) {
        mqtt_client_quit(hand_);
        hand_ = nullptr;
    }
}

bool Client::wait_connected(int timeout_ms) const
{
    return wait_until([this] { return get_mqtt_conn_stat(hand_) == 1; }, timeout_ms);
}

}  // namespace vexo_test
