/*
 * Builds two network namespaces joined by a veth pair, one for the calling thread and one for a
 * detached holder thread, and runs a callback in the second. The two threads take turns through a
 * stage counter: 1 when the peer namespace exists, 2 when the link is made, 3 when the callback
 * has returned.
 */
#include "lan_pair_netns.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vexo_test
{

namespace
{

bool sh(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

bool make_lan_pair(const std::vector<std::string> &peer_addrs, const std::function<bool()> &in_peer)
{
    // unshare moves just the calling thread; threads and commands it starts later inherit the new
    // namespace.
    if (unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up")) {
        return false;
    }
    // Shared with the holder thread, which outlives this function.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        int stage = 0;
        long tid = 0;
        bool ok = false;
    };
    Shared *sp = new Shared;
    std::thread([sp, peer_addrs, in_peer] {
        Shared &s = *sp;
        std::unique_lock<std::mutex> l(s.mu);
        s.ok = unshare(CLONE_NEWNET) == 0;
        s.tid = syscall(SYS_gettid);
        s.stage = 1;
        s.cv.notify_all();
        s.cv.wait(l, [&] { return s.stage == 2; });
        if (s.ok) {
            s.ok = sh("ip link set lo up");
            for (const std::string &a : peer_addrs) {
                s.ok = s.ok && sh("ip addr add " + a + "/24 dev vb");
            }
            s.ok = s.ok && sh("ip link set vb up") && in_peer();
        }
        s.stage = 3;
        s.cv.notify_all();
        // Never returns: the namespace and its vb end would vanish with its last thread.
        s.cv.wait(l, [] { return false; });
    }).detach();
    Shared &s = *sp;
    std::unique_lock<std::mutex> l(s.mu);
    s.cv.wait(l, [&] { return s.stage == 1; });
    if (s.ok) {
        s.ok = sh("ip link add va type veth peer name vb netns " + std::to_string(s.tid)) &&
               sh("ip addr add 10.66.0.1/24 dev va") && sh("ip link set va up");
    }
    s.stage = 2;
    s.cv.notify_all();
    s.cv.wait(l, [&] { return s.stage == 3; });
    return s.ok;
}

}  // namespace vexo_test
