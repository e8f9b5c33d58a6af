// Throughput of the checksum, hash, Base64 and AES functions over a 1 MiB
// buffer, printed in MB/s (10^6 bytes per second), and the MD5, SHA-1 and
// AES helpers beside raw mbedtls in the same run, printed as a ratio
// (helper speed over mbedtls speed). Each side of a comparison is timed in
// 9 short windows, alternating which side runs first, and the median window
// of each counts. CRC-32 is compared with zlib's crc32 the same way below
// 512 bytes, where the library runs its own tables; from 512 bytes on it
// calls zlib itself, so that line only shows what the call around zlib
// costs and is not a comparison of two implementations.
#include <mbedtls/aes.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_calls.h"
#include "vexo_aes.h"
#include "vexo_base64.h"
#include "vexo_crc.h"
#include "vexo_md5.h"
#include "vexo_sha1.h"

namespace
{

constexpr u32 kBufLen = 1 << 20;
constexpr double kMinSeconds = 0.5;
constexpr double kWindowSeconds = 0.05;
constexpr int kWindows = 9;

volatile u32 g_sink;  // keeps the results alive

// Bytes per second of fn, which processes len bytes per call.
template <typename Fn>
double rate(u32 len, Fn fn, double min_seconds = kMinSeconds)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    double seconds = 0;
    u64 bytes = 0;
    do {
        for (int i = 0; i < 64; ++i) {
            fn();
            bytes += len;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < min_seconds);
    return static_cast<double>(bytes) / seconds;
}

template <typename Fn>
void measure(const char *name, Fn fn)
{
    std::printf("%-14s %8.1f MB/s\n", name, rate(kBufLen, fn) / 1e6);
}

template <typename Helper, typename Raw>
void compare(const char *name, u32 len, Helper helper, Raw raw, const char *peer = "mbedtls", const char *note = "",
             bool row = true)
{
    std::vector<double> hs;
    std::vector<double> rs;
    bench::alternate(
        kWindows, [&] { hs.push_back(rate(len, helper, kWindowSeconds)); },
        [&] { rs.push_back(rate(len, raw, kWindowSeconds)); });
    const double h = bench::median(hs);
    const double r = bench::median(rs);
    std::printf("%-14s %7u B  helper %8.1f MB/s  %-7s %8.1f MB/s  ratio %.2f%s\n", name, len, h / 1e6, peer,
                r / 1e6, h / r, note);
    if (row) {
        char figure[64];
        std::snprintf(figure, sizeof(figure), "%s %u B", name, static_cast<unsigned>(len));
        bench::table_row(figure, h / 1e6, "MB/s", r / 1e6, peer, h / r, kWindows);
    }
}

// The helpers take a key per call, so the raw side is the same one-shot use
// of mbedtls: a fresh context keyed, used and wiped per call.
template <typename Fn>
void raw_oneshot(const u8 *key, Fn fn)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, key, 128);
    fn(&ctx);
    mbedtls_aes_free(&ctx);
}

void compare_aes(u8 *buf, const u8 *key)
{
    u8 iv[16] = {0};
    for (u32 len : {64u, 1024u}) {
        compare(
            "aes128-ecb", len, [&] { aes128_ecb_encode_raw(buf, len, buf, key); },
            [&] {
                raw_oneshot(key, [&](mbedtls_aes_context *ctx) {
                    for (u32 off = 0; off < len; off += 16) {
                        mbedtls_aes_crypt_ecb(ctx, MBEDTLS_AES_ENCRYPT, buf + off, buf + off);
                    }
                });
            });
        compare(
            "aes128-cbc", len, [&] { aes128_cbc_encode_raw(buf, static_cast<i32>(len), key, iv, buf); },
            [&] {
                raw_oneshot(key, [&](mbedtls_aes_context *ctx) {
                    mbedtls_aes_crypt_cbc(ctx, MBEDTLS_AES_ENCRYPT, len, iv, buf, buf);
                });
            });
    }
}

