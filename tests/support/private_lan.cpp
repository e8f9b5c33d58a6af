/*
 * Moves the calling thread into a new network namespace and builds the veth pair there with one
 * shell command; a failure prints a message and aborts.
 */
#include "private_lan.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace vexo_test
{

void enter_private_lan(const char *first, const char *second)
{
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET)");
        abort();
    }
    const std::string a(first);
    const std::string b(second);
    // The && chain stops at the first ip command that fails, so a nonzero rc covers every step.
    const std::string cmd = "ip link set lo up && ip link add " + a + " type veth peer name " + b +
                            " && ip addr add 10.77.0.1/24 dev " + a + " && ip addr add 10.77.0.2/24 dev " +
                            b + " && ip link set " + a + " up && ip link set " + b +
                            " up && ip route add default dev " + a;
    const int rc = system(cmd.c_str());
    if (rc != 0) {
        fprintf(stderr, "network namespace setup failed: %d\n", rc);
        abort();
    }
}

}  // namespace vexo_test
