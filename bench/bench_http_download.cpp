// A 64 MiB verified download through a 15,360-byte work buffer from a
// loopback server in a child process: throughput, and the growth of this
// process's peak resident memory (the file is never held whole).
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "http_bench_child.h"
#include "http_test_server.h"
#include "iot_httpc_download.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_hal.h"
#include "vexo_settings.h"

namespace
{

constexpr size_t kFileSize = 64u << 20;
constexpr u32 kBufSize = 15360;
constexpr int kRounds = 3;

long peak_rss_kb()
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kb = strtol(line + 6, nullptr, 10);
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return kb;
}

void serve(const vexo_bench::AnnouncePorts &announce)
{
    std::string file(kFileSize, '\0');
    for (size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<char>(i * 2654435761u >> 13);
    }
    // The answer to the whole range is made once, so the timed run measures
    // the transfer rather than the server's copying.
    vexo_test::HttpTestRequest whole;
    whole.headers.emplace_back("Range", "bytes=0-" + std::to_string(kFileSize - 1));
    const vexo_test::HttpTestReply whole_reply = vexo_test::serve_range(file, whole);
    const vexo_test::HttpTestReply plain_reply = vexo_test::HttpTestReply::make(200, file);
    vexo_test::HttpTestServer server;
    server.set_handler([&](const vexo_test::HttpTestRequest &req) {
        if (!req.has_header("Range")) {
            return plain_reply;
        }
        return req.header("Range") == whole.headers[0].second ? whole_reply
                                                              : vexo_test::serve_range(file, req);
    });
    announce({server.port()});
}

u64 g_consumed = 0;

i32 consume(void *, u32, u32, u8 *, u32 len, u32 *remain)
{
    g_consumed += len;
    *remain = 0;
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main()
{
    const vexo_bench::ChildServers child(1, serve);
    if (child.ports().empty()) {
        return 1;
    }
    const uint16_t port = child.ports()[0];
    vexo_os_intf_init();
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_ERR);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/fw.bin";
    const u8 key[] = "bench-key";
    u8 check[32];

    // A first, small download brings in the code and the allocator's pools,
    // so that what follows measures the download alone.
    i32 ret =
        httpc_get_file_v10(url.c_str(), kBufSize, consume, nullptr, 1u << 20, key, sizeof(key) - 1, check);
    const long before = peak_rss_kb();
    const bool with_curl = system("curl --version >/dev/null 2>&1") == 0;
    double best = 0;
    double best_curl = 0;
    for (int round = 0; round < kRounds && ret == 0; ++round) {
        g_consumed = 0;
        auto start = std::chrono::steady_clock::now();
        ret = httpc_get_file_v10(url.c_str(), kBufSize, consume, nullptr, kFileSize, key, sizeof(key) - 1,
                                 check);
        best = std::max(best, 64.0 / seconds_since(start));
        if (ret == 0 && g_consumed != kFileSize) {
            ret = -1;
        }
        if (with_curl) {
            start = std::chrono::steady_clock::now();
            if (system(("curl -s -o /dev/null '" + url + "'").c_str()) == 0) {
                best_curl = std::max(best_curl, 64.0 / seconds_since(start));
            }
        }
    }
    const long after = peak_rss_kb();
    if (ret != 0) {
        printf("download failed: %d after %llu bytes\n", ret, static_cast<unsigned long long>(g_consumed));
        return 1;
    }
    printf("64 MiB through a %u-byte buffer, check value included: %.1f MiB/s (best of %d)",
           static_cast<unsigned>(kBufSize), best, kRounds);
    if (best_curl > 0) {
        printf("; curl to /dev/null: %.1f MiB/s", best_curl);
    }
    printf("\npeak resident growth: %ld KiB (target: under 100 KiB)\n", after - before);
    return 0;
}
