// A 10 MiB firmware image over loopback in byte ranges through the built-in
// gateway pre-callback into an OTA table (the platform side only takes the
// blocks), beside libcurl fetching the same file from the same server in
// this process with the same work (SHA-256 as the bytes arrive, then the
// HMAC of the hex digest), sides alternating; every round's OTA end is
// checked (it follows only a matching HMAC), medians of 5 or more rounds.
// Also printed: the library's heap in use at its peak during a download
// beyond the 15,360-byte work buffer, and the progress publishes of every
// round against what the reporting rule allows: one when the download
// begins, one per 30-point rise and the 98 % one (5 at most), and one per
// 2 s period besides. A missed bound fails the benchmark.
#include <curl/curl.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_calls.h"
#include "download_check.h"
#include "gw_intf.h"
#include "http_bench_child.h"
#include "http_test_server.h"
#include "svc_upgrade.h"
#include "svc_upgrade_priv.h"
#include "sys_timer.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"
#include "vexo_os_intf.h"

namespace
{

constexpr size_t kFileSize = 10u << 20;
constexpr u32 kWorkBuffer = 15360;
constexpr int kRounds = 7;
constexpr char kKey[] = "bench-secret-k01";

// ---- the library's heap in use, through its memory table ----------------------

std::atomic<i64> g_in_use{0};
std::atomic<i64> g_peak{0};

void *tracked_malloc(u32 size)
{
    auto *p = static_cast<u64 *>(vexo_os_adapt_system_malloc(size + 16));
    if (p == nullptr) {
        return nullptr;
    }
    p[0] = size;
    const i64 now = g_in_use.fetch_add(size) + size;
    i64 peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return p + 2;
}

void tracked_free(void *ptr)
{
    if (ptr == nullptr) {
        return;
    }
    u64 *p = static_cast<u64 *>(ptr) - 2;
    g_in_use.fetch_sub(static_cast<i64>(p[0]));
    vexo_os_adapt_system_free(p);
}

const os_memory_intf_s kTrackedMemory = {tracked_malloc, tracked_free};

// ---- the platform's OTA table ----------------------------------------------------

std::atomic<u64> g_ota_bytes{0};
std::atomic<int> g_ota_ends{0};
std::atomic<bool> g_done{false};

i32 ota_start(u32)
{
    g_ota_bytes = 0;
    return 0;
}

i32 ota_data(u32, u32, const u8 *, u32 len, u32 *remain, void *)
{
    g_ota_bytes += len;
    *remain = 0;
    return 0;
}

i32 ota_end(bool reset)
{
    if (reset) {
        g_ota_ends.fetch_add(1);
    }
    return 0;
}

const os_ota_intf_s kOta = {ota_start, ota_data, ota_end};

std::atomic<int> g_publishes{0};

// The progress publishes a download of the given length may make: the
// first, three 30-point rises and the 98 % one, and one per 2 s period.
int publish_bound(double seconds)
{
    return 5 + static_cast<int>(seconds / 2.0) + 1;
}

i32 count_publish(u32, const char *, u8)
{
    g_publishes.fetch_add(1);
    return 0;
}

i32 no_register(i32, i32 (*)(cJSON *))
{
    return 0;
}

u8 cloud_connected()
{
    return 2;
}

i32 no_item(const char *, u8, log_seq_type_e, log_seq_value_t)
{
    return 0;
}

std::string file_bytes()
{
    std::string file(kFileSize, '\0');
    for (size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<char>(i * 2654435761u >> 13);
    }
    return file;
}

void serve(const vexo_bench::AnnouncePorts &announce)
{
    const std::string file = file_bytes();
    vexo_test::HttpTestServer server;
    server.set_handler([&](const vexo_test::HttpTestRequest &req) { return vexo_test::serve_range(file, req); });
    announce({server.port()});
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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

// The file through libcurl with the check value; its hex, or "" on failure.
std::string curl_download(CURL *easy)
{
    CurlSink sink;
    mbedtls_sha256_init(&sink.sha);
    mbedtls_sha256_starts_ret(&sink.sha, 0);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    long status = 0;
    const bool ok = curl_easy_perform(easy) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                    (status == 200 || status == 206) && sink.bytes == kFileSize;
    u8 digest[32];
    mbedtls_sha256_finish_ret(&sink.sha, digest);
    mbedtls_sha256_free(&sink.sha);
    char hex[65];
    for (int i = 0; i < 32; ++i) {
        snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    }
    unsigned char mac[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char *>(kKey),
                    strlen(kKey), reinterpret_cast<const unsigned char *>(hex), 64, mac);
    for (int i = 0; i < 32; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    }
    return ok ? std::string(hex, 64) : "";
}

}  // namespace

int main()
{
    const vexo_bench::ChildServers child(1, serve);
    if (child.ports().empty()) {
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(child.ports()[0]) + "/fw.bin";
    vexo_os_intf_init();
    vexo_os_adapt_reg_intf(INTF_MEMORY, const_cast<os_memory_intf_s *>(&kTrackedMemory));
    vexo_os_memory_intf_init();
    vexo_base_utilities_init(nullptr, nullptr);
    SetLogManageAttr(LOG_LEVEL_ERR);
    if (system_timer_init() != 0) {
        return 1;
    }
    vexo_os_adapt_reg_intf(INTF_OTA, const_cast<os_ota_intf_s *>(&kOta));
    vexo_os_ota_intf_init();
    vexo::upgrade::ops() = {no_register, count_publish, cloud_connected, no_item};
    gw_actv_if_s ai = {};
    strcpy(ai.key, kKey);
    ai.dy_tls_m = 1;
    gw_cntl_set_actv_if(&ai);

    const std::string expected = vexo_test::download_check_hex(file_bytes(), kKey, false);
    fw_ug_info_s fw = {};
    fw.tp = 0;
    fw.file_size = kFileSize;
    snprintf(fw.fw_url, sizeof(fw.fw_url), "%s", url.c_str());
    snprintf(fw.fw_hmac, sizeof(fw.fw_hmac), "%s", expected.c_str());

    std::vector<double> lib_s;
    std::vector<double> curl_s;
    double last_duration = 0;
    int last_publishes = 0;
    bool publishes_ok = true;
    i64 peak_beyond = 0;
    bool ok = true;
    const auto library_round = [&] {
        const int ends = g_ota_ends.load();
        const int publishes = g_publishes.load();
        const i64 base = g_in_use.load();
        g_peak = base;
        const auto start = std::chrono::steady_clock::now();
        int handled = 0;
        vexo::upgrade::builtin_pre_cb(&handled, &fw);
        while (vexo::upgrade::download_running()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double s = seconds_since(start);
        ok = ok && handled == 1 && g_ota_ends.load() == ends + 1 && g_ota_bytes.load() == kFileSize;
        lib_s.push_back(s);
        last_duration = s;
        last_publishes = g_publishes.load() - publishes;
        publishes_ok = publishes_ok && last_publishes <= publish_bound(s);
        peak_beyond = std::max(peak_beyond, g_peak.load() - base - static_cast<i64>(kWorkBuffer));
    };
    std::string curl_check;
    CURL *easy = nullptr;
    const auto curl_round = [&] {
        const auto start = std::chrono::steady_clock::now();
        curl_check = curl_download(easy);
        curl_s.push_back(seconds_since(start));
        ok = ok && curl_check == expected;
    };
    library_round();  // code and pools in
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_RANGE, "0-");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, curl_consume);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kWorkBuffer));
    for (int round = 0; round < kRounds && ok; ++round) {
        if (round % 2 == 0) {
            curl_round();
            library_round();
        } else {
            library_round();
            curl_round();
        }
    }
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    if (!ok) {
        printf("a download failed, or its OTA end or check value was wrong\n");
        return 1;
    }
    const double lib = bench::median(lib_s);
    const double peer = bench::median(curl_s);
    printf("10 MiB by ranges into the OTA table, HMAC checked: library %.3f s, libcurl %.3f s, ratio %.2f"
           " (libcurl's time over the library's; median of %d rounds, sides alternating; target >= 1.0)\n",
           lib, peer, peer / lib, kRounds);
    bench::table_row("upgrade download 10 MiB", lib, "s", peer, "libcurl + SHA-256 + HMAC", peer / lib, kRounds);
    printf("heap in use beyond the %u-byte work buffer at the peak: %lld bytes (target under 65536)\n",
           static_cast<unsigned>(kWorkBuffer), static_cast<long long>(peak_beyond));
    printf("progress publishes in the last round: %d for %.3f s (bound %d)%s\n", last_publishes, last_duration,
           publish_bound(last_duration), publishes_ok ? "" : "; a round exceeded its bound");
    if (!publishes_ok) {
        return 1;
    }
    return 0;
}
