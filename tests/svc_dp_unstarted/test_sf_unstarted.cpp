// A process whose DP engine never started: operations handed to it are
// refused, and none reaches another service's message callback.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>

#include "mem_pool.h"
#include "runtime_base.h"
#include "smart_frame.h"
#include "uni_module.h"
#include "wait_until.h"

namespace
{

std::atomic<int> g_foreign{0};
std::atomic<int> g_markers{0};

// The first callback on "cmmod", so it holds slot 0.
void first_service(msg_entry_s *msg)
{
    if (msg->pMsgData == nullptr) {
        g_markers.fetch_add(1);
        return;
    }
    g_foreign.fetch_add(1);
    Free(msg->pMsgData);
}

TEST(SfUnstarted, GroupAndSceneOperationsAreRefusedBeforeTheEngineStarts)
{
    vexo_test::start_runtime_base();
    ASSERT_EQ(cmmod_init(), 0);
    msg_id first = INVALID_MSG_ID;
    ASSERT_EQ(cmmod_reg_msgcb(first_service, &first), 0);

    using Send = i32 (*)(const sf_gw_dev_cmd_s *);
    for (Send send : {sf_send_grp_oper_cmd, sf_send_scene_oper_cmd, sf_send_gw_dev_cmd}) {
        cJSON *data = cJSON_Parse(R"({"action":0,"cids":["a"],"gid":"1","sid":"2"})");
        ASSERT_NE(data, nullptr);
        const sf_gw_dev_cmd_s cmd = {DP_CMD_MQ, data};
        EXPECT_NE(send(&cmd), 0);
        cJSON_Delete(data);
    }
    // One marker behind whatever was queued: when it ran, the rest had.
    ASSERT_EQ(cmmod_post_msg(first, nullptr, 0), 0);
    ASSERT_TRUE(vexo_test::wait_until([] { return g_markers.load() == 1; }));
    EXPECT_EQ(g_foreign.load(), 0);
}

}  // namespace
