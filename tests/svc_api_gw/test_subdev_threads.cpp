// Host threads report online states, heartbeats and versions of
// sub-devices while the list sync removes some of them and the version
// pushes run: every walk holds the device mutex only for its copies. The
// heartbeat manager runs, as on a host that reports heartbeats: before its
// init a heartbeat is refused before it touches the record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gw_dev_bind.h"
#include "subdev_env.h"
#include "vexo_gw_com_api.h"

namespace subdev_test
{
namespace
{

TEST_F(SubDevTest, HostThreadsRunBesideTheListSyncAndVersionPushes)
{
    ASSERT_EQ(vexo_iot_sys_mag_hb_send_init([](const char *) {}, 60000), 0);
    constexpr int kDevices = 12;
    std::vector<std::string> ids;
    std::vector<std::string> kept;
    for (int i = 0; i < kDevices; ++i) {
        ids.push_back("sub-t" + std::to_string(i));
        ASSERT_EQ(bind_local(ids.back(), static_cast<u8>(i % 2 == 0 ? 10 : 3)), 0);
        if (i % 3 != 0) {
            kept.push_back(ids.back());
        }
    }
    for (int i = 0; i < kDevices; ++i) {
        run_bind();
    }
    ASSERT_EQ(events().count_prefix("bind:"), static_cast<size_t>(kDevices));
    sim->set_sub_nodes(kept);

    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            const gw_attr_s attrs[2] = {{3, "1.0.0"}, {9, "2.0"}};
            u32 round = 0;
            while (!stop.load()) {
                for (const auto &id : ids) {
                    dev_cntl_s *dev = get_dev_cntl(id.c_str());
                    put_dev_cntl(dev);
                    vexo_iot_dev_online_update(id.c_str(), static_cast<u8>(round % 2), 0);
                    vexo_iot_fresh_dev_hb(id.c_str());
                    const std::string ver = "1.0." + std::to_string((round + t) % 5);
                    gw_subdevice_update(id.c_str(), ver.c_str(), attrs, 2, 0);
                }
                ++round;
            }
        });
    }
    run_list_sync();
    run_if_sync();
    stop = true;
    for (auto &h : hosts) {
        h.join();
    }
    for (int i = 0; i < kDevices; ++i) {
        dev_cntl_s rec;
        EXPECT_EQ(record(ids[i], &rec), i % 3 != 0) << ids[i];
    }
    EXPECT_EQ(events().count_prefix("del:"), 2u);  // sub-t0 and sub-t6 (type 10)
}

// The cloud binds write the devices' online states under the device mutex
// while host threads report the same devices online.
TEST_F(SubDevTest, OnlineUpdatesRunBesideTheCloudBinds)
{
    constexpr int kDevices = 8;
    std::vector<std::string> ids;
    for (int i = 0; i < kDevices; ++i) {
        ids.push_back("sub-b" + std::to_string(i));
        ASSERT_EQ(bind_local(ids.back(), 3), 0);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&] {
            while (!stop.load()) {
                for (const auto &id : ids) {
                    vexo_iot_dev_online_update(id.c_str(), 1, 1);
                }
            }
        });
    }
    for (int i = 0; i < kDevices; ++i) {
        run_bind();
    }
    stop = true;
    for (auto &h : hosts) {
        h.join();
    }
    EXPECT_EQ(events().count_prefix("bind:"), static_cast<size_t>(kDevices));
    for (const auto &id : ids) {
        dev_cntl_s rec;
        ASSERT_TRUE(record(id, &rec)) << id;
        EXPECT_EQ(rec.dev_if.bind, 1u) << id;
        EXPECT_EQ(rec.online, 1u) << id;
    }
}

}  // namespace
}  // namespace subdev_test
