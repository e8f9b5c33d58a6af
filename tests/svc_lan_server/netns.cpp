// The fixed LAN ports (TCP 6668, UDP 6667, 10000, 12476) are used only in a
// network namespace of this test process's own, where broadcasts to
// 255.255.255.255 leave over a veth pair and come back.
#include "private_lan.h"

namespace
{

struct PrivateNetwork {
    PrivateNetwork() { vexo_test::enter_private_lan("lanv0", "lanv1"); }
};

const PrivateNetwork g_network;

}  // namespace
