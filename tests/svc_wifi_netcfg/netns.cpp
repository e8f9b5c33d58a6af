// The sender's real datagrams go to multicast groups: they are sent only in
// a network namespace of this test process's own, over a veth pair.
#include "private_lan.h"

namespace
{

struct PrivateNetwork {
    PrivateNetwork() { vexo_test::enter_private_lan("mcv0", "mcv1"); }
};

const PrivateNetwork g_network;

}  // namespace