// One digest of len bytes through the library's helper or through mbedtls
// (each side with its own context on the stack, started and finished).
void md5_helper(const u8 *buf, u32 len, u8 *digest)
{
    uni_md5_ctx_s ctx;
    uni_md5_update(uni_md5_init(&ctx), buf, len);
    uni_md5_final(&ctx, digest);
}

void sha1_helper(const u8 *buf, u32 len, u8 *digest)
{
    sha1_ctx_s ctx;
    apr_sha1_update_binary(apr_sha1_init(&ctx), buf, len);
    apr_sha1_final(digest, &ctx);
}

template <typename Ctx, void (*Init)(Ctx *), int (*Starts)(Ctx *),
          int (*Update)(Ctx *, const unsigned char *, size_t), int (*Finish)(Ctx *, unsigned char *),
          void (*Release)(Ctx *)>
void mbedtls_digest(const u8 *buf, u32 len, u8 *digest)
{
    Ctx ctx;
    Init(&ctx);
    Starts(&ctx);
    Update(&ctx, buf, len);
    Finish(&ctx, digest);
    Release(&ctx);
}

struct HashSides {
    const char *name;
    void (*helper)(const u8 *, u32, u8 *);
    void (*raw)(const u8 *, u32, u8 *);
};

constexpr HashSides kHashes[] = {
    {"md5", md5_helper,
     mbedtls_digest<mbedtls_md5_context, mbedtls_md5_init, mbedtls_md5_starts_ret, mbedtls_md5_update_ret,
                    mbedtls_md5_finish_ret, mbedtls_md5_free>},
    {"sha1", sha1_helper,
     mbedtls_digest<mbedtls_sha1_context, mbedtls_sha1_init, mbedtls_sha1_starts_ret, mbedtls_sha1_update_ret,
                    mbedtls_sha1_finish_ret, mbedtls_sha1_free>},
};

void compare_hashes(const u8 *buf)
{
    for (const HashSides &hash : kHashes) {
        for (u32 len : {64u, 1024u, kBufLen}) {
            u8 digest[SHA1_DIGESTSIZE];
            compare(
                hash.name, len,
                [&] {
                    hash.helper(buf, len, digest);
                    g_sink = digest[0];
                },
                [&] {
                    hash.raw(buf, len, digest);
                    g_sink = digest[0];
                });
        }
    }
}

[[noreturn]] void wrong(const char *what)
{
    std::fprintf(stderr, "%s: wrong result\n", what);
    std::exit(1);
}

// CRC-32 beside zlib's crc32 over the same bytes, from an odd address so
// neither side gets an aligned start; every result is checked. From 512
// bytes on the library hands the bytes to zlib: those lines are marked and
// left out of the table.
void compare_crc(const u8 *buf)
{
    constexpr u32 kZlibFrom = 512;
    for (const u32 len : {16u, 64u, 256u, 511u, 512u, 16384u}) {
        const bool own = len < kZlibFrom;
        const u8 *p = buf + 1;
        const u32 want = static_cast<u32>(crc32(0L, p, len));
        compare(
            "crc32", len,
            [&] {
                if (hash_crc32i_total(p, len) != want) {
                    wrong("crc32");
                }
            },
            [&] {
                if (static_cast<u32>(crc32(0L, p, len)) != want) {
                    wrong("zlib crc32");
                }
            },
            "zlib", own ? "  (library's own tables)" : "  (the library calls zlib here: zlib beside zlib)", own);
    }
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
    std::vector<char> text(kBufLen / 3 * 4 + 8);
    measure("base64-enc", [&] {
        vexo_base64_encode(buf.data(), text.data(), static_cast<i32>(kBufLen / 3 * 3));
        g_sink = static_cast<u32>(text[0]);
    });
    std::vector<u8> decoded(kBufLen);
    measure("base64-dec",
            [&] { g_sink = static_cast<u32>(vexo_base64_decode(text.data(), decoded.data())); });
    measure("aes128-cbc", [&] {
        aes128_cbc_encode_raw(buf.data(), static_cast<i32>(kBufLen), key, iv, buf.data());
        g_sink = buf[0];
    });
    compare_crc(buf.data());
    compare_hashes(buf.data());
    compare_aes(buf.data(), key);
    return 0;
}
