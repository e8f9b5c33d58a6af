// The device base's and publish/subscribe's threads at once: exchanges on
// the LAN control server's thread, joins and watchdog expiries on the
// system timer, deliveries on the reliable sender, pushes, reports and
// callback replacements from host threads (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dev_env.h"
#include "lan_dev_base.h"
#include "lan_key_exch.h"
#include "lan_pub_sub_mq.h"
#include "lan_rpc.h"
#include "scene_linkage_lan_base.h"
#include "wait_until.h"

namespace
{

using lan_peer::Action;
using lan_peer::Request;

std::atomic<int> g_delivered{0};
i32 count_push(const char *, void *)
{
    g_delivered++;
    return 0;
}
i32 detect_a(const char *, const char *, const char *) { return 0; }
i32 detect_b(const char *, const char *, const char *) { return 0; }

TEST(DevBaseRaces, ExchangesJoinsWatchdogDeliveriesAndPushesAtOnce)
{
    if (!dev_test::start()) {
        GTEST_SKIP() << "no private network namespace here";
    }
    lan_rpc_session_key_set(cluster_test::local_key());
    dev_test::back_to_waiting();
    dev_test::join_master_a();
    dev_test::master().script([](const Request &) { return Action{}; });
    lan_pub_node_s *pub = nullptr;
    ASSERT_EQ(lan_pub_sub_mq_add_publish_service("race", &pub), 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Exchanges, failing every other time, from loopback.
    threads.emplace_back([&] {
        lan_peer::Key16 k{};
        memcpy(k.data(), cluster_test::kLocalKey, 16);
        for (int i = 0; i < 6 && !stop; ++i) {
            lan_peer::KxInitiator kx(k, "127.0.0.1", LAN_KEY_EXCH_PORT);
            if (kx.connected() && kx.send_rand_a()) {
                kx.answer(i % 2 == 1);
                kx.closed(2000);
            }
        }
    });
    // Subscriptions, publications and pushes.
    threads.emplace_back([&] {
        for (int i = 0; i < 20 && !stop; ++i) {
            lan_sub_cfg_s c = {};
            snprintf(c.topic, sizeof(c.topic), "race");
            c.handler = count_push;
            ASSERT_EQ(lan_pub_sub_mq_add_subscribe_service(&c), 0);
            lan_pub_sub_mq_publish(pub, R"({"i":1})");
            lan_pub_sub_mq_push_local(R"({"topic":"race","content":{},"src_id":"x"})");
        }
    });
    // Reports of nodes while the host replaces the rule callback.
    threads.emplace_back([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            lan_scene_linkage_base_reg_detect_local(i % 2 == 0 ? detect_a : detect_b);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            lan_linkage_mq_recv("node-1", R"({"dps":{"1":true},"cid":"d"})", reinterpret_cast<void *>(1));
            lan_dp_condition_detect("dev", R"({"1":true})");
            (void)lan_scene_linkage_master_is_alive();
            (void)lan_dev_base_get_seq();
        }
    });
    // Joins, losses and watchdog expiries on the system timer.
    for (int round = 0; round < 2; ++round) {
        dev_test::back_to_waiting();
        dev_test::join_master_a();
        dev_test::advance(60000);
    }
    stop = true;
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_GE(g_delivered.load(), 1);
    lan_scene_linkage_base_reg_detect_local(nullptr);
    lan_rpc_session_key_set(cluster_test::local_key());
}

}  // namespace
