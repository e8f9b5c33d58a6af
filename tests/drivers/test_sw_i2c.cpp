// The software I2C master against a simulated open-drain bus with one
// scripted slave: every case compares the decoded bus trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pin_sim.h"
#include "vexo_hal.h"
#include "vexo_i2c.h"

namespace
{

using vexo_test::I2cSlaveScript;
using vexo_test::PinSim;

constexpr u8 kSda = 4;
constexpr u8 kScl = 5;
constexpr u32 kTimeout = 3;

// One software bus per port for the whole process (objects are never
// removed): port 0 polls a held clock kTimeout extra times.
i2c_dev_s *sw_bus(u8 port = 0, u32 timeout = kTimeout)
{
    driver_node_s *node = vexo_driver_find(DRIVER_CLASS_I2C, port);
    if (node == nullptr) {
        const sw_i2c_cfg_s cfg{kSda, kScl, 0, timeout};
        EXPECT_EQ(vexo_sw_i2c_register(port, &cfg), 0);
        node = vexo_driver_find(DRIVER_CLASS_I2C, port);
    }
    return reinterpret_cast<i2c_dev_s *>(node);
}

class SwI2c : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        vexo_os_intf_init();
        sim_ = &PinSim::install(kSda, kScl);
        bus_ = sw_bus();
        ASSERT_NE(bus_, nullptr);
    }

    i32 xfer(std::vector<i2c_msg_s> &msgs)
    {
        return vexo_i2c_xfer(bus_, msgs.data(), static_cast<u8>(msgs.size()));
    }

    PinSim *sim_ = nullptr;
    i2c_dev_s *bus_ = nullptr;
};

TEST_F(SwI2c, WriteSendsAddressAndBytesThenStop)
{
    sim_->set_slave(I2cSlaveScript{});
    u8 data[] = {0x01, 0x02};
    std::vector<i2c_msg_s> msgs{{0x50, 0, 2, data}};
    EXPECT_EQ(xfer(msgs), 0);
    EXPECT_EQ(sim_->trace(), "S w:A0+ w:01+ w:02+ P");
    // The message is consumed as it goes.
    EXPECT_EQ(msgs[0].len, 0);
    EXPECT_EQ(msgs[0].buf, data + 2);
}

TEST_F(SwI2c, ReadAcknowledgesAllButTheLastByte)
{
    I2cSlaveScript slave;
    slave.read_data = {0x11, 0x22, 0x33};
    sim_->set_slave(slave);
    u8 buf[3] = {};
    EXPECT_EQ(vexo_i2c_master_recv(bus_, 0x50, 0, buf, 3), 0);
    EXPECT_EQ(sim_->trace(), "S w:A1+ r:11+ r:22+ r:33- P");
    EXPECT_EQ(std::vector<u8>(buf, buf + 3), (std::vector<u8>{0x11, 0x22, 0x33}));
}

TEST_F(SwI2c, LongReadAcknowledges299Of300)
{
    I2cSlaveScript slave;
    for (int i = 0; i < 300; ++i) {
        slave.read_data.push_back(static_cast<u8>(i));
    }
    sim_->set_slave(slave);
    std::vector<u8> buf(300);
    std::vector<i2c_msg_s> msgs{{0x50, I2C_FLAG_RD, 300, buf.data()}};
    EXPECT_EQ(xfer(msgs), 0);
    std::string expected = "S w:A1+";
    for (int i = 0; i < 300; ++i) {
        char token[16];
        snprintf(token, sizeof(token), " r:%02X%c", i & 0xFF, i < 299 ? '+' : '-');
        expected += token;
    }
    EXPECT_EQ(sim_->trace(), expected + " P");
    EXPECT_EQ(buf, slave.read_data);
}

TEST_F(SwI2c, CombinedTransferUsesRepeatedStartUnlessNoStart)
{
    I2cSlaveScript slave;
    slave.read_data = {0xAB, 0xCD};
    sim_->set_slave(slave);
    u8 reg = 0x10;
    u8 buf[2] = {};
    std::vector<i2c_msg_s> msgs{{0x50, 0, 1, &reg}, {0x50, I2C_FLAG_RD, 2, buf}};
    EXPECT_EQ(xfer(msgs), 0);
    EXPECT_EQ(sim_->trace(), "S w:A0+ w:10+ Sr w:A1+ r:AB+ r:CD- P");
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[1], 0xCD);

    sim_ = &PinSim::install(kSda, kScl);
    sim_->set_slave(I2cSlaveScript{});
    u8 head = 0x10;
    u8 tail[] = {0x20, 0x30};
    msgs = {{0x50, 0, 1, &head}, {0x50, I2C_FLAG_NO_START, 2, tail}};
    EXPECT_EQ(xfer(msgs), 0);
    EXPECT_EQ(sim_->trace(), "S w:A0+ w:10+ w:20+ w:30+ P");
}

