// The packet codec without sockets: exact bytes of the built packets,
// remaining-length boundaries, message-id accounting and the parsers'
// refusal of packets whose lengths contradict themselves.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "malformed_packets.h"
#include "mqtt_client.h"
#include "mqtt_codec.h"
#include "mqtt_session_internal.h"
#include "mqtt_wire.h"
#include "runtime_base.h"

// A namespace of its own keeps the codec's names, taken in below, out of the
// lookups of the suite's other files when they share one translation unit.
namespace mqtt_codec_test
{
namespace
{

using Bytes = std::vector<u8>;
using namespace vexo::mqtt;
using vexo_test::mqtt_wire::text;

// Stands in for the socket: each send adds one entry, so a test can compare a whole packet with
// last().
struct Sink {
    std::vector<Bytes> packets;
    i32 short_by = 0;  // bytes the send pretends not to have written
};

i32 sink_send(void *ctx, const void *buf, u32 len)
{
    auto *sink = static_cast<Sink *>(ctx);
    const auto *p = static_cast<const u8 *>(buf);
    sink->packets.emplace_back(p, p + len);
    // The packet is recorded in full even when short_by makes the result smaller; with short_by 1
    // a 2-byte ping reports 1.
    return static_cast<i32>(len) - sink->short_by;
}

class CodecTest : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        vexo_test::start_runtime_base();
        // The order matters: the memset would wipe the send function and the defaults if it came
        // after them.
        memset(&hand_, 0, sizeof(hand_));
        mqtt_init(&hand_, "dev1");
        hand_.send_fn = sink_send;
        hand_.send_ctx = &sink_;
    }
    Bytes last() const { return sink_.packets.back(); }

    mqtt_hand_s hand_{};
    Sink sink_;
};

// Joins byte groups, so that expected packets can be written field by field.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST_F(CodecTest, InitWithoutClientIdGivesDefaults)
{
    mqtt_hand_s h{};
    mqtt_init(&h, nullptr);
    EXPECT_STREQ(h.client_id, "emqtt");
    EXPECT_EQ(h.alive, 300);
    EXPECT_EQ(h.clean_session, 1);
    EXPECT_EQ(h.next_msg_id, 1);
    // An empty argument leaves its field alone: the second call sets the password and the user
    // name "u" from the first survives.
    mqtt_init_auth(&h, "u", "");
    mqtt_init_auth(&h, "", "p");
    EXPECT_STREQ(h.user_name, "u");
    EXPECT_STREQ(h.passwd, "p");
}

TEST_F(CodecTest, ConnectBytesForGivenCredentials)
{
    const Bytes header = {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03};
    ASSERT_EQ(mqtt_connect(&hand_), 1);
    // Remaining length 18 is 9 header bytes, 1 flag byte, 2 keep-alive bytes and 6 for the client
    // id with its length prefix. 0x02 is the clean-session flag alone, and 0x012C is the default
    // keep-alive of 300 s.
    EXPECT_EQ(last(), cat({{0x10, 18}, header, {0x02, 0x01, 0x2C}, text("dev1")}));

    mqtt_init_auth(&hand_, "user", "secret");
    mqtt_set_alive(&hand_, 60);
    ASSERT_EQ(mqtt_connect(&hand_), 1);
    // The flags grow to 0xC2: user name 0x80, password 0x40, clean session 0x02. The length is 12
    // fixed bytes plus 6, 6 and 8 for the three strings, which makes 32.
    EXPECT_EQ(last(),
              cat({{0x10, 32}, header, {0xC2, 0x00, 60}, text("dev1"), text("user"), text("secret")}));

    // A field that does not fit is refused whole, never cut; the longest
    // that fit are taken.
    EXPECT_EQ(mqtt_init_auth(&hand_, std::string(41, 'u').c_str(), "pw"), -2);
    EXPECT_EQ(mqtt_init_auth(&hand_, "u", std::string(17, 'p').c_str()), -2);
    // Both refused calls also carried one field that would have fitted, and neither field changed:
    // the pair is taken together or not at all.
    EXPECT_STREQ(hand_.user_name, "user");
    EXPECT_STREQ(hand_.passwd, "secret");
    ASSERT_EQ(mqtt_init_auth(&hand_, std::string(40, 'u').c_str(), std::string(16, 'p').c_str()), 0);
    ASSERT_EQ(mqtt_connect(&hand_), 1);
    // The sum is 80: two bytes of fixed header, 12 of variable header, then 6, 42 and 18 for the
    // prefixed strings. The remaining length of 78 still fits one byte.
    EXPECT_EQ(last().size(), 2u + 12 + 6 + 40 + 2 + 16 + 2);
}

