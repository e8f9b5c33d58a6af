// The parts of the message layer that need no session: the dispatch table's
// limits, extension registrations and the low-power packets.
#include <gtest/gtest.h>

#include <cstring>

#include "gw_intf.h"
#include "mqc_app.h"
#include "mqc_env.h"

namespace
{

using namespace mqc_test;

// Every test begins with a freshly initialised layer, so handlers and extension names from one
// test cannot fill or clash with the next. If the init fails, the ASSERT in SetUp keeps the test
// body from running.
class Tables : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        env_start();
        ASSERT_EQ(mqc_app_init(), 0);
    }
};

TEST_F(Tables, DispatchTableHoldsThirty)
{
    // The refused null handler takes no slot: the loop after it can still make MQC_HANDLER_CNT_MAX
    // registrations.
    EXPECT_EQ(mqc_app_register_cb(1, nullptr), -2);
    for (int i = 0; i < MQC_HANDLER_CNT_MAX; ++i) {
        ASSERT_EQ(mqc_app_register_cb(i, handler_a), 0);
    }
    // Id 99 is new to the table, so -2 here means that the table is full.
    EXPECT_EQ(mqc_app_register_cb(99, handler_a), -2);
    // A new start of the layer empties it.
    ASSERT_EQ(mqc_app_init(), 0);
    EXPECT_EQ(mqc_app_register_cb(99, handler_a), 0);
}

TEST_F(Tables, ExtensionRegistrationRules)
{
    struct Case {
        i32 (*fn)(const char *, mqc_ext_proto_handler_cb);
        const char *name;
        mqc_ext_proto_handler_cb handler;
        i32 expect;
    };
    const std::string longest(32, 'n');
    const std::string too_long(33, 'n');
    // The rows run in order on the same tables. The second "sigQry" gets -4 because the first
    // still holds the name, while the third succeeds because the app side keeps its names apart
    // from the sdk side. Names may have 32 characters, not 33.
    const Case cases[] = {
        {mqc_sdk_reg_ext_proto, "sigQry", ext_sdk, 0},
        {mqc_sdk_reg_ext_proto, "sigQry", ext_sdk, -4},
        {mqc_app_reg_ext_proto, "sigQry", ext_app, 0},
        {mqc_app_reg_ext_proto, nullptr, ext_app, -2},
        {mqc_app_reg_ext_proto, "x", nullptr, -2},
        {mqc_app_reg_ext_proto, longest.c_str(), ext_app, 0},
        {mqc_app_reg_ext_proto, too_long.c_str(), ext_app, -2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.fn(c.name, c.handler), c.expect) << (c.name != nullptr ? c.name : "null");
    }
    EXPECT_EQ(mqc_app_unreg_ext_proto("absent"), 0);
    EXPECT_EQ(mqc_app_unreg_ext_proto(nullptr), -2);
    EXPECT_EQ(mqc_sdk_unreg_ext_proto("sigQry"), 0);
    // Succeeds only because the name was released just before; otherwise it would answer -4 as in
    // the table.
    EXPECT_EQ(mqc_sdk_reg_ext_proto("sigQry", ext_sdk), 0);
}

TEST_F(Tables, WakeupAndHeartbeatBytes)
{
    Gateway gw;
    set_gateway(gw);
    u8 buf[12];
    // A known filler shows whether a refused call has touched the buffer.
    std::memset(buf, 0xEE, sizeof buf);
    u32 len = 8;
    EXPECT_EQ(mqc_get_wakeup_data(buf, &len), -2);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(mqc_get_wakeup_data(nullptr, &len), -2);
    // len carries the room available in and the bytes written out. The packet needs 9: five fixed
    // bytes and a four-byte CRC.
    len = 9;
    ASSERT_EQ(mqc_get_wakeup_data(buf, &len), 0);
    EXPECT_EQ(len, 9u);
    const u32 crc = crc32(kLocalKey);
    // The second byte, 7, equals the number of bytes after it. The CRC of the local key follows
    // with its highest byte first.
    const u8 expect[9] = {0x30, 0x07, 0x00, 0x01, 0x77, static_cast<u8>(crc >> 24), static_cast<u8>(crc >> 16),
                          static_cast<u8>(crc >> 8), static_cast<u8>(crc)};
    EXPECT_EQ(std::memcmp(buf, expect, 9), 0);

    len = 1;
    EXPECT_EQ(mqc_get_heartbeat_data(buf, &len), -2);
    len = 2;
    ASSERT_EQ(mqc_get_heartbeat_data(buf, &len), 0);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(buf[0], 0xF0);
    EXPECT_EQ(buf[1], 0x00);
}

}  // namespace
