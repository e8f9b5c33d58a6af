// A network table (kind 5) that forwards to the Linux table but can refuse
// operations with a chosen error, stall receivers until released, answer
// host-name lookups from a map, and count calls and open sockets. Install it after start-up (a later
// vexo_os_intf_init puts the Linux table back).
#pragma once

#include <string>

#include "vexo_os_intf.h"

namespace vexo_test {

// Groups of slots a fault applies to.
enum class NetOp {
    Socket,   // socket_create
    Connect,  // connect, connect_raw
    Send,     // send, send_to
    Recv,     // recv, recvfrom, recv_nd_size
    Accept,   // accept
    Resolve,  // gethostbyname
};

class FaultyNet {
public:
    static void install();
    static void uninstall();  // also releases stalled receivers
    // Everything forwards again; stalls released, host map emptied.
    static void reset();

    // The next `times` calls of op (every call when times is negative) fail
    // without reaching the system: errno is set to sys_errno, so
    // vexo_hal_net_get_errno reports its unified code, and the slot returns
    // result (recv_nd_size always returns -2, its failure).
    static void refuse(NetOp op, int sys_errno, i32 result = -1, int times = -1);
    static void allow(NetOp op);
    // How many calls of op were refused since the last reset.
    static int refused(NetOp op);

    // Receivers entering recv, recvfrom or recv_nd_size block until
    // release_receivers (then forward to the system).
    static void stall_receivers();
    static void release_receivers();
    // Receivers blocked right now: wait on this before acting on a stall.
    static int stalled_receivers();

    // gethostbyname answers name with ip (host byte order) before asking
    // the system resolver.
    static void map_host(const std::string &name, unw_ip_addr ip);
    static void clear_hosts();
    // While set, a name that is not mapped fails without asking the system.
    static void resolve_only_mapped(bool only);

    // Calls of op since the last reset, refused or not.
    static int calls(NetOp op);
    // Sockets created through the table and not yet closed through it.
    static int open_sockets();
};

}  // namespace vexo_test
