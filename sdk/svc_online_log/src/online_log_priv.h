// What the parts of the online log service share, and the seams its tests
// and fuzz target use.
#pragma once

#include <cjson/cJSON.h>
#include <stddef.h>

#include "mqtt_client.h"
#include "vexo_types.h"

namespace vexo::online_log
{

// The outside services the online log calls; tests put fakes in their place.
struct Ops {
    i32 (*register_cb)(i32 protocol, i32 (*handler)(cJSON *root));
    i32 (*rept_seq)(i32 protocol, const char *json, u8 qos, i32 timeout_s, mqtt_pub_result_cb cb, void *ctx);
    i32 (*pub_async)(const u8 *data, i32 len, const char *topic, u8 qos, i32 timeout_s, mqtt_pub_result_cb cb,
                     void *ctx);
    i32 (*pub_sync)(const u8 *data, i32 len, const char *topic, u8 qos, i32 timeout_s);
    i32 (*property_save)(const char *text);
    u8 (*nw_status)(void);
    i32 (*conn_stat)(void);
};

// The table in use (the real services unless a test replaced entries).
Ops &ops();
// The real services.
const Ops &real_ops();

// Lines a window copies to the realtime topic wait in a fixed ring, which
// a timer on "cmmod" empties while the window is open: the sink itself never
// touches the MQTT client. Lines longer than a slot are cut.
constexpr u32 kRingSlots = 32;
constexpr u32 kRingSlotLen = 1024;
constexpr u32 kFlushPeriodMs = 100;

// The longest window one timer run covers; a longer window is re-armed
// for the rest when it fires.
constexpr u64 kTimerMaxMs = 0xFFFFFFFFull;
// (end - now) seconds as a timer period, in 64 bits, clamped.
u32 window_period_ms(u32 end, u32 now);

constexpr i32 kMissingMember = -9;  // a protocol-55 member missing

// The realtime topic's publish of len bytes (QoS 0, not waiting); -1
// before the topics exist.
i32 publish_realtime(const char *data, u32 len);

// The window side: prepared by online_log_init, closed by release.
i32 windows_create();
void windows_release();

// Test seams: every window closed, the level restored, the service
// uninitialised and its topics gone (the recorder and the process-wide
// property retry count are left as they are); lines dropped by the
// mqttRLog ring since the start.
void release_for_test();
u32 ring_dropped_for_test();
// Whether the ring holds its slots (only while a realtime window is open).
bool ring_allocated_for_test();
// The arguments of the start in force (env holds 20 bytes); false before it.
bool init_args_for_test(char *env, char *path, size_t path_len);
// The UDP log socket, -1 when closed.
i32 udp_fd_for_test();

}  // namespace vexo::online_log