TEST_F(CodecTest, PublishSubscribeAndSmallPacketBytes)
{
    const u8 payload[] = {'h', 'i'};
    ASSERT_EQ(mqtt_pub_msg_with_qos(&hand_, "a/b", payload, 2, 0, 0, 0), 1);
    // At QoS 0 the packet carries no identifier, so 7 is 5 bytes of topic field and 2 of payload.
    EXPECT_EQ(last(), cat({{0x30, 7}, text("a/b"), {'h', 'i'}}));
    ASSERT_EQ(mqtt_pub_msg_with_qos(&hand_, "a/b", payload, 2, 1, 1, 0x1234), 1);
    // 0x33 is type 3 with the QoS-1 bit 0x02 and the retain bit 0x01. The identifier sits between
    // topic and payload, high byte first, and raises the length to 9.
    EXPECT_EQ(last(), cat({{0x33, 9}, text("a/b"), {0x12, 0x34, 'h', 'i'}}));

    u16 id = 0;
    ASSERT_EQ(mqtt_subscribe(&hand_, "t/x", &id), 1);
    EXPECT_EQ(id, 1);
    // Length 8 is 2 for the identifier, 5 for the topic field and 1 for the requested QoS;
    // UNSUBSCRIBE below has no QoS byte and so has 7.
    EXPECT_EQ(last(), cat({{0x82, 8, 0x00, 0x01}, text("t/x"), {0x00}}));
    ASSERT_EQ(mqtt_unsubscribe(&hand_, "t/x", &id), 1);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(last(), cat({{0xA2, 7, 0x00, 0x02}, text("t/x")}));

    ASSERT_EQ(mqtt_puback(&hand_, 0xBEEF), 1);
    EXPECT_EQ(last(), (Bytes{0x40, 0x02, 0xBE, 0xEF}));
    ASSERT_EQ(mqtt_pubrel(&hand_, 7), 1);
    // The low bits of 0x62 are part of the format: PUBREL carries the QoS-1 bit in its fixed
    // header, unlike PUBACK above.
    EXPECT_EQ(last(), (Bytes{0x62, 0x02, 0x00, 0x07}));
    ASSERT_EQ(mqtt_ping(&hand_), 1);
    EXPECT_EQ(last(), (Bytes{0xC0, 0x00}));
    ASSERT_EQ(mqtt_disconnect(&hand_), 1);
    EXPECT_EQ(last(), (Bytes{0xE0, 0x00}));
}

TEST_F(CodecTest, ShortSendsAreReported)
{
    const u8 payload[] = {1};
    // One missing byte is enough for failure. Connect and publish report it with their own code,
    // while the small packets and SUBSCRIBE give -1.
    sink_.short_by = 1;
    EXPECT_EQ(mqtt_connect(&hand_), OPRT_MQTT_SHORT_WRITE);
    EXPECT_EQ(mqtt_pub_msg_with_qos(&hand_, "t", payload, 1, 0, 0, 0), OPRT_MQTT_SHORT_WRITE);
    EXPECT_EQ(mqtt_ping(&hand_), -1);
    EXPECT_EQ(mqtt_puback(&hand_, 1), -1);
    // A failed SUBSCRIBE still consumes its identifier.
    const u16 before = hand_.next_msg_id;
    EXPECT_EQ(mqtt_subscribe(&hand_, "t", nullptr), -1);
    EXPECT_EQ(hand_.next_msg_id, before + 1);
}

