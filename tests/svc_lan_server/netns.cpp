// The fixed LAN ports (TCP 6668, UDP 6667, 10000, 12476) are used only in a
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
            "ip link set lo up && ip link add lanv0 type veth peer name lanv1 && "
            "ip addr add 10.77.0.1/24 dev lanv0 && ip addr add 10.77.0.2/24 dev lanv1 && "
            "ip link set lanv0 up && ip link set lanv1 up && ip route add default dev lanv0");
        if (rc != 0) {
            fprintf(stderr, "network namespace setup failed: %d\n", rc);
            abort();
        }
    }
};

const PrivateNetwork g_network;

}  // namespace
