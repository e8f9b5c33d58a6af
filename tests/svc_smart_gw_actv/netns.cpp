// The activated start runs the LAN device base, whose ports (UDP 6608 and
// 6681, TCP 6682) are fixed: the suite runs in a network namespace of its
// own, entered before the cloud stand-in and the broker start.
#include "private_lan.h"

namespace
{

struct PrivateNetwork {
    PrivateNetwork() { vexo_test::enter_private_lan("actv0", "actv1"); }
};

const PrivateNetwork g_network;

}  // namespace
