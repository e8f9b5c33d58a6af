// MQTT 3.1 packet codec: pure serialisers and checked decoders, and the
// builders and parsers of mqtt_client.h that use them. Builders size a
// packet exactly, fill one buffer and hand it to send_fn in one call.
#include "mqtt_codec.h"

#include <string.h>

#include "mem_pool.h"

namespace vexo::mqtt
{
namespace
{

// The name carries its own two-byte length, 6, so serialize_connect copies it as it stands. These
// 8 bytes, the level, the flags and the two-byte keep-alive make up the 12 of
// kConnectVarHeaderLen; a change to one must be carried into that constant.
constexpr u8 kProtocolName[] = {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p'};
constexpr u8 kProtocolLevel = 3;
constexpr u32 kConnectVarHeaderLen = 12;

constexpr u8 kFlagUserName = 0x80;
constexpr u8 kFlagPassword = 0x40;
constexpr u8 kFlagCleanSession = 0x02;

// Measures a fixed text field without reading past it: the last byte is left for the NUL, so a
// field with no terminator counts as cap - 1 characters.
u32 field_len(const char *text, u32 cap)
{
    return static_cast<u32>(strnlen(text, cap - 1));
}

// Writes v high byte first, as MQTT orders its integers: 300 becomes 0x01 0x2C. Bits above the low
// 16 are dropped, so callers bound lengths first. Like the other put_ helpers it returns the
// position behind what it wrote and checks no capacity.
u8 *put_u16(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
    return p + 2;
}

u8 *put_text(u8 *p, const char *text, u32 len)
{
    p = put_u16(p, len);
    memcpy(p, text, len);
    return p + len;
}

u16 get_u16(const u8 *p)
{
    return static_cast<u16>((p[0] << 8) | p[1]);
}

// Size of a packet whose body is rem bytes, 0 when rem is too large.
u32 total_size(u64 rem)
{
    // The sum arrives as 64 bits so that a topic plus a huge payload cannot wrap round to a small,
    // acceptable size. For rem 200 the result is 1 + 2 + 200 = 203.
    if (rem > kMaxRemLen) {
        return 0;
    }
    return 1 + rem_len_size(static_cast<u32>(rem)) + static_cast<u32>(rem);
}

u8 *put_fixed_header(u8 *p, u8 b0, u32 rem)
{
    *p++ = b0;
    return p + encode_rem_len(p, rem);
}

// The fixed header of a packet the caller vouches is complete: the bytes
// behind it are taken to be the remaining length.
u32 trusted_packet_len(const u8 *packet)
{
    u32 header_len = 0;
    u32 rem = 0;
    // The 5 is the longest fixed header, not the real packet size. Decoding stops at the first
    // length byte without the continuation bit, so a two-byte packet is read no further than its
    // second byte. The result 0 makes the parsers reject the packet.
    if (decode_fixed_header(packet, 5, &header_len, &rem) != Status::Ok) {
        return 0;
    }
    return header_len + rem;
}

// Shared body of SUBSCRIBE and UNSUBSCRIBE: message id, topic with its length, then for SUBSCRIBE
// a requested QoS of 0. Topic "a/b" with QoS gives rem 2 + 2 + 3 + 1 = 8 and 10 bytes in all.
Status topic_packet(u8 b0, const char *topic, u32 topic_len, u16 msg_id, bool with_qos, u8 *buf, u32 cap,
                    u32 *written)
{
    const u64 rem = 2ULL + 2 + topic_len + (with_qos ? 1 : 0);
    if (topic_len > 0xFFFF) {
        return Status::TooLarge;
    }
    // With the topic held to 65535 bytes, rem stays far below kMaxRemLen, so total cannot be the 0
    // that means too large.
    const u32 total = total_size(rem);
    if (total > cap) {
        return Status::BufferTooSmall;
    }
    u8 *p = put_fixed_header(buf, b0, static_cast<u32>(rem));
    p = put_u16(p, msg_id);
    p = put_text(p, topic, topic_len);
    if (with_qos) {
        *p++ = 0x00;
    }
    *written = total;
    return Status::Ok;
}

// Must count exactly the fields serialize_connect writes: an empty user name or password takes no
// bytes at all, not even a length. A four-character client id without login gives 12 + 2 + 4 = 18.
u32 connect_rem(const mqtt_hand_s *hand)
{
    const u32 user = field_len(hand->user_name, MQTT_USER_NAME_LEN);
    const u32 pass = field_len(hand->passwd, MQTT_PASSWD_LEN);
    return kConnectVarHeaderLen + 2 + field_len(hand->client_id, MQTT_CLIENT_ID_LEN) +
           (user > 0 ? 2 + user : 0) + (pass > 0 ? 2 + pass : 0);
}

}  // namespace

// Each length byte carries 7 bits, so the limits are powers of 128: 127 fits in one byte, 128
// needs two.
u32 rem_len_size(u32 rem)
{
    if (rem < 128) {
        return 1;
    }
    if (rem < 16384) {
        return 2;
    }
    if (rem < 2097152) {
        return 3;
    }
    return rem <= kMaxRemLen ? 4 : 0;
}

u32 encode_rem_len(u8 *out, u32 rem)
{
    u32 n = 0;
    do {
        // Low 7 bits go first, and the top bit says that another byte follows. 321 is 2 x 128 +
        // 65, so it is written as 0xC1 0x02.
        u8 digit = rem % 128;
        rem /= 128;
        if (rem > 0) {
            digit |= 0x80;
        }
        out[n++] = digit;
    } while (rem > 0 && n < 4);
    return n;
}

u32 connect_size(const mqtt_hand_s *hand)
{
    return total_size(connect_rem(hand));
}

u32 publish_size(u32 topic_len, u8 qos, u32 payload_len)
{
    if (topic_len > 0xFFFF) {
        return 0;
    }
    // The 2ULL makes the whole sum 64-bit before total_size checks it. The two bytes after the
    // topic are the message id, which QoS 0 does not carry.
    return total_size(2ULL + topic_len + (qos > 0 ? 2 : 0) + payload_len);
}

u32 subscribe_size(u32 topic_len)
{
    return topic_len > 0xFFFF ? 0 : total_size(5ULL + topic_len);
}

u32 unsubscribe_size(u32 topic_len)
{
    return topic_len > 0xFFFF ? 0 : total_size(4ULL + topic_len);
}

Status serialize_connect(const mqtt_hand_s *hand, u8 *buf, u32 cap, u32 *written)
{
    // The texts in hand are measured here again, apart from the caller's sizing, so they must not
    // change during the call.
    const u32 total = connect_size(hand);
    if (total > cap) {
        return Status::BufferTooSmall;
    }
    const u32 id = field_len(hand->client_id, MQTT_CLIENT_ID_LEN);
    const u32 user = field_len(hand->user_name, MQTT_USER_NAME_LEN);
    const u32 pass = field_len(hand->passwd, MQTT_PASSWD_LEN);
    u8 flags = 0;
    // Each flag tells the broker that the matching field follows, so it hangs on the same length
    // test as the writes below. The order client id, user name, password is fixed by the protocol.
    flags |= user > 0 ? kFlagUserName : 0;
    flags |= pass > 0 ? kFlagPassword : 0;
    flags |= hand->clean_session != 0 ? kFlagCleanSession : 0;

    u8 *p = put_fixed_header(buf, MQTT_MSG_CONNECT << 4, connect_rem(hand));
    memcpy(p, kProtocolName, sizeof(kProtocolName));
    p += sizeof(kProtocolName);
    *p++ = kProtocolLevel;
    *p++ = flags;
    p = put_u16(p, hand->alive);
    p = put_text(p, hand->client_id, id);
    if (user > 0) {
        p = put_text(p, hand->user_name, user);
    }
    if (pass > 0) {
        p = put_text(p, hand->passwd, pass);
    }
    *written = total;
    return Status::Ok;
}

Status serialize_publish(const char *topic, u32 topic_len, const u8 *payload, u32 payload_len, u8 retain,
                         u8 qos, u16 msg_id, u8 *buf, u32 cap, u32 *written)
{
    const u32 total = publish_size(topic_len, qos, payload_len);
    if (total == 0) {
        return Status::TooLarge;
    }
    if (total > cap) {
        return Status::BufferTooSmall;
    }
    u8 b0 = MQTT_MSG_PUBLISH << 4;
    // QoS sits in bits 1 and 2, retain in bit 0: a retained QoS 1 message starts with 0x33.
    b0 |= qos == 1 ? 0x02 : (qos == 2 ? 0x04 : 0x00);
    b0 |= retain != 0 ? 0x01 : 0x00;
    // This 32-bit sum cannot wrap, because publish_size has already accepted the same total in 64
    // bits.
    const u32 rem = 2 + topic_len + (qos > 0 ? 2 : 0) + payload_len;
    u8 *p = put_fixed_header(buf, b0, rem);
    p = put_text(p, topic, topic_len);
    if (qos > 0) {
        p = put_u16(p, msg_id);
    }
    // An empty payload is valid, and the test lets payload be null in that case.
    if (payload_len > 0) {
        memcpy(p, payload, payload_len);
    }
    *written = total;
    return Status::Ok;
}

Status serialize_subscribe(const char *topic, u32 topic_len, u16 msg_id, u8 *buf, u32 cap, u32 *written)
{
    // The low four bits of the first byte are fixed at 0010 by the protocol for SUBSCRIBE, as they
    // are for UNSUBSCRIBE and PUBREL.
    return topic_packet(0x82, topic, topic_len, msg_id, true, buf, cap, written);
}

Status serialize_unsubscribe(const char *topic, u32 topic_len, u16 msg_id, u8 *buf, u32 cap, u32 *written)
{
    return topic_packet(0xA2, topic, topic_len, msg_id, false, buf, cap, written);
}

void serialize_id_packet(u8 b0, u16 msg_id, u8 out[4])
{
    out[0] = b0;
    out[1] = 0x02;
    put_u16(out + 2, msg_id);
}

Status decode_fixed_header(const u8 *buf, u32 len, u32 *header_len, u32 *rem_len)
{
    u32 rem = 0;
    u32 shift = 0;
    for (u32 i = 1; i <= 4; ++i) {
        // The test comes before the read, so no byte at or past len is touched; a len of 0 or 1 is
        // Incomplete at once. The outputs are written only on Ok.
        if (i >= len) {
            return Status::Incomplete;
        }
        // Reverses encode_rem_len: 0xC1 0x02 gives 65 + (2 << 7) = 321, with a header length of 3.
        rem |= static_cast<u32>(buf[i] & 0x7F) << shift;
        shift += 7;
        if ((buf[i] & 0x80) == 0) {
            *header_len = i + 1;
            *rem_len = rem;
            return Status::Ok;
        }
    }
    return Status::Malformed;
}

Status parse_publish(u8 *packet, u32 len, Publish *out)
{
    u32 header_len = 0;
    u32 rem = 0;
    // The length must match exactly, so trailing bytes of a next packet are refused too. The sum
    // cannot overflow, as rem is at most 268435455.
    if (decode_fixed_header(packet, len, &header_len, &rem) != Status::Ok || header_len + rem != len ||
        (packet[0] >> 4) != MQTT_MSG_PUBLISH) {
        return Status::Malformed;
    }
    const u8 qos = (packet[0] >> 1) & 0x03;
    u32 off = header_len;
    if (rem < 2) {
        return Status::Malformed;
    }
    const u16 topic_len = get_u16(packet + off);
    off += 2;
    // Having checked rem >= 2, off is at most len and the subtraction cannot wrap. The same holds
    // for each later len - off.
    if (topic_len > len - off) {
        return Status::Malformed;
    }
    // Topic and payload point into packet: they live only as long as it does, and the topic has no
    // terminating NUL. A failure further down leaves out partly filled, so use it only on Ok.
    out->topic = reinterpret_cast<const char *>(packet + off);
    out->topic_len = topic_len;
    off += topic_len;
    out->msg_id = 0;
    if (qos > 0) {
        if (len - off < 2) {
            return Status::Malformed;
        }
        out->msg_id = get_u16(packet + off);
        off += 2;
        if (out->msg_id == 0) {
            return Status::Malformed;
        }
    }
    out->qos = qos;
    out->retain = packet[0] & 0x01;
    out->payload = packet + off;
    out->payload_len = len - off;
    return Status::Ok;
}

Status parse_ack_id(const u8 *packet, u32 len, u16 *msg_id)
{
    u32 header_len = 0;
    u32 rem = 0;
    // The packet type is not checked here; that is left to the caller. Bytes behind the id, such
    // as the result codes of a SUBACK, are accepted.
    if (decode_fixed_header(packet, len, &header_len, &rem) != Status::Ok || header_len + rem != len ||
        rem < 2) {
        return Status::Malformed;
    }
    *msg_id = get_u16(packet + header_len);
    return Status::Ok;
}

u16 take_msg_id(mqtt_hand_s *hand)
{
    // Publishers and the control thread take ids concurrently.
    u16 cur = __atomic_load_n(&hand->next_msg_id, __ATOMIC_RELAXED);
    for (;;) {
        // Id 0 is not valid in MQTT, so a counter of 0 is read as 1. After 0xFFFF is handed out, 1
        // is stored.
        const u16 id = cur == 0 ? 1 : cur;
        const u16 next = id == 0xFFFF ? 1 : static_cast<u16>(id + 1);
        // When another thread got in first, the exchange fails and loads the current value into
        // cur, so the next round starts from it. Relaxed order is enough: uniqueness rests on the
        // exchange alone, and no other data is published through the counter.
        if (__atomic_compare_exchange_n(&hand->next_msg_id, &cur, next, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            return id;
        }
    }
}

}  // namespace vexo::mqtt

namespace
{

using namespace vexo::mqtt;

// Sends a Malloc buffer of total bytes filled by fill; the send result, or
// no_mem when the buffer cannot be had.
template <typename Fill>
i32 send_built(mqtt_hand_s *hand, u32 total, i32 no_mem, i32 short_send, Fill fill)
{
    // A total of 0 is how the size functions report a packet too large to encode; the caller sees
    // it as a failed send.
    if (total == 0) {
        return short_send;
    }
    auto *buf = static_cast<u8 *>(Malloc(total));
    if (buf == nullptr) {
        return no_mem;
    }
    u32 written = 0;
    i32 rc = short_send;
    if (fill(buf, total, &written) == Status::Ok && hand->send_fn != nullptr) {
        // The session clears the context at teardown while others publish.
        const i32 sent = hand->send_fn(__atomic_load_n(&hand->send_ctx, __ATOMIC_ACQUIRE), buf, written);
        // Only a send of the whole packet counts as success and returns 1. A partial send is not
        // continued here.
        rc = sent == static_cast<i32>(written) ? 1 : short_send;
    }
    // The buffer may hold the login: it never lingers in freed memory.
    memset(buf, 0, total);
    Free(buf);
    return rc;
}

// Counterpart of send_built for packets of two or four bytes: they come from the caller's stack,
// so no allocation can fail. send_fn must be done with the bytes when it returns.
i32 send_small(mqtt_hand_s *hand, const u8 *buf, u32 len)
{
    if (hand->send_fn == nullptr) {
        return -1;
    }
    void *ctx = __atomic_load_n(&hand->send_ctx, __ATOMIC_ACQUIRE);
    return hand->send_fn(ctx, buf, len) == static_cast<i32>(len) ? 1 : -1;
}

bool parse_trusted_publish(const u8 *packet, Publish *pub)
{
    // The cast is needed because Publish hands out a writable payload pointer; parse_publish
    // itself does not write to the packet. A broken header gives length 0 and so a failed parse.
    return parse_publish(const_cast<u8 *>(packet), trusted_packet_len(packet), pub) == Status::Ok;
}

u32 copy_out(void *dst, const void *src, u32 len)
{
    // After a failed parse src is null and len 0, and memcpy must not be given a null pointer even
    // for no bytes.
    if (len > 0) {
        memcpy(dst, src, len);
    }
    return len;
}

void copy_field(char *dst, u32 cap, const char *src)
{
    // strncpy fills the rest of the field with zeros, which removes a longer earlier text, but
    // adds no NUL when src fills the space; the next line sees to that.
    strncpy(dst, src, cap - 1);
    dst[cap - 1] = '\0';
}

}  // namespace

extern "C" {

mqtt_hand_s *mqtt_init(mqtt_hand_s *hand, const char *client_id)
{
    hand->alive = 300;
    hand->next_msg_id = 1;
    memset(hand->client_id, 0, sizeof(hand->client_id));
    memset(hand->user_name, 0, sizeof(hand->user_name));
    memset(hand->passwd, 0, sizeof(hand->passwd));
    // A longer id is cut to the field without notice. client_id must not point at the field of
    // hand itself, which has just been cleared. The send callback and its context are not set
    // here.
    copy_field(hand->client_id, sizeof(hand->client_id), client_id != nullptr ? client_id : "emqtt");
    hand->clean_session = 1;
    return hand;
}

i32 mqtt_init_auth(mqtt_hand_s *hand, const char *user_name, const char *passwd)
{
    // A login cut to its field would only be refused by the broker later,
    // and for a reason nobody can see: refuse it here, changing nothing.
    const bool has_user = user_name != nullptr && user_name[0] != '\0';
    const bool has_pass = passwd != nullptr && passwd[0] != '\0';
    // Both lengths are checked before either field is written. A text of exactly the field's size
    // is refused, since its NUL would not fit. A null or empty argument leaves the stored value in
    // place.
    if ((has_user && strlen(user_name) >= sizeof(hand->user_name)) ||
        (has_pass && strlen(passwd) >= sizeof(hand->passwd))) {
        return OPRT_INVALID_PARM;
    }
    if (has_user) {
        copy_field(hand->user_name, sizeof(hand->user_name), user_name);
    }
    if (has_pass) {
        copy_field(hand->passwd, sizeof(hand->passwd), passwd);
    }
    return OPRT_OK;
}

mqtt_hand_s *mqtt_set_alive(mqtt_hand_s *hand, u16 alive)
{
    // The value reaches the broker only inside CONNECT, so a change after mqtt_connect does not
    // alter what the broker was told.
    hand->alive = alive;
    return hand;
}

i32 mqtt_connect(mqtt_hand_s *hand)
{
    // Returns 1 when sent, -5 without memory, and OPRT_MQTT_SHORT_WRITE for other failures. It
    // does not wait for the broker's answer.
    return send_built(
        hand, connect_size(hand), -5, OPRT_MQTT_SHORT_WRITE,
        [hand](u8 *buf, u32 cap, u32 *written) { return serialize_connect(hand, buf, cap, written); });
}

i32 mqtt_pub_msg_with_qos(mqtt_hand_s *hand, const char *topic, const u8 *msg, u32 msg_len, u8 retain, u8 qos,
                          u16 msg_id)
{
    const u32 topic_len = static_cast<u32>(strlen(topic));
    // The lambda captures by reference, which is sound because send_built calls it before
    // returning. A topic over 65535 bytes yields size 0 and comes back as OPRT_MQTT_SHORT_WRITE.
    return send_built(hand, publish_size(topic_len, qos, msg_len), -1, OPRT_MQTT_SHORT_WRITE,
                      [&](u8 *buf, u32 cap, u32 *written) {
                          return serialize_publish(topic, topic_len, msg, msg_len, retain, qos, msg_id, buf,
                                                   cap, written);
                      });
}

void mqtt_get_qos_msg_id(mqtt_hand_s *hand, u8 qos, u16 *msg_id)
{
    // QoS 0 gets id 0 and leaves the counter alone. For QoS 1 and 2 an id is used up even when
    // msg_id is null.
    const u16 id = (qos == 1 || qos == 2) ? take_msg_id(hand) : 0;
    if (msg_id != nullptr) {
        *msg_id = id;
    }
}

i32 mqtt_puback(mqtt_hand_s *hand, u16 msg_id)
{
    u8 buf[4];
    serialize_id_packet(MQTT_MSG_PUBACK << 4, msg_id, buf);
    return send_small(hand, buf, sizeof(buf));
}

i32 mqtt_pubrel(mqtt_hand_s *hand, u16 msg_id)
{
    u8 buf[4];
    serialize_id_packet(0x62, msg_id, buf);
    return send_small(hand, buf, sizeof(buf));
}

i32 mqtt_subscribe(mqtt_hand_s *hand, const char *topic, u16 *msg_id)
{
    // The id is stored for the caller before the packet goes out, so it is already there if the
    // acknowledgement arrives early. It stays set, and used up, when the send fails.
    const u16 id = take_msg_id(hand);
    if (msg_id != nullptr) {
        *msg_id = id;
    }
    const u32 topic_len = static_cast<u32>(strlen(topic));
    return send_built(hand, subscribe_size(topic_len), -1, -1, [&](u8 *buf, u32 cap, u32 *written) {
        return serialize_subscribe(topic, topic_len, id, buf, cap, written);
    });
}

i32 mqtt_unsubscribe(mqtt_hand_s *hand, const char *topic, u16 *msg_id)
{
    const u16 id = take_msg_id(hand);
    if (msg_id != nullptr) {
        *msg_id = id;
    }
    const u32 topic_len = static_cast<u32>(strlen(topic));
    return send_built(hand, unsubscribe_size(topic_len), -1, -1, [&](u8 *buf, u32 cap, u32 *written) {
        return serialize_unsubscribe(topic, topic_len, id, buf, cap, written);
    });
}

i32 mqtt_ping(mqtt_hand_s *hand)
{
    constexpr u8 kPing[] = {MQTT_MSG_PINGREQ << 4, 0x00};
    return send_small(hand, kPing, sizeof(kPing));
}

i32 mqtt_keep_alive(mqtt_hand_s *hand)
{
    return mqtt_ping(hand);
}

i32 mqtt_disconnect(mqtt_hand_s *hand)
{
    constexpr u8 kDisconnect[] = {MQTT_MSG_DISCONNECT << 4, 0x00};
    return send_small(hand, kDisconnect, sizeof(kDisconnect));
}

u8 mqtt_num_rem_len_bytes(const u8 *packet)
{
    u8 n = 1;
    // Stops after the fourth length byte even if its continuation bit is set, so the result is 1
    // to 4 and no validity check is made.
    for (u32 i = 1; i < 4 && (packet[i] & 0x80) != 0; ++i) {
        ++n;
    }
    return n;
}

u32 mqtt_parse_rem_len(const u8 *packet)
{
    u32 rem = 0;
    u32 shift = 0;
    // Unlike decode_fixed_header it cannot report an error: a continuation bit on the fourth byte
    // is ignored and the four 7-bit groups are returned.
    for (u32 i = 1; i <= 4; ++i) {
        rem |= static_cast<u32>(packet[i] & 0x7F) << shift;
        shift += 7;
        if ((packet[i] & 0x80) == 0) {
            break;
        }
    }
    return rem;
}

u16 mqtt_parse_msg_id(const u8 *packet)
{
    const u8 type = packet[0] >> 4;
    const u32 len = trusted_packet_len(packet);
    if (type == MQTT_MSG_PUBLISH) {
        Publish pub{};
        return parse_trusted_publish(packet, &pub) ? pub.msg_id : 0;
    }
    u16 id = 0;
    // The range test relies on the type numbers running without a gap from PUBACK to UNSUBACK. A
    // result of 0 covers a QoS 0 PUBLISH, a type without id and a packet that fails to parse.
    if (type >= MQTT_MSG_PUBACK && type <= MQTT_MSG_UNSUBACK &&
        parse_ack_id(packet, len, &id) == Status::Ok) {
        return id;
    }
    return 0;
}

u16 mqtt_parse_pub_topic_ptr(const u8 *packet, const char **topic)
{
    Publish pub{};
    const bool ok = parse_trusted_publish(packet, &pub);
    *topic = ok ? pub.topic : nullptr;
    return ok ? pub.topic_len : 0;
}

u16 mqtt_parse_pub_topic(const u8 *packet, char *topic)
{
    const char *src = nullptr;
    const u16 len = mqtt_parse_pub_topic_ptr(packet, &src);
    // The caller's buffer must have room for the whole topic, and no NUL is added: the returned
    // length marks its end.
    return static_cast<u16>(copy_out(topic, src, len));
}

u32 mqtt_parse_pub_msg_ptr(const u8 *packet, const u8 **msg)
{
    Publish pub{};
    const bool ok = parse_trusted_publish(packet, &pub);
    *msg = ok ? pub.payload : nullptr;
    // Length 0 has two meanings, told apart by the pointer: null after a failed parse, non-null
    // for an empty payload.
    return ok ? pub.payload_len : 0;
}

u32 mqtt_parse_publish_msg(const u8 *packet, u8 *msg)
{
    // The length first: it is what sets src.
    const u8 *src = nullptr;
    const u32 len = mqtt_parse_pub_msg_ptr(packet, &src);
    return copy_out(msg, src, len);
}

}  // extern "C"
