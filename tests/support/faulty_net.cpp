/*
 * Wraps the Linux network functions so that a test decides what each call meets. A replaced slot
 * asks refuse_now first and, unless refused, goes on to the Linux function; the receive slots also
 * pass through wait_while_stalled in between. The slots and the FaultyNet controls share one
 * NetState behind one mutex. That mutex is not held across a Linux call, so a test can change
 * faults or read counts while another thread blocks in the system.
 */
#include "faulty_net.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform_tables.h"
#include "vexo_os_adapt_linux.h"

namespace vexo_test {
namespace {

// Counts the operations from the last enumerator: Resolve is 5, so there are 6 entries. An
// operation added after Resolve would index past the faults array.
constexpr int kOps = static_cast<int>(NetOp::Resolve) + 1;
constexpr i32 kRecvNdFailed = -2;

struct Fault {
    bool active = false;
    int sys_errno = 0;
    i32 result = -1;
    // Refusals still to give: negative means no limit, and 0 means used up, even though active
    // stays true.
    int times = -1;
    int refused = 0;
    int calls = 0;
};

struct NetState {
    std::mutex mu;
    std::condition_variable released;
    Fault faults[kOps];
    bool stalling = false;
    int stalled = 0;
    std::map<std::string, unw_ip_addr> hosts;
    bool only_mapped = false;
    // Not touched by reset(), since sockets stay open across it; compare against an earlier
    // reading rather than 0.
    int open_sockets = 0;
};

NetState &state()
{
    static NetState s;
    return s;
}

// Whether this call of op is refused; sets errno and *result if so.
bool refuse_now(NetOp op, i32 *result)
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    Fault &f = s.faults[static_cast<int>(op)];
    // Counted before the verdict, so calls covers refused and forwarded calls alike.
    ++f.calls;
    if (!f.active || f.times == 0) {
        return false;
    }
    // Only a positive budget is used up. With times = 2 it goes 2, 1, 0: two calls are refused and
    // the third is forwarded. A negative value is never lowered, so it can't reach 0.
    if (f.times > 0) {
        --f.times;
    }
    ++f.refused;
    *result = f.result;
    // errno belongs to the calling thread, so the code is visible just to the caller that was
    // refused.
    errno = f.sys_errno;
    return true;
}

void wait_while_stalled()
{
    NetState &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    // Without a stall the wait returns without giving up the lock, so this brief count can't be
    // seen by stalled_receivers(). A non-zero reading therefore means a receiver really is held.
    ++s.stalled;
    // The predicate is checked again on each wake-up, so a spurious wake, or a new stall set
    // before this thread runs, keeps it blocked.
    s.released.wait(lock, [&] { return !s.stalling; });
    --s.stalled;
}

i32 f_socket_create(unw_protocol_type_e type)
{
    i32 r;
    if (refuse_now(NetOp::Socket, &r)) {
        return r;
    }
    const i32 fd = vexo_os_adapt_net_socket_create(type);
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(state().mu);
        ++state().open_sockets;
    }
    return fd;
}

i32 f_close(i32 fd)
{
    const i32 rc = vexo_os_adapt_net_close(fd);
    // A failed close leaves the count as it was.
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(state().mu);
        --state().open_sockets;
    }
    return rc;
}

i32 f_connect(i32 fd, unw_ip_addr addr, u16 port)
{
    i32 r;
    return refuse_now(NetOp::Connect, &r) ? r : vexo_os_adapt_net_connect(fd, addr, port);
}

i32 f_connect_raw(i32 fd, const void *sockaddr, i32 len)
{
    i32 r;
    return refuse_now(NetOp::Connect, &r) ? r : vexo_os_adapt_net_connect_raw(fd, sockaddr, len);
}

i32 f_send(i32 fd, const void *buf, u32 nbytes)
{
    i32 r;
    return refuse_now(NetOp::Send, &r) ? r : vexo_os_adapt_net_send(fd, buf, nbytes);
}

i32 f_send_to(i32 fd, const void *buf, u32 nbytes, unw_ip_addr addr, u16 port)
{
    i32 r;
    return refuse_now(NetOp::Send, &r) ? r : vexo_os_adapt_net_send_to(fd, buf, nbytes, addr, port);
}

i32 f_recv(i32 fd, void *buf, u32 nbytes)
{
    i32 r;
    // Refusal comes before the stall, so a refused receiver returns at once even while others are
    // held.
    if (refuse_now(NetOp::Recv, &r)) {
        return r;
    }
    // The stall is tested once, on entry. A receiver already inside the Linux call is not held by
    // a later stall_receivers().
    wait_while_stalled();
    return vexo_os_adapt_net_recv(fd, buf, nbytes);
}

