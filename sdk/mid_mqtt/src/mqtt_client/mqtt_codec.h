// The MQTT packet codec as pure functions over caller buffers: sizes first,
// then serialisation into a buffer of that size, and decoding that checks
// every length against the bytes it was given. The builders of
// mqtt_client.h and the session's receive path sit on top of these.
#pragma once

#include "mqtt_client.h"

namespace vexo::mqtt
{

enum class Status {
    Ok,
    BufferTooSmall,  // the output buffer cannot hold the packet
    TooLarge,        // the remaining length exceeds 268,435,455
    Incomplete,      // more bytes are needed for the fixed header or packet
    Malformed,       // a length or flag contradicts the packet
};

constexpr u32 kMaxRemLen = 268435455;

// Bytes of the remaining-length form of rem (1-4), 0 when it is too large.
u32 rem_len_size(u32 rem);
// Writes the form into out (room for rem_len_size(rem) bytes); the count.
u32 encode_rem_len(u8 *out, u32 rem);

// Total packet sizes (fixed header included), 0 when too large.
u32 connect_size(const mqtt_hand_s *hand);
u32 publish_size(u32 topic_len, u8 qos, u32 payload_len);
u32 subscribe_size(u32 topic_len);
u32 unsubscribe_size(u32 topic_len);

Status serialize_connect(const mqtt_hand_s *hand, u8 *buf, u32 cap, u32 *written);
Status serialize_publish(const char *topic, u32 topic_len, const u8 *payload, u32 payload_len, u8 retain,
                         u8 qos, u16 msg_id, u8 *buf, u32 cap, u32 *written);
Status serialize_subscribe(const char *topic, u32 topic_len, u16 msg_id, u8 *buf, u32 cap, u32 *written);
Status serialize_unsubscribe(const char *topic, u32 topic_len, u16 msg_id, u8 *buf, u32 cap, u32 *written);
// A four-byte packet of first byte b0 carrying only a message id.
void serialize_id_packet(u8 b0, u16 msg_id, u8 out[4]);

// The fixed header at the start of buf: its length (2-5) and the remaining
// length. Incomplete while a continuation byte is missing; Malformed when
// the fifth byte would be needed.
Status decode_fixed_header(const u8 *buf, u32 len, u32 *header_len, u32 *rem_len);

struct Publish {
    const char *topic;
    u16 topic_len;
    u8 qos;
    u8 retain;
    u16 msg_id;  // 0 for QoS 0
    u8 *payload;
    u32 payload_len;
};

// A complete PUBLISH of exactly len bytes. Malformed when the topic or the
// message id overruns the packet, when QoS 1/2 carries id 0, or when the
// packet is no PUBLISH.
Status parse_publish(u8 *packet, u32 len, Publish *out);
// The message id of a complete acknowledgement-type packet (PUBACK to
// UNSUBACK) of len bytes; Malformed when its body is shorter than 2 bytes.
Status parse_ack_id(const u8 *packet, u32 len, u16 *msg_id);

// Hands out the next message id: 1..0xFFFF, then 1 again.
u16 take_msg_id(mqtt_hand_s *hand);

}  // namespace vexo::mqtt
