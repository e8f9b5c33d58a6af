#include "fake_net_table.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace vexo_test
{
namespace
{

std::mutex g_mu;
std::map<std::string, u32> g_hosts;
std::atomic<bool> g_fail_sockets{false};
std::atomic<int> g_resolver_calls{0};
std::atomic<int> g_socket_calls{0};
std::atomic<int> g_open{0};

unw_errno_e fake_errno()
{
    return static_cast<unw_errno_e>(-(errno + 100));
}

i32 fake_gethostbyname(const char *domain, unw_ip_addr *addr)
{
    ++g_resolver_calls;
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_hosts.find(domain);
    if (it == g_hosts.end()) {
        return -1;
    }
    *addr = it->second;
    return 0;
}

unw_ip_addr fake_str2addr(const char *text)
{
    in_addr a{};
    return inet_pton(AF_INET, text, &a) == 1 ? ntohl(a.s_addr) : 0xFFFFFFFFu;
}

i32 fake_socket_create(unw_protocol_type_e type)
{
    ++g_socket_calls;
    if (g_fail_sockets.load()) {
        return -3001;
    }
    const int fd = socket(AF_INET, type == PROTOCOL_TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd >= 0) {
        ++g_open;
    }
    return fd;
}

i32 fake_connect(i32 fd, unw_ip_addr addr, u16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    return connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 ? 0 : fake_errno();
}

i32 fake_close(i32 fd)
{
    if (close(fd) != 0) {
        return fake_errno();
    }
    --g_open;
    return 0;
}

i32 fake_set_timeout(i32 fd, i32 ms, unw_trans_type_e type)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, type == TRANS_RECV ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof(tv)) == 0
               ? 0
               : fake_errno();
}

os_network_intf_s make_table()
{
    os_network_intf_s t{};
    t.get_errno = fake_errno;
    t.close = fake_close;
    t.socket_create = fake_socket_create;
    t.connect = fake_connect;
    t.set_timeout = fake_set_timeout;
    t.gethostbyname = fake_gethostbyname;
    t.str2addr = fake_str2addr;
    return t;
}

const os_network_intf_s kTable = make_table();

}  // namespace

void fake_net_install()
{
    if (vexo_os_adapter_get_intf(INTF_NETWORK) == nullptr) {
        vexo_os_intf_init();
    }
    fake_net_clear_hosts();
    g_fail_sockets.store(false);
    g_resolver_calls.store(0);
    g_socket_calls.store(0);
    vexo_os_adapt_reg_intf(INTF_NETWORK, const_cast<os_network_intf_s *>(&kTable));
    vexo_os_network_intf_init();
}

void fake_net_uninstall()
{
    vexo_os_adapt_reg_network_intf();
    vexo_os_network_intf_init();
}

void fake_net_add_host(const char *name, u32 addr)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_hosts[name] = addr;
}

void fake_net_clear_hosts()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_hosts.clear();
}

void fake_net_fail_sockets(bool fail)
{
    g_fail_sockets.store(fail);
}
int fake_net_resolver_calls()
{
    return g_resolver_calls.load();
}
int fake_net_socket_calls()
{
    return g_socket_calls.load();
}
int fake_net_open_sockets()
{
    return g_open.load();
}

}  // namespace vexo_test
