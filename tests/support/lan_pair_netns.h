// Two network namespaces joined by a veth pair, for suites and benchmarks
// that use fixed LAN ports: the calling process moves into a namespace of
// its own (loopback up, 10.66.0.1/24 on "va"), and a holder thread that
// lives as long as the process sits in a second one with the given /24
// addresses on "vb". in_peer runs on that thread inside the second
// namespace, to open the peers' sockets there. Call before any library
// thread exists, so they all start in the first namespace. False when the
// namespaces cannot be made (not root) or in_peer failed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vexo_test
{

bool make_lan_pair(const std::vector<std::string> &peer_addrs, const std::function<bool()> &in_peer);

}  // namespace vexo_test
