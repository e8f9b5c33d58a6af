// UDP 6608 is a fixed port, so these tests run in a private network
// namespace: the library in namespace A (10.66.0.1), the peers in namespace
// B (10.66.0.2 master, 10.66.0.3 node, 10.66.0.4 a host without any key),
// joined by a veth pair.
#pragma once

#include <memory>

#include "lan_peer.h"

namespace lan_test
{
// False when namespaces cannot be made here (the tests then skip).
bool netns_ready();
// Peer sockets on UDP 6608 in namespace B.
lan_peer::Udp &master_peer();
lan_peer::Udp &node_peer();
// The keyless host's sockets in namespace B, each on a port of its own.
constexpr int kStrangerSockets = 6;
lan_peer::Udp &stranger(int i);
}  // namespace lan_test
