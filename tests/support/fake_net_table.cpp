// The resolver-test face of FaultyNet: names resolve only from the test's
// table, sockets are real, and calls are counted.
#include "fake_net_table.h"

#include <cerrno>

#include "faulty_net.h"

namespace vexo_test
{

void fake_net_install()
{
    FaultyNet::install();
    FaultyNet::reset();
    FaultyNet::resolve_only_mapped(true);
}

void fake_net_uninstall() { FaultyNet::uninstall(); }
void fake_net_add_host(const char *name, u32 addr) { FaultyNet::map_host(name, addr); }
void fake_net_clear_hosts() { FaultyNet::clear_hosts(); }

void fake_net_fail_sockets(bool fail)
{
    if (fail) {
        FaultyNet::refuse(NetOp::Socket, EMFILE, -3001);
    } else {
        FaultyNet::allow(NetOp::Socket);
    }
}

int fake_net_resolver_calls() { return FaultyNet::calls(NetOp::Resolve); }
int fake_net_socket_calls() { return FaultyNet::calls(NetOp::Socket); }
int fake_net_open_sockets() { return FaultyNet::open_sockets(); }

}  // namespace vexo_test
