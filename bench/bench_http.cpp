// One-call GETs per second over HTTP and HTTPS against the tests' loopback
// server, and over HTTP against Debian's nginx, beside libcurl called in
// this same process for the same requests: one new connection per request
// on both sides, TLS sessions resumed within the run on both sides, every
// answer's status and length checked inside the timed loop. Rounds
// alternate which side goes first; the median round of each side counts.
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_calls.h"
#include "http_bench_child.h"
#include "http_inf.h"
#include "http_test_server.h"
#include "kvs.h"
#include "mem_pool.h"
#if BENCH_HTTP_NGINX
#include "nginx_peer.h"
#endif
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_hal.h"
#include "vexo_settings.h"
#include "vexo_tls.h"

namespace
{

constexpr int kRounds = 6;
constexpr int kPerRound = 300;
constexpr size_t kBodySize = 1024;

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char *side)
{
    fprintf(stderr, "%s: a request failed or its answer was wrong\n", side);
    exit(1);
}

// Reads the whole body; the answer must be 200 with the whole body.
i32 drain(http_inf_resp_s *resp)
{
    u8 buf[2048];
    size_t got = 0;
    for (;;) {
        const i32 n = resp->recv(resp->session, buf, sizeof(buf));
        if (n < 0) {
            return n;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return resp->status_code == 200 && got == kBodySize ? 0 : -1;
}

double ours(const std::string &url)
{
    const auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
        if (http_inf_client_get(url.c_str(), drain, nullptr) != 0) {
            fail("library");
        }
    }
    return kPerRound / std::chrono::duration<double>(Clock::now() - start).count();
}

size_t count_body(char *, size_t size, size_t n, void *user)
{
    *static_cast<size_t *>(user) += size * n;
    return size * n;
}

// libcurl's easy interface with a fresh connection per request; its
// handle keeps the TLS session for resumption as the library does.
class Curl
{
   public:
    Curl(const std::string &url, bool tls)
    {
        easy_ = curl_easy_init();
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, count_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &got_);
        curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, "VEXO_IOT_SDK");
        if (tls) {
            ca_ = vexo_test::HttpTestServer::pki_path("ca.pem");
            curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_.c_str());
            curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        }
    }
    ~Curl() { curl_easy_cleanup(easy_); }
    Curl(const Curl &) = delete;
    Curl &operator=(const Curl &) = delete;

    double round()
    {
        const auto start = Clock::now();
        for (int i = 0; i < kPerRound; ++i) {
            got_ = 0;
            long status = 0;
            if (curl_easy_perform(easy_) != CURLE_OK ||
                curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 ||
                got_ != kBodySize) {
                fail("libcurl");
            }
        }
        return kPerRound / std::chrono::duration<double>(Clock::now() - start).count();
    }

   private:
    CURL *easy_ = nullptr;
    size_t got_ = 0;
    std::string ca_;
};

void run(const char *name, const std::string &url, bool tls)
{
    Curl curl(url, tls);
    std::vector<double> lib;
    std::vector<double> peer;
    bench::alternate(
        kRounds, [&] { lib.push_back(ours(url)); }, [&] { peer.push_back(curl.round()); });
    const double o = bench::median(lib);
    const double c = bench::median(peer);
    printf("%-13s library %8.0f req/s   libcurl %8.0f req/s   ratio %.2f\n", name, o, c, o / c);
    const std::string figure = std::string("HTTP GET 1 KiB, ") + name;
    bench::table_row(figure.c_str(), o, "req/s", c, "libcurl", o / c, kRounds);
}

void serve(const vexo_bench::AnnouncePorts &announce)
{
    const std::string body(kBodySize, 'b');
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
    curl_global_init(CURL_GLOBAL_DEFAULT);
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

    printf("one-call GETs of a 1 KiB body, %d per round, median of %d rounds, sides alternating\n", kPerRound,
           kRounds);
    run("http test", "http://127.0.0.1:" + std::to_string(ports[0]) + "/r", false);
    run("https test", "https://localhost:" + std::to_string(ports[1]) + "/r", true);
#if BENCH_HTTP_NGINX
    vexo_test::NginxPeer nginx;
    if (!nginx.start()) {
        fprintf(stderr, "nginx did not start: %s\n", nginx.error_log().c_str());
        return 1;
    }
    nginx.put_file("r", std::string(kBodySize, 'b'));
    run("http nginx", nginx.url("/r"), false);
#else
    printf("nginx: not run (built without the tests' support library)\n");
#endif
    curl_global_cleanup();
    return 0;
}