// The length is coded seven bits a byte, lowest group first, with 0x80 marking that more follows.
// The cases sit on both sides of each step in size: 127 is one byte, while 128 leaves remainder 0
// with the mark and then 1, giving 0x80 0x01.
TEST(CodecRemLen, Boundaries)
{
    struct Case {
        u32 rem;
        Bytes form;
    };
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rem);
        u8 out[5] = {};
        ASSERT_EQ(rem_len_size(c.rem), c.form.size());
        ASSERT_EQ(encode_rem_len(out, c.rem), c.form.size());
        EXPECT_EQ(Bytes(out, out + c.form.size()), c.form);
        // The length starts at the second byte of a packet, so a PUBLISH type byte goes in front.
        // No body follows, hence Status::Ok from decode_fixed_header speaks for the header alone.
        Bytes packet = cat({{0x30}, c.form});
        EXPECT_EQ(mqtt_num_rem_len_bytes(packet.data()), c.form.size());
        EXPECT_EQ(mqtt_parse_rem_len(packet.data()), c.rem);
        u32 header_len = 0;
        u32 rem = 0;
        ASSERT_EQ(decode_fixed_header(packet.data(), static_cast<u32>(packet.size()), &header_len, &rem),
                  Status::Ok);
        EXPECT_EQ(header_len, 1 + c.form.size());
        EXPECT_EQ(rem, c.rem);
        // One byte short of the form is incomplete, never a wrong length.
        EXPECT_EQ(decode_fixed_header(packet.data(), static_cast<u32>(packet.size() - 1), &header_len, &rem),
                  Status::Incomplete);
    }
    // 268435456 is 128 to the fourth power and would need a fifth length byte; size 0 marks it as
    // not encodable.
    EXPECT_EQ(rem_len_size(268435456), 0u);
    const u8 five[] = {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    u32 header_len = 0;
    u32 rem = 0;
    // The fourth length byte still announces another one, so no further input could make this
    // header valid: it is malformed, not incomplete.
    EXPECT_EQ(decode_fixed_header(five, sizeof(five), &header_len, &rem), Status::Malformed);
}

TEST_F(CodecTest, LongTopicSubscribeAndPublishParse)
{
    const std::string topic(300, 't');
    ASSERT_EQ(mqtt_subscribe(&hand_, topic.c_str(), nullptr), 1);
    // 305 is 2 for the identifier, 2 for the topic length, 300 for the topic and 1 for the QoS. It
    // takes two length bytes: 305 % 128 is 49, with the mark 0xB1, and 305 / 128 is 2.
    EXPECT_EQ(last()[1], (305 % 128) | 0x80);
    EXPECT_EQ(last()[2], 305 / 128);

    const u8 payload[] = {'{', '}'};
    ASSERT_EQ(mqtt_pub_msg_with_qos(&hand_, topic.c_str(), payload, 2, 0, 1, 0x0A0B), 1);
    const Bytes pkt = last();
    // The remaining length here is 306, again two bytes, so each parser below has to find the
    // topic at offset 5 rather than 4 before it can reach the identifier or the payload.
    EXPECT_EQ(mqtt_parse_msg_id(pkt.data()), 0x0A0B);
    const char *t = nullptr;
    EXPECT_EQ(mqtt_parse_pub_topic_ptr(pkt.data(), &t), 300);
    EXPECT_EQ(std::string(t, 300), topic);
    const u8 *msg = nullptr;
    ASSERT_EQ(mqtt_parse_pub_msg_ptr(pkt.data(), &msg), 2u);
    EXPECT_EQ(memcmp(msg, "{}", 2), 0);
    u8 copy[4] = {};
    EXPECT_EQ(mqtt_parse_publish_msg(pkt.data(), copy), 2u);
    EXPECT_EQ(memcmp(copy, "{}", 2), 0);
    // Exactly the topic's size, with no room for a terminating NUL.
    char topic_copy[300];
    EXPECT_EQ(mqtt_parse_pub_topic(pkt.data(), topic_copy), 300);
}

TEST_F(CodecTest, MessageIdAccountingAndWrap)
{
    u16 id = 99;
    // QoS 0 needs no identifier: the caller gets 0 and the counter stays. For QoS 1 and 2 the
    // counter moves on, even when the caller passes null and discards the value.
    mqtt_get_qos_msg_id(&hand_, 0, &id);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(hand_.next_msg_id, 1);
    mqtt_get_qos_msg_id(&hand_, 1, &id);
    EXPECT_EQ(id, 1);
    mqtt_get_qos_msg_id(&hand_, 2, nullptr);
    EXPECT_EQ(hand_.next_msg_id, 3);

    // 0 is no valid identifier: 0xFFFF is followed by 1.
    hand_.next_msg_id = 0xFFFF;
    mqtt_get_qos_msg_id(&hand_, 1, &id);
    EXPECT_EQ(id, 0xFFFF);
    mqtt_get_qos_msg_id(&hand_, 1, &id);
    EXPECT_EQ(id, 1);
    hand_.next_msg_id = 0xFFFF;
    // The first subscribe uses up 0xFFFF and the second gets 1, so the wrap holds for identifiers
    // taken inside mqtt_subscribe too.
    ASSERT_EQ(mqtt_subscribe(&hand_, "t", &id), 1);
    ASSERT_EQ(mqtt_subscribe(&hand_, "t", &id), 1);
    EXPECT_EQ(id, 1);
}

