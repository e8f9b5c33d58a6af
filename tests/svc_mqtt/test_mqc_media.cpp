// Media frames and raw publishing through a real mosquitto: the frames as
// the cloud receives them, byte for byte with the CRC computed here, and the
// synchronous calls' results, also with a broker that never acknowledges.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_env.h"
#include "wait_until.h"

namespace
{

using namespace mqc_test;
using vexo_test::wait_until;

const std::string kMediaTopic = std::string("d/m/o/") + kDevId;

std::string le32(uint32_t v)
{
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    return std::string(b, 4);
}

std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list) {
        out.push_back(static_cast<char>(b));
    }
    return out;
}

class Media : public CloudSuite
{
   protected:
    void SetUp() override
    {
        CloudSuite::SetUp();
        Gateway gw;
        gw.tls_mode = 0;
        gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
        set_gateway(gw);
        ASSERT_TRUE(start_session());
    }
    void TearDown() override
    {
        if (stopped_) {
            kill(cloud_->broker.pid(), SIGCONT);
        }
        CloudSuite::TearDown();
    }
    // The media frames received since `from`.
    std::vector<std::string> frames(size_t from = 0) const
    {
        std::vector<std::string> out;
        const auto records = cloud_->records(kMediaTopic);
        for (size_t i = from; i < records.size(); ++i) {
            out.push_back(records[i].raw);
        }
        return out;
    }
    size_t frame_count() const { return cloud_->records(kMediaTopic).size(); }
    void stop_broker()
    {
        ASSERT_EQ(kill(cloud_->broker.pid(), SIGSTOP), 0);
        stopped_ = true;
    }
    void resume_broker()
    {
        kill(cloud_->broker.pid(), SIGCONT);
        stopped_ = false;
    }

    bool stopped_ = false;
};

TEST_F(Media, FramesAreExactBytes)
{
    const size_t from = frame_count();
    alignas(4) u8 buf1[sizeof(media_dt_body_s) + 3];
    auto *v1 = reinterpret_cast<media_dt_body_s *>(buf1);
    v1->id = 258;
    v1->posix = 0x6553F100;
    v1->step = 1;
    v1->offset = 16;
    v1->len = 3;
    std::memcpy(v1->data, "ABC", 3);
    ASSERT_EQ(mqc_media_pub_sync(v1, 5), 0);

    media_dt_body_v2_s v2{};
    v2.id = 0x0102;
    v2.map_id = 7;
    v2.clear_type = 8;
    v2.data_type = 9;
    v2.posix = 0x11223344;
    v2.offset = 0x55667788;
    v2.len = 0;
    ASSERT_EQ(mqc_media_pub_sync_v2(&v2, 5), 0);

    const std::string head1 = bytes({0xAA, 0x55, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x02, 0x01, 0x00, 0xF1, 0x53,
                                     0x65, 0x01, 0x10, 0x00, 0x00, 0x00, 0x03, 0x00, 0x41, 0x42, 0x43});
    const std::string head2 = bytes({0xAA, 0x55, 0x00, 0x00, 0x02, 0x00, 0x0F, 0x00, 0x02, 0x01, 0x07, 0x08, 0x09,
                                     0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x00, 0x00});
    ASSERT_TRUE(wait_until([&] { return frames(from).size() == 2; }));
    const auto got = frames(from);
    EXPECT_EQ(got[0], head1 + le32(crc32(head1)));
    EXPECT_EQ(got[1], head2 + le32(crc32(head2)));
    EXPECT_EQ(got[1].size(), 27u);
}

TEST_F(Media, DataBlocksUpToTheLimit)
{
    const std::string block(MQC_MEDIA_DATA_LEN_MAX + 1, 'd');
    const size_t from = frame_count();
    EXPECT_EQ(mqc_media_pub_data_sync(1, 0, block.data(), 0), -2);
    EXPECT_EQ(mqc_media_pub_data_sync(1, 0, nullptr, 5), -2);
    EXPECT_EQ(mqc_media_pub_data_sync(1, 0, block.data(), MQC_MEDIA_DATA_LEN_MAX + 1), -2);
    ASSERT_EQ(mqc_media_pub_data_sync(9, 32, block.data(), MQC_MEDIA_DATA_LEN_MAX), 0);
    ASSERT_TRUE(wait_until([&] { return !frames(from).empty(); }));
    const auto got = frames(from);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 25u + MQC_MEDIA_DATA_LEN_MAX);
    EXPECT_EQ(got[0][14], 1);                  // step: a data block
    EXPECT_EQ(got[0].substr(15, 4), le32(32));  // offset
    EXPECT_EQ(got[0].substr(21, MQC_MEDIA_DATA_LEN_MAX), block.substr(0, MQC_MEDIA_DATA_LEN_MAX));
}

TEST_F(Media, RawPublishing)
{
    const u8 data[] = {0x00, 0xFF, 0x10};
    const std::string topic = kMediaTopic + "/raw";
    EXPECT_EQ(mqc_custom_pub_async(data, 3, topic.c_str(), 2, 0, nullptr, nullptr), -2);
    EXPECT_EQ(mqc_custom_pub_async(data, 0, topic.c_str(), 1, 0, nullptr, nullptr), -2);
    // QoS 0 has nothing to wait for and returns at once.
    EXPECT_EQ(mqc_custom_pub_sync(data, 3, topic.c_str(), 0, 1), 0);
    EXPECT_EQ(mqc_custom_pub_sync(data, 3, topic.c_str(), 1, 5), 0);
    ASSERT_TRUE(wait_until([&] { return cloud_->records(topic).size() == 2; }));
    EXPECT_EQ(cloud_->records(topic)[0].raw, std::string("\x00\xFF\x10", 3));
}

// A broker that takes the frame but never acknowledges it.
TEST_F(Media, UnacknowledgedFrameTimesOut)
{
    const media_dt_body_s body{};
    const media_dt_body_s *frame = &body;  // a lambda cannot capture a struct with a flexible array
    stop_broker();
    std::atomic<i32> result{1};
    std::thread t([&] { result = mqc_media_pub_sync(frame, 1); });
    EXPECT_TRUE(wait_until([&] {
        tick_advance(500);
        return result.load() != 1;
    }));
    t.join();
    EXPECT_EQ(result.load(), -2318);
}

// Two threads waiting for media frames each get their own result. The first
// frame waits long for an acknowledgement that comes once the broker
// resumes; the second caller's short time-out must not end the first one's
// wait.
TEST_F(Media, ConcurrentSyncCallersGetTheirOwnResult)
{
    const media_dt_body_s body{};
    const media_dt_body_s *frame = &body;  // a lambda cannot capture a struct with a flexible array
    vexo_test::LogCapture log;
    stop_broker();
    std::atomic<i32> first{1};
    std::atomic<i32> second{1};
    std::thread a([&] { first = mqc_media_pub_sync(frame, 60); });
    ASSERT_TRUE(log.wait_for("mqtt-media publish msg"));
    std::thread b([&] { second = mqc_media_pub_sync(frame, 1); });
    // Time passes for the acknowledgement timer: enough for a 1-s time-out,
    // far from 60 s.
    for (int step = 0; step < 8 && first.load() == 1; ++step) {
        tick_advance(500);
        wait_until([&] { return first.load() != 1; }, 50);
    }
    resume_broker();
    EXPECT_TRUE(wait_until([&] { return first.load() != 1 && second.load() != 1; }));
    a.join();
    b.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 0);
}

}  // namespace
