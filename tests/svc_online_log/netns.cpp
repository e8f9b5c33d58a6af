// The LAN log copy is a broadcast: it is sent only inside a network
// namespace of this test process's own.
#include "private_lan.h"

namespace
{

struct PrivateNetwork {
    PrivateNetwork() { vexo_test::enter_private_lan("olv0", "olv1"); }
};

const PrivateNetwork g_network;

}  // namespace
