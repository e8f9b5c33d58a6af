// One-call GETs per second over HTTP and HTTPS against the loopback test
// server, beside curl making the same requests in the same run (one new
// connection per request, TLS sessions resumed within the run), when curl
// is installed. Rounds alternate between the two and the best round of
// each is kept, so a busy moment of the machine does not count against one
// side only.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "http_bench_child.h"
#include "http_inf.h"
#include "http_test_server.h"
#include "kvs.h"
#include "mem_pool.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_hal.h"
#include "vexo_settings.h"
#include "vexo_tls.h"

namespace
{

constexpr int kRounds = 6;
constexpr int kPerRound = 300;

using Clock = std::chrono::steady_clock;

i32 drain(http_inf_resp_s *resp)
{
    u8 buf[2048];
    if (resp->content_len == 0 && resp->is_chunked == 0) {
        return 0;
    }
    for (;;) {
        const i32 n = resp->recv(resp->session, buf, sizeof(buf));
        if (n <= 0) {
            return n;
        }
    }
}

double ours(const std::string &url)
{
    const auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
        if (http_inf_client_get(url.c_str(), drain, nullptr) != 0) {
            fprintf(stderr, "request failed\n");
            exit(1);
        }
    }
    return kPerRound / std::chrono::duration<double>(Clock::now() - start).count();
}

// One curl process fetching the same URL kPerRound times, each on its own
// connection (the request asks the server to close).
double theirs(const std::string &url, bool tls)
{
    std::string cmd = "curl -s -o /dev/null -H 'Connection: close' ";
    if (tls) {
        cmd += "--cacert " + vexo_test::HttpTestServer::pki_path("ca.pem") + " ";
    }
    cmd += "'" + url + "[1-" + std::to_string(kPerRound) + "]'";
    const auto start = Clock::now();
    if (system(cmd.c_str()) != 0) {
        return 0;
    }
    return kPerRound / std::chrono::duration<double>(Clock::now() - start).count();
}

void run(const char *name, const std::string &url, bool tls, bool with_curl)
{
    double best_ours = 0;
    double best_curl = 0;
    for (int round = 0; round < kRounds; ++round) {
        best_ours = std::max(best_ours, ours(url));
        if (with_curl) {
            best_curl = std::max(best_curl, theirs(url, tls));
        }
    }
    if (with_curl && best_curl > 0) {
        printf("%-6s library %8.0f req/s   curl %8.0f req/s   ratio %.2f\n", name, best_ours, best_curl,
               best_ours / best_curl);
    } else {
        printf("%-6s library %8.0f req/s   (curl not available)\n", name, best_ours);
    }
}

void serve(const vexo_bench::AnnouncePorts &announce)
{
    const std::string body(1024, 'b');
    vexo_test::HttpTestServer plain;
    vexo_test::HttpTestServer secure(true);
    for (auto *server : {&plain, &secure}) {
        server->set_handler(
            [&](const vexo_test::HttpTestRequest &) { return vexo_test::HttpTestReply::make(200, body); });
    }
    announce({plain.port(), secure.port()});
}

}  // namespace

int main()
{
    const vexo_bench::ChildServers child(2, serve);
    if (child.ports().empty()) {
        return 1;
    }
    const std::vector<uint16_t> &ports = child.ports();
    vexo_os_intf_init();
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_ERR);
    vexo_tls_init(nullptr);
    // Trust the test CA the way a deployment trusts its discovery CA.
    static const std::string ca = [] {
        FILE *f = fopen(vexo_test::HttpTestServer::pki_path("ca.pem").c_str(), "rb");
        std::string text;
        char buf[4096];
        size_t n;
        while (f != nullptr && (n = fread(buf, 1, sizeof(buf), f)) > 0) {
            text.append(buf, n);
        }
        if (f != nullptr) {
            fclose(f);
        }
        return text;
    }();
    vexo_settings_set("tls.builtin_ca", ca.c_str());

    const bool with_curl = system("curl --version >/dev/null 2>&1") == 0;
    printf("one-call GETs of a 1 KiB body, %d per round, best of %d rounds\n", kPerRound, kRounds);
    run("http", "http://127.0.0.1:" + std::to_string(ports[0]) + "/r", false, with_curl);
    run("https", "https://localhost:" + std::to_string(ports[1]) + "/r", true, with_curl);
    return 0;
}