i32 f_recvfrom(i32 fd, void *buf, u32 nbytes, unw_ip_addr *addr, u16 *port)
{
    i32 r;
    if (refuse_now(NetOp::Recv, &r)) {
        return r;
    }
    wait_while_stalled();
    return vexo_os_adapt_net_recvfrom(fd, buf, nbytes, addr, port);
}

i32 f_recv_nd_size(i32 fd, void *buf, u32 buf_size, u32 nd_size)
{
    i32 r;
    if (refuse_now(NetOp::Recv, &r)) {
        // The configured result in r is dropped here; errno is still the one given to refuse().
        return kRecvNdFailed;
    }
    wait_while_stalled();
    return vexo_os_adapt_net_recv_nd_size(fd, buf, buf_size, nd_size);
}

i32 f_accept(i32 fd, unw_ip_addr *addr, u16 *port)
{
    i32 r;
    return refuse_now(NetOp::Accept, &r) ? r : vexo_os_adapt_net_accept(fd, addr, port);
}

i32 f_gethostbyname(const char *domain, unw_ip_addr *addr)
{
    i32 r;
    if (refuse_now(NetOp::Resolve, &r)) {
        return r;
    }
    // A null argument skips the map and the only_mapped check and goes straight to the Linux
    // function. The lock ends with this block, so a slow lookup doesn't hold up the other slots.
    if (domain != nullptr && addr != nullptr) {
        NetState &s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.hosts.find(domain);
        if (it != s.hosts.end()) {
            *addr = it->second;
            return OPRT_OK;
        }
        if (s.only_mapped) {
            return -1;
        }
    }
    return vexo_os_adapt_net_gethostbyname(domain, addr);
}

os_network_intf_s make_table()
{
    // Starts from a full copy of the registered table, so slots not replaced below keep pointing
    // at what was registered.
    os_network_intf_s t = *static_cast<const os_network_intf_s *>(vexo_os_adapter_get_intf(INTF_NETWORK));
    t.socket_create = f_socket_create;
    t.close = f_close;
    t.connect = f_connect;
    t.connect_raw = f_connect_raw;
    t.send = f_send;
    t.send_to = f_send_to;
    t.recv = f_recv;
    t.recvfrom = f_recvfrom;
    t.recv_nd_size = f_recv_nd_size;
    t.accept = f_accept;
    t.gethostbyname = f_gethostbyname;
    return t;
}

}  // namespace

void FaultyNet::install()
{
    ensure_platform();
    vexo_os_adapt_reg_network_intf();  // copy the Linux slots, not a fake's
    // Built on the first install and kept for the whole process, because install_table is handed
    // its address.
    static const os_network_intf_s table = make_table();
    install_table(INTF_NETWORK, &table);
}

void FaultyNet::uninstall()
{
    // Held receivers are let go first, or they would stay blocked after the table is gone.
    release_receivers();
    restore_table(INTF_NETWORK);
}

void FaultyNet::reset()
{
    // Has to come before the lock below: it takes the same mutex, which is not recursive, and
    // would deadlock.
    release_receivers();
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (Fault &f : s.faults) {
        // Clears the calls and refused counts along with the fault itself.
        f = Fault{};
    }
    s.hosts.clear();
    s.only_mapped = false;
}

void FaultyNet::refuse(NetOp op, int sys_errno, i32 result, int times)
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    Fault &f = s.faults[static_cast<int>(op)];
    // Replaces an earlier fault on op, but the calls and refused counts run on.
    f.active = true;
    f.sys_errno = sys_errno;
    f.result = result;
    f.times = times;
}

void FaultyNet::allow(NetOp op)
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.faults[static_cast<int>(op)].active = false;
}

int FaultyNet::refused(NetOp op)
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.faults[static_cast<int>(op)].refused;
}

void FaultyNet::stall_receivers()
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stalling = true;
}

void FaultyNet::release_receivers()
{
    NetState &s = state();
    {
        // This scope ends the lock before the notify, so woken receivers don't run straight into a
        // held mutex.
        std::lock_guard<std::mutex> lock(s.mu);
        s.stalling = false;
    }
    s.released.notify_all();
}

int FaultyNet::stalled_receivers()
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.stalled;
}

void FaultyNet::map_host(const std::string &name, unw_ip_addr ip)
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Mapping a name again replaces its address.
    s.hosts[name] = ip;
}

void FaultyNet::clear_hosts()
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.hosts.clear();
}

void FaultyNet::resolve_only_mapped(bool only)
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.only_mapped = only;
}

int FaultyNet::calls(NetOp op)
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.faults[static_cast<int>(op)].calls;
}

int FaultyNet::open_sockets()
{
    NetState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.open_sockets;
}

}  // namespace vexo_test
