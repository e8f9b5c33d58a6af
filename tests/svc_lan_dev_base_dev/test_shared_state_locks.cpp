// State two threads of the LAN device network change, met without any other
// ordering between the threads (run under ThreadSanitizer): a subscription's
// state, set by its delivery on the reliable sender and read by the check
// pass on the system timer; and the device base's exchange record, written
// by the exchange results on the LAN control server's thread and by the
// watchdog on the system timer. Debug lines are off: the log manager's lock
// would order the threads by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "dev_env.h"
#include "lan_dev_base.h"
#include "lan_key_exch.h"
#include "lan_pub_sub_mq.h"
#include "lan_rpc.h"
#include "uni_log.h"
#include "wait_until.h"

namespace
{

using lan_peer::Action;
using lan_peer::Request;
using vexo_test::wait_until;

// Error lines only while it lives.
class QuietLog
{
   public:
    QuietLog()
    {
        GetLogManageAttr(&level_);
        SetLogManageAttr(LOG_LEVEL_ERR);
    }
    ~QuietLog() { SetLogManageAttr(i32(level_)); }

   private:
    u32 level_ = LOG_LEVEL_DEBUG;
};

i32 ignore_push(const char *, void *) { return 0; }

bool master_saw(const std::string &param)
{
    for (const auto &r : dev_test::master().requests()) {
        if (r.method == "LAN_SUBSCRIBE" && r.param == param) {
            return true;
        }
    }
    return false;
}

TEST(DevBaseLocks, SubscriptionDeliveryMeetsTheNextCheckPass)
{
    if (!dev_test::start()) {
        GTEST_SKIP() << "no private network namespace here";
    }
    lan_rpc_session_key_set(cluster_test::local_key());
    dev_test::join_master_a();
    dev_test::master().script([](const Request &) { return Action{}; });
    // The pass after the join finds its work done or sends it.
    dev_test::advance(3000);
    QuietLog quiet;
    for (int round = 0; round < 3; ++round) {
        const std::string topic = "meet-" + std::to_string(round);
        lan_sub_cfg_s c = {};
        snprintf(c.topic, sizeof(c.topic), "%s", topic.c_str());
        c.handler = ignore_push;
        ASSERT_EQ(lan_pub_sub_mq_add_subscribe_service(&c), 0);
        // The pass 3 s later queues the subscription; the master's answer
        // sets the entry's state on the reliable sender.
        dev_test::advance(3000);
        ASSERT_TRUE(wait_until([&] { return master_saw("{\"topic\":\"" + topic + "\"}"); }));
        // The next pass reads that state on the system timer; nothing but
        // the state's own lock orders the two threads.
        dev_test::advance(30000);
    }
}

TEST(DevBaseLocks, ExchangeResultsMeetTheWatchdog)
{
    if (!dev_test::start()) {
        GTEST_SKIP() << "no private network namespace here";
    }
    lan_rpc_session_key_set(cluster_test::local_key());
    dev_test::back_to_waiting();
    // The join arms the watchdog; the subscription pass after it is over
    // before the exchanges start.
    dev_test::join_master_a();
    dev_test::advance(5000);
    QuietLog quiet;
    std::atomic<bool> stop{false};
    std::atomic<int> tried{0};
    // Exchanges that fail at the proof: each one's results (phase 1, then
    // the failure) change the record on the LAN control server's thread,
    // while the watchdog, never satisfied, keeps expiring on the system
    // timer.
    std::thread exchanges([&] {
        lan_peer::Key16 k{};
        memcpy(k.data(), cluster_test::kLocalKey, 16);
        while (!stop) {
            lan_peer::KxInitiator kx(k, "127.0.0.1", LAN_KEY_EXCH_PORT);
            if (kx.connected() && kx.send_rand_a()) {
                kx.answer(true);
                kx.closed(2000);
            }
            tried++;
        }
    });
    const u32 seq_before = lan_dev_base_get_seq();
    for (u32 ms : {60000u, 80000u, 100000u}) {
        const int before = tried.load();
        ASSERT_TRUE(wait_until([&] { return tried.load() > before; }));
        dev_test::advance(ms);
    }
    stop = true;
    exchanges.join();
    // The watchdog did expire meanwhile.
    EXPECT_NE(lan_dev_base_get_seq(), seq_before);
}

}  // namespace
