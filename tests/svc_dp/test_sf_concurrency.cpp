// Host threads reporting while commands arrive and publish results come
// back out of order on another thread: the registry, the caches and the
// publish states stay consistent (run under ThreadSanitizer too).
#include <cjson/cJSON.h>
#include <string.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dp_fixture.h"
#include "gw_dev_priv.h"
#include "wait_until.h"

using namespace dp_test;

namespace
{

// Completes held publishes in a random order until told to stop and none
// is left.
class Completer
{
   public:
    Completer() : thread_([this] { run(); }) {}
    // Returns only after run() has found no held publish left, so leaving the scope also drains
    // the results.
    ~Completer()
    {
        stop_ = true;
        thread_.join();
    }

   private:
    // The fixed seed repeats the sequence of random numbers, but the order of completion still
    // varies with what is pending at each scan.
    void run()
    {
        std::mt19937 rng(7);
        for (;;) {
            mqtt_pub_result_cb cb = nullptr;
            void *ctx = nullptr;
            {
                std::lock_guard<std::mutex> l(seen().mu);
                std::vector<size_t> pending;
                for (size_t i = 0; i < seen().pubs.size(); ++i) {
                    if (seen().pubs[i].cb != nullptr) {
                        pending.push_back(i);
                    }
                }
                if (!pending.empty()) {
                    // The reference is good only under the lock, as another thread's push_back may
                    // move the vector. The callback is therefore copied out, cleared so it runs
                    // once, and called unlocked, because it may publish again.
                    Publish &p = seen().pubs[pending[rng() % pending.size()]];
                    cb = p.cb;
                    ctx = p.context;
                    p.cb = nullptr;
                }
            }
            if (cb != nullptr) {
                // stop_ is looked at only when a scan found nothing held, so a stop request waits
                // behind pending publishes.
                cb(0, ctx);
            } else if (stop_) {
                return;
            } else {
                std::this_thread::yield();
            }
        }
    }
    // Declared before thread_, so it is initialised before the thread that reads it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(DpTest, HostThreadsReportWhileCommandsArrive)
{
    constexpr int kThreads = 4;
    constexpr int kReports = 150;
    std::vector<std::string> ids;
    for (int t = 0; t < kThreads; ++t) {
        ids.push_back("conc" + std::to_string(t));
        bind_device(ids.back());
    }
    // Set before any thread starts, so results come only from the Completer, in its random order.
    g_ack = Ack::Hold;
    {
        Completer completer;
        std::vector<std::thread> hosts;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied because the loop changes it; ids is shared by reference and no longer
            // grows. Each thread reports for its own device, so that device's last report is v =
            // 150.
            hosts.emplace_back([&, t] {
                for (int v = 1; v <= kReports; ++v) {
                    const std::string dps =
                        "{\"2\":" + std::to_string(v % 101) + ",\"3\":\"v" + std::to_string(v) + "\"}";
                    EXPECT_EQ(sf_obj_dp_report_async(ids[t].c_str(), dps.c_str(), 0), 0);
                }
            });
        }
        for (int i = 0; i < kReports; ++i) {
            const std::string cmd = "{\"cid\":\"" + ids[i % kThreads] +
                                    "\",\"dps\":{\"2\":" + std::to_string(i % 101) +
                                    ",\"3\":\"c\",\"1\":" + (i % 2 ? "true" : "false") + "}}";
            cJSON *tree = cJSON_Parse(cmd.c_str());
            const sf_gw_dev_cmd_s c{DP_CMD_MQ, tree};
            ASSERT_EQ(sf_send_gw_dev_cmd(&c), 0);
        }
        for (std::thread &h : hosts) {
            h.join();
        }
        // Runs while the Completer is still alive, so publishes made by the remaining queued
        // messages also get their results.
        flush();
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(ids[t]);
        gw_dev_lock();
        dp_cntl_s &v = dp(ids[t].c_str(), 2);
        dp_cntl_s &s = dp(ids[t].c_str(), 3);
        // 150 % 101 is 49, the last report's value, within the schema's 0..100. Commands leave no
        // trace here, since on_obj only records them.
        EXPECT_EQ(v.prop.prop_value.value, kReports % 101);
        EXPECT_EQ(v.pv_stat, PV_STAT_CLOUD);
        EXPECT_STREQ(s.prop.prop_str.value, ("v" + std::to_string(kReports)).c_str());
        EXPECT_EQ(s.pv_stat, PV_STAT_CLOUD);
        gw_dev_unlock();
    }
    std::lock_guard<std::mutex> l(seen().mu);
    // One host callback for each command, none lost or doubled.
    EXPECT_EQ(seen().cmds.size(), static_cast<size_t>(kReports));
}

}  // namespace
