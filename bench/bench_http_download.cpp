// A 64 MiB verified download through a 15,360-byte work buffer from a
// loopback server in a child process: throughput beside libcurl called in
// this same process for the same file with the same work (SHA-256 over the
// bytes in its write callback, then the HMAC of the hex digest), sides
// alternating over at least 5 rounds, both check values compared every
// round, the median of each side printed; and the growth of this
// process's peak resident memory (the file is never held whole).
#include <curl/curl.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_calls.h"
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
constexpr int kRounds = 7;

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

// libcurl's side: the bytes go through SHA-256 as they arrive.
struct CurlSink {
    mbedtls_sha256_context sha;
    u64 bytes = 0;
};

size_t curl_consume(char *data, size_t size, size_t n, void *user)
{
    auto *sink = static_cast<CurlSink *>(user);
    mbedtls_sha256_update_ret(&sink->sha, reinterpret_cast<const unsigned char *>(data), size * n);
    sink->bytes += size * n;
    return size * n;
}

// The whole file through libcurl with the library's check value computed
// on the way: HMAC-SHA256 of the upper-case hex SHA-256. false on any failure.
bool curl_download(CURL *easy, const u8 *key, size_t key_len, u8 check[32])
{
    CurlSink sink;
    mbedtls_sha256_init(&sink.sha);
    mbedtls_sha256_starts_ret(&sink.sha, 0);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    long status = 0;
    const bool ok = curl_easy_perform(easy) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
                    sink.bytes == kFileSize;
    u8 digest[32];
    mbedtls_sha256_finish_ret(&sink.sha, digest);
    mbedtls_sha256_free(&sink.sha);
    char hex[65];
    for (int i = 0; i < 32; ++i) {
        snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    }
    return ok && mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_len,
                                 reinterpret_cast<const unsigned char *>(hex), 64, check) == 0;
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
    CURL *easy = nullptr;
    std::vector<double> lib_mibs;
    std::vector<double> curl_mibs;
    bool curl_ok = true;
    u8 curl_check[32];
    const auto library_round = [&] {
        g_consumed = 0;
        const auto start = std::chrono::steady_clock::now();
        ret = httpc_get_file_v10(url.c_str(), kBufSize, consume, nullptr, kFileSize, key, sizeof(key) - 1,
                                 check);
        lib_mibs.push_back(64.0 / seconds_since(start));
        if (ret == 0 && g_consumed != kFileSize) {
            ret = -1;
        }
    };
    const auto curl_round = [&] {
        const auto start = std::chrono::steady_clock::now();
        curl_ok = curl_ok && curl_download(easy, key, sizeof(key) - 1, curl_check);
        curl_mibs.push_back(64.0 / seconds_since(start));
    };
    // The library's first round runs before libcurl has allocated anything,
    // so the growth of the peak is the library's own.
    const long before = peak_rss_kb();
    library_round();
    const long after = peak_rss_kb();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, curl_consume);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kBufSize));
    bool same = true;
    for (int round = 0; round < kRounds && ret == 0 && curl_ok && same; ++round) {
        if (round % 2 == 0) {
            curl_round();
            library_round();
        } else {
            library_round();
            curl_round();
        }
        same = memcmp(check, curl_check, sizeof(check)) == 0;
    }
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    if (ret != 0) {
        printf("download failed: %d after %llu bytes\n", ret, static_cast<unsigned long long>(g_consumed));
        return 1;
    }
    if (!curl_ok || !same) {
        printf("libcurl's download failed or its check value differs from the library's\n");
        return 1;
    }
    const double lib = bench::median(lib_mibs);
    const double peer = bench::median(curl_mibs);
    printf("64 MiB through a %u-byte buffer, check value included: library %.1f MiB/s, libcurl %.1f MiB/s,"
           " ratio %.2f (median of %d rounds, sides alternating; target >= 1.0)\n",
           static_cast<unsigned>(kBufSize), lib, peer, lib / peer, kRounds);
    bench::table_row("verified download 64 MiB", lib, "MiB/s", peer, "libcurl + SHA-256 + HMAC", lib / peer,
                     kRounds);
    printf("peak resident growth: %ld KiB (target: under 100 KiB)\n", after - before);
    return 0;
}
