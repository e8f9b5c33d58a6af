// Throughput of the checksum, hash and AES functions over a 1 MiB buffer,
// printed in MB/s (10^6 bytes per second).
#include <chrono>
#include <cstdio>
#include <vector>

#include "vexo_aes.h"
#include "vexo_crc.h"
#include "vexo_md5.h"
#include "vexo_sha1.h"

namespace {

constexpr u32 kBufLen = 1 << 20;
constexpr double kMinSeconds = 0.5;

volatile u32 g_sink;  // keeps the results alive

template <typename Fn>
void measure(const char *name, Fn fn)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    double seconds = 0;
    u64 bytes = 0;
    do {
        fn();
        bytes += kBufLen;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < kMinSeconds);
    std::printf("%-14s %8.1f MB/s\n", name, static_cast<double>(bytes) / seconds / 1e6);
}

}  // namespace

int main()
{
    std::vector<u8> buf(kBufLen);
    for (u32 i = 0; i < kBufLen; ++i) {
        buf[i] = static_cast<u8>(i * 31 + 7);
    }
    const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    u8 iv[16] = {0};

    measure("crc32", [&] { g_sink = hash_crc32i_total(buf.data(), kBufLen); });
    measure("md5", [&] {
        uni_md5_ctx_s ctx;
        u8 digest[16];
        uni_md5_init(&ctx);
        uni_md5_update(&ctx, buf.data(), kBufLen);
        uni_md5_final(&ctx, digest);
        g_sink = digest[0];
    });
    measure("sha1", [&] {
        sha1_ctx_s ctx;
        u8 digest[SHA1_DIGESTSIZE];
        apr_sha1_init(&ctx);
        apr_sha1_update_binary(&ctx, buf.data(), kBufLen);
        apr_sha1_final(digest, &ctx);
        g_sink = digest[0];
    });
    measure("aes128-cbc", [&] {
        aes128_cbc_encode_raw(buf.data(), static_cast<i32>(kBufLen), key, iv, buf.data());
        g_sink = buf[0];
    });
    return 0;
}
