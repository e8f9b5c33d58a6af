// A network table for resolver and connection tests: gethostbyname answers
// from a name table the test fills, addresses convert as dotted text in host
// byte order, and sockets are real TCP sockets, so connections go to real
// peers on loopback. Calls are counted.
#pragma once

#include "vexo_types.h"

namespace vexo_test
{

// Installs the table (after vexo_os_intf_init, which it runs when needed)
// with an empty name table and working sockets.
void fake_net_install();
// Puts the Linux network table back.
void fake_net_uninstall();
// name resolves to addr (host byte order) from now on.
void fake_net_add_host(const char *name, u32 addr);
void fake_net_clear_hosts();
// While set, socket creation fails.
void fake_net_fail_sockets(bool fail);
int fake_net_resolver_calls();
int fake_net_socket_calls();
int fake_net_open_sockets();

}  // namespace vexo_test
