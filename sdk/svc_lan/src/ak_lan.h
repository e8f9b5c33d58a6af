// The WeChat-mode internals the server and the tests use.
#pragma once

#include "ak_lan_protocol.h"
#include "vexo_types.h"

// The activation listener: returns after the first activation packet, a
// receive error, or once keep(ctx) turns false.
void ak_lan_rev_active_task(bool (*keep)(void *ctx), void *ctx);
// One 5 s tick of the WeChat discovery.
void __airkiss_lan_discovery(void);
// 1 when the datagram is a phone's activation packet.
bool ak_is_activation(const u8 *buf, u32 len);
// The built packet and its length (NULL before the first build).
const u8 *ak_lan_disc_packet(u16 *len);