TEST_F(SwI2c, TenBitAddresses)
{
    I2cSlaveScript slave;
    slave.address = 0x2A5;
    slave.ten_bit = true;
    slave.read_data = {0x5A};
    sim_->set_slave(slave);
    u8 byte = 0;
    EXPECT_EQ(vexo_i2c_master_recv(bus_, 0x2A5, I2C_FLAG_ADDR_10BIT, &byte, 1), 0);
    EXPECT_EQ(sim_->trace(), "S w:F4+ w:A5+ Sr w:F5+ r:5A- P");
    EXPECT_EQ(byte, 0x5A);

    sim_ = &PinSim::install(kSda, kScl);
    sim_->set_slave(slave);
    const u8 data[] = {0x01};
    EXPECT_EQ(vexo_i2c_master_send(bus_, 0x2A5, I2C_FLAG_ADDR_10BIT, data, 1), 0);
    EXPECT_EQ(sim_->trace(), "S w:F4+ w:A5+ w:01+ P");
}

TEST_F(SwI2c, AddressIsTriedThreeTimes)
{
    I2cSlaveScript absent;
    absent.address = 0x51;
    sim_->set_slave(absent);
    const u8 data[] = {0x01};
    EXPECT_EQ(vexo_i2c_master_send(bus_, 0x50, 0, data, 1), -1);
    EXPECT_EQ(sim_->trace(), "S w:A0- P S w:A0- P S w:A0- P");

    sim_ = &PinSim::install(kSda, kScl);
    I2cSlaveScript late;
    late.address_nacks = 2;
    sim_->set_slave(late);
    EXPECT_EQ(vexo_i2c_master_send(bus_, 0x50, 0, data, 1), 0);
    EXPECT_EQ(sim_->trace(), "S w:A0- P S w:A0- P S w:A0+ w:01+ P");
}

TEST_F(SwI2c, IgnoreNackSendsTheDataAnyway)
{
    I2cSlaveScript absent;
    absent.address = 0x51;
    sim_->set_slave(absent);
    const u8 data[] = {0x01, 0x02};
    EXPECT_EQ(vexo_i2c_master_send(bus_, 0x50, I2C_FLAG_IGNORE_NACK, data, 2), 0);
    EXPECT_EQ(sim_->trace(), "S w:A0- P S w:A0- P S w:A0- w:01- w:02- P");
}

TEST_F(SwI2c, UnacknowledgedDataByteEndsTheTransfer)
{
    I2cSlaveScript slave;
    slave.nack_data_index = 1;
    sim_->set_slave(slave);
    u8 data[] = {0x01, 0x02, 0x03};
    std::vector<i2c_msg_s> msgs{{0x50, 0, 3, data}};
    EXPECT_EQ(xfer(msgs), -1);
    EXPECT_EQ(sim_->trace(), "S w:A0+ w:01+ w:02- P");
    // The refused byte is not counted as done.
    EXPECT_EQ(msgs[0].len, 2);
    EXPECT_EQ(msgs[0].buf, data + 1);
}

struct StretchCase {
    const char *name;
    i32 fall;   // falling clock edge after which the slave holds SCL
    u32 polls;  // polls that still see SCL low
    i32 result;
    const char *trace;
    u16 flags = 0;  // of the one write message
};

// Falling edge 0 is the start's; each byte then takes nine. Edge 3 holds
// the fourth address bit, edge 12 the fourth bit of the first data byte.
constexpr StretchCase kStretchCases[] = {
    {"address_bit_within_timeout", 3, kTimeout, 0, "S w:A0+ w:01+ w:02+ P"},
    {"data_bit_within_timeout", 12, kTimeout, 0, "S w:A0+ w:01+ w:02+ P"},
    {"data_bit_past_timeout", 12, kTimeout + 1, -1, "S w:A0+ P"},
    // Held through every retry and the final stop: no byte completes.
    {"address_bit_held_for_good", 3, 1000, -1, "S"},
    // Held through all three address attempts and released in time for the
    // data: ignoring a missing acknowledge does not excuse a held clock.
    {"address_held_through_retries_nack_ignored", 3, 20, -1, "S P", I2C_FLAG_IGNORE_NACK},
};

class SwI2cStretch : public SwI2c, public ::testing::WithParamInterface<StretchCase>
{
};

