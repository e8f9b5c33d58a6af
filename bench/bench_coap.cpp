// GET "666/0" from the CMCC client's CoAP endpoint with an in-process
// libcoap client, beside the same client's GET of a resource of the same
// size (452 bytes) from libcoap's example server (coap-server-notls),
// alternating which goes first each round; every answer's code, size and
// first TLV byte or content is checked inside the loop. Then the CPU the idle
// "coap_server" thread uses over a while.
//
// bench_coap [rounds (default 10)] [idle seconds (default 60)]
// Target: at least 1.0x the example server (its time over ours); idle CPU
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

#include <coap3/coap.h>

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

// One confirmable GET at a time from an in-process libcoap client; the
// answer's payload is kept for the check.
class Client
{
public:
    explicit Client(int port)
    {
        ctx_ = coap_new_context(nullptr);
        coap_address_t dst;
        coap_address_init(&dst);
        dst.addr.sin.sin_family = AF_INET;
        dst.addr.sin.sin_port = htons(static_cast<uint16_t>(port));
        dst.addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dst.size = sizeof(dst.addr.sin);
        session_ = ctx_ != nullptr ? coap_new_client_session(ctx_, nullptr, &dst, COAP_PROTO_UDP) : nullptr;
        bench::check(session_ != nullptr, "libcoap client session");
        coap_session_set_app_data(session_, this);
        coap_register_response_handler(ctx_, on_response);
    }
    ~Client()
    {
        coap_session_release(session_);
        coap_free_context(ctx_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // The payload of a 2.05 answer to GET path; empty when none came.
    std::string get(const std::vector<std::string> &path)
    {
        coap_pdu_t *pdu = coap_new_pdu(COAP_MESSAGE_CON, COAP_REQUEST_CODE_GET, session_);
        bench::check(pdu != nullptr, "libcoap pdu");
        const uint8_t token = ++token_;
        (void)coap_add_token(pdu, 1, &token);
        for (const std::string &seg : path) {
            (void)coap_add_option(pdu, COAP_OPTION_URI_PATH, seg.size(), reinterpret_cast<const uint8_t *>(seg.data()));
        }
        done_ = false;
        body_.clear();
        if (coap_send(session_, pdu) == COAP_INVALID_MID) {
            return {};
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done_ && std::chrono::steady_clock::now() < deadline) {
            (void)coap_io_process(ctx_, 1000);
        }
        return body_;
    }

private:
    static coap_response_t on_response(coap_session_t *session, const coap_pdu_t *, const coap_pdu_t *received,
                                       const coap_mid_t)
    {
        auto *self = static_cast<Client *>(coap_session_get_app_data(session));
        size_t len = 0;
        const uint8_t *data = nullptr;
        if (coap_pdu_get_code(received) == COAP_RESPONSE_CODE_CONTENT && coap_get_data(received, &len, &data) != 0) {
            self->body_.assign(reinterpret_cast<const char *>(data), len);
        }
        self->done_ = true;
        return COAP_RESPONSE_OK;
    }

    coap_context_t *ctx_ = nullptr;
    coap_session_t *session_ = nullptr;
    uint8_t token_ = 0;
    bool done_ = false;
    std::string body_;
};

bool ours_ok(const std::string &out)
{
    return out.size() == kBody && static_cast<unsigned char>(out[0]) == 0xE8;
}

// Microseconds per GET over n GETs; exits when an answer is wrong.
template <typename Check>
double time_gets(Client &client, const std::vector<std::string> &path, int n, Check ok)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (!ok(client.get(path))) {
            kill(g_server, SIGTERM);
            bench::fail("wrong CoAP answer");
        }
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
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
    Client peer(kPeerPort);
    Client our(kOurPort);
    const std::vector<std::string> peer_path = {"example_data"};
    const std::vector<std::string> our_path = {"666", "0"};
    // Both ready: the example data set, our resource answering.
    for (int i = 0; i < 100 && peer.get(peer_path) != body; ++i) {
        (void)run(put);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < 100 && !ours_ok(our.get(our_path)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto peer_ok = [&body](const std::string &out) { return out == body; };

    constexpr int kGets = 500;
    std::vector<double> ours;
    std::vector<double> peers;
    bench::alternate(
        rounds, [&] { ours.push_back(time_gets(our, our_path, kGets, ours_ok)); },
        [&] { peers.push_back(time_gets(peer, peer_path, kGets, peer_ok)); });
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    const double o = bench::median(ours);
    const double p = bench::median(peers);
    printf("GET 666/0 (452 bytes): %.1f us; coap-server-notls same size: %.1f us; ratio %.2fx (peer time / ours, "
           "target >= 1.0x; median of %d alternating rounds of %d GETs, one in-process libcoap client)\n",
           o, p, p / o, rounds, kGets);
    bench::table_row("CoAP GET 666/0", o, "us", p, "libcoap example server", p / o, rounds);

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
