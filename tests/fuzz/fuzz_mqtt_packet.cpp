// MQTT packets from the broker: the fixed-header decoder, the checked
// PUBLISH and acknowledgement parsers, the parsers of one complete packet,
// and the connected state's receive-buffer parse with delivery and QoS-1
// acknowledgement. Input: the bytes of one or more packets as received.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "mqtt_client.h"
#include "mqtt_codec.h"
#include "mqtt_session_internal.h"
#include "platform_tables.h"
#include "runtime_base.h"

namespace
{

using namespace vexo::mqtt;

void quiet_output(const char *) {}

const os_output_intf_s kQuiet{quiet_output, nullptr, nullptr};

i32 sink_send(void *, const void *, u32 len)
{
    return static_cast<i32>(len);
}

volatile u32 g_sum;

void check_delivery(char *payload, i32 len)
{
    u32 sum = 0;
    for (i32 i = 0; i < len; ++i) {
        sum += static_cast<u8>(payload[i]);
    }
    if (payload[len] != '\0') {
        __builtin_trap();
    }
    g_sum = sum;
}

void parse_one(const u8 *data, size_t size)
{
    // An exact-size copy, so any read past the packet is caught.
    std::vector<u8> pkt(data, data + size);
    u32 header_len = 0;
    u32 rem = 0;
    if (decode_fixed_header(pkt.data(), static_cast<u32>(pkt.size()), &header_len, &rem) != Status::Ok ||
        header_len + static_cast<u64>(rem) != pkt.size()) {
        return;
    }
    Publish pub{};
    if (parse_publish(pkt.data(), static_cast<u32>(pkt.size()), &pub) == Status::Ok) {
        g_sum = pub.topic_len + pub.payload_len + pub.msg_id;
    }
    u16 id = 0;
    parse_ack_id(pkt.data(), static_cast<u32>(pkt.size()), &id);
    // The whole-packet parsers of mqtt_client.h trust the fixed header.
    const char *topic = nullptr;
    const u8 *msg = nullptr;
    g_sum = mqtt_parse_msg_id(pkt.data()) + mqtt_parse_pub_topic_ptr(pkt.data(), &topic) +
            mqtt_parse_pub_msg_ptr(pkt.data(), &msg) + mqtt_parse_rem_len(pkt.data()) +
            mqtt_num_rem_len_bytes(pkt.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        vexo_test::start_runtime_base();
        vexo_test::install_table(INTF_OUTPUT, &kQuiet);
        return true;
    }();
    (void)ready;
    parse_one(data, size);

    static mqtt_hand_s hand;
    memset(&hand, 0, sizeof(hand));
    mqtt_init(&hand, "fuzz");
    hand.send_fn = sink_send;
    hand.send_ctx = nullptr;
    hand.fd = 1000;  // never read: send_ctx is unset
    hand.recv_cb = check_delivery;
    static char topic[] = "smart/device/in/fuzz";
    hand.topics[0] = topic;
    size_t off = 0;
    while (off < size) {
        const size_t room = MQTT_RX_BUF_LEN - hand.rx_len;
        const size_t n = size - off < room ? size - off : room;
        if (n == 0) {
            break;
        }
        memcpy(hand.rx_buf + hand.rx_len, data + off, n);
        hand.rx_len = static_cast<u16>(hand.rx_len + n);
        off += n;
        if (parse_received(&hand) != 0) {
            break;
        }
        if (hand.rx_off > 0) {
            memmove(hand.rx_buf, hand.rx_buf + hand.rx_off, hand.rx_len - hand.rx_off);
            hand.rx_len = static_cast<u16>(hand.rx_len - hand.rx_off);
            hand.rx_off = 0;
        }
    }
    return 0;
}