TEST_P(SwI2cStretch, ClockStretching)
{
    const StretchCase &c = GetParam();
    I2cSlaveScript slave;
    slave.stretch_at_fall = c.fall;
    slave.stretch_polls = c.polls;
    sim_->set_slave(slave);
    u8 data[] = {0x01, 0x02};
    std::vector<i2c_msg_s> msgs{{0x50, c.flags, 2, data}};
    EXPECT_EQ(xfer(msgs), c.result);
    EXPECT_EQ(sim_->trace(), c.trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwI2cStretch, ::testing::ValuesIn(kStretchCases),
                         [](const ::testing::TestParamInfo<StretchCase> &info) { return info.param.name; });

TEST_F(SwI2c, NoAcknowledgeFlags)
{
    // 0x0080: the acknowledge bit of written bytes is never clocked.
    I2cSlaveScript mute;
    mute.write_ack_clock = false;
    sim_->set_slave(mute);
    const u8 data[] = {0x01, 0x02};
    EXPECT_EQ(vexo_i2c_master_send(bus_, 0x50, I2C_FLAG_NO_WRITE_ACK, data, 2), 0);
    EXPECT_EQ(sim_->trace(), "S w:A0 w:01 w:02 P");
    EXPECT_EQ(sim_->scl_rises(), 24u);

    // 0x0040: no acknowledge bit after received bytes.
    sim_ = &PinSim::install(kSda, kScl);
    I2cSlaveScript silent_reader;
    silent_reader.read_ack_clock = false;
    silent_reader.read_data = {0x11, 0x22};
    sim_->set_slave(silent_reader);
    u8 buf[2] = {};
    EXPECT_EQ(vexo_i2c_master_recv(bus_, 0x50, I2C_FLAG_NO_READ_ACK, buf, 2), 0);
    EXPECT_EQ(sim_->trace(), "S w:A1+ r:11 r:22 P");
    EXPECT_EQ(buf[1], 0x22);
}

TEST_F(SwI2c, EmptyTransferSendsStartAndStop)
{
    EXPECT_EQ(vexo_i2c_xfer(bus_, nullptr, 0), 0);
    EXPECT_EQ(sim_->trace(), "S P");
    // A zero-length read touches nothing between the address and the stop.
    sim_ = &PinSim::install(kSda, kScl);
    sim_->set_slave(I2cSlaveScript{});
    u8 unused = 0;
    EXPECT_EQ(vexo_i2c_master_recv(bus_, 0x50, 0, &unused, 0), 0);
    EXPECT_EQ(sim_->trace(), "S w:A1+ P");
}

TEST_F(SwI2c, InitConfiguresClockThenData)
{
    EXPECT_EQ(vexo_i2c_init(bus_), 0);
    const std::vector<vexo_test::PinCall> calls = sim_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, vexo_test::PinCall::kInit);
    EXPECT_EQ(calls[0].pin, kScl);
    EXPECT_EQ(calls[0].value, 0x0216u);
    EXPECT_EQ(calls[1].pin, kSda);
    EXPECT_EQ(calls[1].value, 0x0216u);
    EXPECT_EQ(vexo_i2c_control(bus_, 1, nullptr), 0);
    EXPECT_EQ(vexo_i2c_deinit(bus_), 0);
}

TEST_F(SwI2c, RegistrationRefusesATakenPortAndNoConfig)
{
    const sw_i2c_cfg_s cfg{kSda, kScl, 0, kTimeout};
    EXPECT_EQ(vexo_sw_i2c_register(0, &cfg), -1);
    EXPECT_EQ(vexo_sw_i2c_register(9, nullptr), -2);
    EXPECT_EQ(vexo_driver_find(DRIVER_CLASS_I2C, 9), nullptr);
}

TEST(I2cWrappers, RefuseMissingObjectsAndAnswerEmptySlots)
{
    static const i2c_intf_s empty = {};
    i2c_dev_s dev{};
    EXPECT_EQ(vexo_i2c_init(nullptr), -2);
    EXPECT_EQ(vexo_i2c_xfer(&dev, nullptr, 0), -2);  // no ops table
    dev.ops = &empty;
    EXPECT_EQ(vexo_i2c_init(&dev), -1);
    EXPECT_EQ(vexo_i2c_xfer(&dev, nullptr, 0), -1);
    EXPECT_EQ(vexo_i2c_control(&dev, 1, nullptr), -1);
    EXPECT_EQ(vexo_i2c_deinit(&dev), -1);
    // A message that would be written from or read into nowhere.
    i2c_msg_s bad{0x50, 0, 4, nullptr};
    EXPECT_EQ(vexo_i2c_xfer(&dev, &bad, 1), -2);
    EXPECT_EQ(vexo_i2c_xfer(&dev, nullptr, 1), -2);
    EXPECT_EQ(vexo_i2c_master_recv(&dev, 0x50, 0, nullptr, 4), -2);
}

TEST(SoftI2cDelay, ZeroAndSmallCountsReturn)
{
    EXPECT_EQ(vexo_soft_i2c_delay(0), 0);
    EXPECT_EQ(vexo_soft_i2c_delay(3), 0);
}

}  // namespace
