// The LAN control server's internals shared by the command dispatcher, the
// pushes and the discovery.
#pragma once

#include <vector>

#include "lan_pro_cntl.h"
#include "sys_timer.h"
#include "uni_msg_queue.h"
#include "vexo_types.h"

// The one send path for frames to clients: -5376 faulty or unknown socket,
// -5377 failed or partial send (the client is flagged), -1 no frame.
i32 __mlp_gw_tcp_send(i32 socket, u32 fr_num, u32 fr_type, u32 ret, const u8 *data, u32 len, bool encrypt);
// Client count (0 without a server or with the switch off).
i32 __get_lpc_socket_num(void);
i32 __get_lpc_valid_socket_num(void);
// 1 when the socket is faulty or not in the table.
i32 __get_lpc_sockets_fault(i32 socket);

// Told, before a frame is answered, that the frame showed its sender holds
// the key in use: a push sent right after the answer must reach the sender.
struct LanKeyShown {
    void (*fn)(void *ctx) = nullptr;
    void *ctx = nullptr;
    void note() const
    {
        if (fn != nullptr) {
            fn(ctx);
        }
    }
};

// The dispatcher for every app frame other than the heartbeat. It tells
// `shown` when the frame showed that its sender holds the key in use (a
// text that decrypted under it; for a command, one that ran).
void __lan_protocol_process(i32 socket, u32 fr_num, u32 fr_type, const u8 *data, u32 len,
                            const LanKeyShown &shown = {});

namespace vexo::lan
{
// Runs fn(sockets, ctx) with a snapshot of the sockets of the clients that
// showed the local key, taken under the table mutex; empty without a server
// or with the switch off.
void for_clients(void (*fn)(const std::vector<i32> &sockets, void *ctx), void *ctx);
// Registers the DP-report message once; its id.
i32 dp_report_msg_register();
// The DP-report message's callback on "cmmod".
void dp_report_cb(msg_entry_s *msg);
// Runs fn with the server's discovery socket and mode while the server
// lives (and is not stopping); false otherwise.
bool with_discovery(void (*fn)(i32 *disc_fd, u32 mode, void *ctx), void *ctx);
// One discovery tick (5 s timer); mode 1 runs the WeChat discovery.
void discovery_tick();
void udp_dev_discovery();
// The announcement text for the address ip into buf of cap bytes; its
// length, or -1 when it does not fit.
i32 announcement_text(char *buf, u32 cap, const char *ip);
// 1 when the switch is on.
bool lan_ctrl_enabled();
// Starts the 5 s discovery timer as the start's last step; tests put a
// failing one in to unwind a start whose thread already runs (nullptr: the
// system timer's own).
using TimerStartFn = i32 (*)(timer_id id, u32 period_ms, u32 type);
void set_timer_start(TimerStartFn fn);
}  // namespace vexo::lan
