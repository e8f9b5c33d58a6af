// The LAN log copy is broadcast only inside a
// network namespace of this test process's own: loopback up, and a veth
// pair with an address and a default route so that broadcasts to
// 255.255.255.255 leave and come back.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{

struct PrivateNetwork {
    PrivateNetwork()
    {
        if (unshare(CLONE_NEWNET) != 0) {
            perror("unshare(CLONE_NEWNET)");
            abort();
        }
        const int rc = system(
            "ip link set lo up && ip link add olv0 type veth peer name olv1 && "
            "ip addr add 10.77.0.1/24 dev olv0 && ip addr add 10.77.0.2/24 dev olv1 && "
            "ip link set olv0 up && ip link set olv1 up && ip route add default dev olv0");
        if (rc != 0) {
            fprintf(stderr, "network namespace setup failed: %d\n", rc);
            abort();
        }
    }
};

const PrivateNetwork g_network;

}  // namespace
