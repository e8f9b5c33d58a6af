/*
 * Copies the Linux network table and replaces three of its slots: creating and closing sockets are
 * counted and passed on, while sends are stored in memory. One process-wide State holds the table,
 * the datagrams, the counters and the pending failures, so RecordingUdp objects have no data of
 * their own. The constructor prepares all of this before install_table makes the slots reachable.
 */
#include "recording_udp.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform_tables.h"
#include "vexo_hal.h"
#include "vexo_os_intf.h"

namespace vexo_test
{

namespace
{

struct State {
    std::mutex mu;
    std::vector<Datagram> sent;
    int created = 0;
    int closed = 0;
    int fail_sockets = 0;
    int fail_sends = 0;
    os_network_intf_s table{};
    const os_network_intf_s *forward = nullptr;
};

State &state()
{
    static State *s = new State();  // library threads may still send at exit
    return *s;
}

i32 socket_create(unw_protocol_type_e type)
{
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.fail_sockets > 0) {
            // A forced failure uses up one of the pending failures, sets errno as a failing system
            // call would, and is not counted as created.
            --s.fail_sockets;
            errno = EMFILE;
            return -1;
        }
        ++s.created;
    }
    // Called after the lock is released. The count has already gone up, so it includes creations
    // that fail in the Linux table.
    return s.forward->socket_create(type);
}

i32 close_fd(i32 fd)
{
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        ++s.closed;
    }
    return s.forward->close(fd);
}

i32 send_to(i32 fd, const void *buf, u32 nbytes, unw_ip_addr addr, u16 port)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.fail_sends > 0) {
        --s.fail_sends;
        errno = ENETUNREACH;
        return -1;
    }
    const u8 *b = static_cast<const u8 *>(buf);
    // The payload is copied, so the caller may reuse its buffer as soon as this returns.
    s.sent.push_back({fd, std::vector<u8>(b, b + nbytes), addr, port});
    return static_cast<i32>(nbytes);
}

}  // namespace

RecordingUdp::RecordingUdp()
{
    ensure_platform();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Makes sure forward points to the Linux table. Were s.table still registered, the slots would
    // forward to themselves without end.
    restore_table(INTF_NETWORK);
    s.forward = static_cast<const os_network_intf_s *>(vexo_os_adapter_get_intf(INTF_NETWORK));
    s.table = *s.forward;
    s.table.socket_create = socket_create;
    s.table.close = close_fd;
    s.table.send_to = send_to;
    s.sent.clear();
    s.created = s.closed = s.fail_sockets = s.fail_sends = 0;
    install_table(INTF_NETWORK, &s.table);
}

RecordingUdp::~RecordingUdp()
{
    restore_table(INTF_NETWORK);
}

std::vector<Datagram> RecordingUdp::sent() const
{
    std::lock_guard<std::mutex> lock(state().mu);
    return state().sent;
}

size_t RecordingUdp::count() const
{
    std::lock_guard<std::mutex> lock(state().mu);
    return state().sent.size();
}

int RecordingUdp::sockets_created() const
{
    std::lock_guard<std::mutex> lock(state().mu);
    return state().created;
}

int RecordingUdp::sockets_closed() const
{
    std::lock_guard<std::mutex> lock(state().mu);
    return state().closed;
}

void RecordingUdp::clear()
{
    // Only the datagrams go; socket counts and pending failures stay.
    std::lock_guard<std::mutex> lock(state().mu);
    state().sent.clear();
}

void RecordingUdp::fail_sockets(int n)
{
    std::lock_guard<std::mutex> lock(state().mu);
    state().fail_sockets = n;
}

void RecordingUdp::fail_sends(int n)
{
    std::lock_guard<std::mutex> lock(state().mu);
    state().fail_sends = n;
}

}  // namespace vexo_test
