// Control commands from a master to a relaying slave, each device a process
// of its own over the radio hub of the simulated Wi-Fi layer: the time from
// the host's send to its return on the slave's relay (the echo), p50 and
// p99, and the echo times the master logged. The master polls for the echo
// every 50 ms, so the figures move in those steps; a report, not a
// comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_calls.h"
#include "ffc_peer_client.h"
#include "temp_dir.h"
#include "wifi_frame_relay.h"

namespace
{

constexpr int kCommands = 60;
constexpr char kAuthKey[] = "AuthKeyOfTheGateway0123456789abc";

}  // namespace

int main()
{
    vexo_test::RadioHub hub;
    vexo_test::TempDir mdir;
    vexo_test::TempDir sdir;
    ffc_test::Peer master(hub, {2, 0, 0, 0, 0, 1}, mdir.path());
    ffc_test::Peer slave(hub, {2, 0, 0, 0, 0, 0x21}, sdir.path());
    if (master.call(std::string("gw_bi benchmaster ") + kAuthKey) != 0 || master.call("init 1") != 0 ||
        slave.call("gw_uuid benchslave") != 0 || slave.call("init 2") != 0 || slave.call("bind 30") != 0 ||
        master.call("bind 5") != 0 || !slave.wait_status(3, 30000) || !master.wait_status(4, 30000)) {
        std::fprintf(stderr, "binding failed\n");
        return 1;
    }
    std::vector<double> ms;
    for (int i = 0; i < kCommands; ++i) {
        char payload[8];
        std::snprintf(payload, sizeof(payload), "%04x", i);
        const auto start = std::chrono::steady_clock::now();
        if (master.call(std::string("send ") + payload) != 0) {
            std::fprintf(stderr, "send %d: no echo\n", i);
            return 1;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!slave.wait_data(static_cast<size_t>(i) + 1)) {
            std::fprintf(stderr, "send %d: not delivered\n", i);
            return 1;
        }
    }
    std::vector<double> logged;
    for (const auto &l : master.logs()) {
        const size_t at = l.find("ack time -> ");
        if (at != std::string::npos) {
            logged.push_back(std::stod(l.substr(at + 12)));
        }
    }
    std::printf("ffc control command to a relaying slave over the radio hub, %d commands\n", kCommands);
    std::printf("send to return (echo seen): p50 %.1f ms, p99 %.1f ms\n", bench::percentile(ms, 0.5),
                bench::percentile(ms, 0.99));
    if (!logged.empty()) {
        std::printf("echo time logged by the master: p50 %.0f ms, p99 %.0f ms (%zu echoes)\n",
                    bench::percentile(logged, 0.5), bench::percentile(logged, 0.99), logged.size());
    }
    return 0;
}
