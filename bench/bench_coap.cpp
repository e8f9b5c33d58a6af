// GET "666/0" from the CMCC client's CoAP endpoint with libcoap's own
// client (one coap-client-notls process per GET), beside the same GET of a
// resource of the same size (452 bytes) from libcoap's example server
// (coap-server-notls), alternating which goes first each round; every
// answer's size and first TLV byte or content is checked inside the loop.
// Then the CPU the idle "coap_server" thread uses over a while.
//
// bench_coap [rounds (default 10)] [idle seconds (default 60)]
// Targets: at most 1.5x the example server, under 20 ms per GET; idle CPU
// near 0.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "coap_env.h"
#include "operator_cmcc.h"
#include "runtime_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_settings.h"

namespace
{

constexpr int kOurPort = 56830;
constexpr int kPeerPort = 56831;
constexpr size_t kBody = 452;
pid_t g_server = -1;

std::string run(const std::string &cmd)
{
    return vexo_test::run_peer(cmd);
}

// Milliseconds per GET over n GETs; exits when an answer is wrong.
double time_gets(const std::string &cmd, int n, const std::string &expect)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        const std::string out = run(cmd);
        const bool ok = expect.empty() ? (out.size() == kBody && static_cast<unsigned char>(out[0]) == 0xE8)
                                       : out == expect;
        if (!ok) {
            fprintf(stderr, "wrong answer from: %s (%zu bytes)\n", cmd.c_str(), out.size());
            kill(g_server, SIGTERM);
            exit(1);
        }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
}

// CPU seconds of this process's thread named name.
double thread_cpu(const char *name)
{
    double total = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) {
        return 0;
    }
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) {
            continue;
        }
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        const size_t close = stat.rfind(')');
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < stat.size()) {
            const size_t sp = stat.find(' ', at);
            fields.push_back(stat.substr(at, sp - at));
            if (sp == std::string::npos) {
                break;
            }
            at = sp + 1;
        }
        // utime and stime are fields 14 and 15 (11 and 12 after the name).
        total += (atof(fields[11].c_str()) + atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    closedir(d);
    return total;
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 10;
    const int idle_seconds = argc > 2 ? atoi(argv[2]) : 60;
    vexo_test::start_runtime_base();
    SetLogManageAttr(LOG_LEVEL_ERR);
    (void)cmmod_init();
    vexo_test::install_wired_mac();
    // No registrar: the register requests go nowhere (a closed port).
    vexo_settings_set("cmcc.dm_uri", "coap://127.0.0.1:9");
    vexo_operator_cmcc_reg_params(nullptr, nullptr, nullptr, nullptr, kOurPort, nullptr);
    operator_dev_info_s info{};
    info.fw_ver2 = const_cast<char *>("1.2.3-abcd");
    if (operator_cmcc_start_send("861234567890123", &info) != 0) {
        fprintf(stderr, "cmcc start failed\n");
        return 1;
    }

    const pid_t server = fork();
    g_server = server;
    if (server == 0) {
        const std::string port = std::to_string(kPeerPort);
        execlp("coap-server-notls", "coap-server-notls", "-A", "127.0.0.1", "-p", port.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    const std::string body(kBody, 'q');
    const std::string put = "coap-client-notls -B 5 -m put -e " + body + " coap://127.0.0.1:" +
                            std::to_string(kPeerPort) + "/example_data";
    const std::string peer_get =
        "coap-client-notls -B 5 -m get coap://127.0.0.1:" + std::to_string(kPeerPort) + "/example_data";
    const std::string our_get = "coap-client-notls -B 5 -m get coap://127.0.0.1:" + std::to_string(kOurPort) + "/666/0";
    // Both ready: the example data set, our resource answering.
    for (int i = 0; i < 100 && run(peer_get) != body; ++i) {
        (void)run(put);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < 100 && run(our_get).size() != kBody; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    constexpr int kGets = 20;
    std::vector<double> ours;
    std::vector<double> peers;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            ours.push_back(time_gets(our_get, kGets, ""));
            peers.push_back(time_gets(peer_get, kGets, body));
        } else {
            peers.push_back(time_gets(peer_get, kGets, body));
            ours.push_back(time_gets(our_get, kGets, ""));
        }
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    const double o = bench::median(ours);
    const double p = bench::median(peers);
    printf("GET 666/0 (452 bytes): %.2f ms; coap-server-notls same size: %.2f ms; ratio %.2fx (target <= 1.5x, < 20 ms)\n",
           o, p, o / p);

    if (idle_seconds > 0) {
        const double cpu0 = thread_cpu("coap_server");
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const double cpu = thread_cpu("coap_server") - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        printf("coap_server idle: %.3f s CPU in %.1f s = %.4f %% of one core (target near 0)\n", cpu, wall,
               100.0 * cpu / wall);
    }
    return 0;
}