TEST(CodecParse, IdsOfOtherPackets)
{
    const u8 pingresp[] = {0xD0, 0x00};
    const u8 connack[] = {0x20, 0x02, 0x00, 0x00};
    const u8 puback[] = {0x40, 0x02, 0x12, 0x34};
    EXPECT_EQ(mqtt_parse_msg_id(pingresp), 0);
    EXPECT_EQ(mqtt_parse_msg_id(connack), 0);
    EXPECT_EQ(mqtt_parse_msg_id(puback), 0x1234);
    // Preset to a non-null value, so the check below shows that the parser itself clears the
    // pointer for a packet that is no PUBLISH.
    const char *topic = "x";
    EXPECT_EQ(mqtt_parse_pub_topic_ptr(puback, &topic), 0);
    EXPECT_EQ(topic, nullptr);
}

TEST(CodecParse, MalformedPacketsAreRefused)
{
    for (const vexo_test::MalformedPacket &c : vexo_test::malformed_packets()) {
        SCOPED_TRACE(c.name);
        // A buffer exactly the packet's size, so ASan sees any overrun.
        std::vector<u8> heap(c.bytes);
        const u32 len = static_cast<u32>(heap.size());
        Publish pub{};
        u16 id = 0;
        if ((heap[0] >> 4) == MQTT_MSG_PUBLISH) {
            EXPECT_NE(parse_publish(heap.data(), len, &pub), Status::Ok);
        } else {
            EXPECT_NE(parse_ack_id(heap.data(), len, &id), Status::Ok);
        }
        u32 header_len = 0;
        u32 rem = 0;
        // The parsers below get no buffer length, so they are called only once the fixed header is
        // known to be whole. They must report 0 and a null message for a body that contradicts its
        // lengths.
        if (decode_fixed_header(heap.data(), len, &header_len, &rem) == Status::Ok) {
            // Starts non-null so that the null check below proves a write by the parser.
            const u8 *msg = heap.data();
            EXPECT_EQ(mqtt_parse_pub_msg_ptr(heap.data(), &msg), 0u);
            EXPECT_EQ(msg, nullptr);
            EXPECT_EQ(mqtt_parse_msg_id(heap.data()), 0);
        }
    }
}

TEST(SessionRules, BackoffStaysInItsWindow)
{
    struct Case {
        u32 fail_cnt;
        u32 draw;
        u32 ms;
    };
    // The wait is 1000 ms plus the draw. A draw beyond the bound is clamped, not wrapped: for one
    // failure 999999 counts as 5999 and gives 6999, where a modulo of 6000 would give 4999. From
    // 295 failures on, 1000 + 299999 would pass the cap and 300000 is returned.
    const Case cases[] = {
        {1, 0, 1000},          {1, 5999, 6999},       {1, 999999, 6999},      {10, 14999, 15999},
        {294, 298999, 299999}, {295, 299999, 300000}, {5000, 299999, 300000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail_cnt);
        EXPECT_EQ(backoff_ms(c.fail_cnt, c.draw), c.ms);
    }
    EXPECT_EQ(backoff_draw_bound(1), 6000u);
    EXPECT_EQ(backoff_draw_bound(1000000), kBackoffCapMs);
}

TEST(SessionRules, NameRetriesDoubleFromOneSecondToOneMinute)
{
    // The sixth try waits 1000 * 32 = 32000 ms; the seventh would reach 64000 and is held at
    // 60000. Count 1000 checks that the doubling does not overflow.
    const std::pair<u32, u32> cases[] = {{1, 1000},  {2, 2000},  {3, 4000},    {6, 32000},
                                         {7, 60000}, {8, 60000}, {1000, 60000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(resolve_wait_ms(c.first), c.second);
    }
}

TEST(SessionRules, TopicMatchIsCaseFreePrefix)
{
    struct Case {
        const char *subscribed;
        const char *received;
        bool match;
    };
    // The received topic may be shorter than the subscribed one, not longer: "smart/device/in/"
    // matches, "abcd" against "abc" does not. An empty topic, though a prefix of anything, matches
    // nothing.
    const Case cases[] = {
        {"smart/device/in/abc", "smart/device/in/abc", true},
        {"smart/device/in/abc", "smart/device/in/", true},
        {"smart/device/in/abc", "SMART/DEVICE/IN/ABC", true},
        {"smart/device/in/abc", "smart/device/in/abcd", false},
        {"smart/device/in/abc", "smart/device/out/", false},
        {"smart/device/in/abc", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.received);
        EXPECT_EQ(topic_matches(c.subscribed, c.received, static_cast<u32>(strlen(c.received))), c.match);
    }
}

}  // namespace
}  // namespace mqtt_codec_test
