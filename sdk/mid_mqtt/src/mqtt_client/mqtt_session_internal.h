// Pieces of the session client that tests reach without a broker.
#pragma once

#include "mqtt_client.h"

namespace vexo::mqtt
{

constexpr u32 kBackoffCapMs = 300000;
constexpr u32 kResolveWaitCapMs = 60000;

// The wait after the n-th round in a row in which no broker name resolved
// (and none had a stored address): 1 s, doubling, at most 60 s.
u32 resolve_wait_ms(u32 failures);

// The back-off sleep after fail_cnt failures, given a draw below
// 1000 x fail_cnt + 5000: 1000 ms plus the draw, at most 300000 ms.
u32 backoff_ms(u32 fail_cnt, u32 draw);
// The bound of the draw for fail_cnt.
u32 backoff_draw_bound(u32 fail_cnt);

// A subscribed topic matches when it begins with the received topic,
// without regard to ASCII case; an empty received topic never matches.
bool topic_matches(const char *subscribed, const char *topic, u32 topic_len);

// Parses the bytes held in the receive buffer as the connected state does:
// acknowledgements, PUBLISH delivery to recv_cb (QoS 1 acknowledged through
// send_fn). 0, or the negative result that closes the connection. A packet
// larger than the buffer is read from the socket (none: it fails).
i32 parse_received(mqtt_hand_s *hand);

}  // namespace vexo::mqtt
