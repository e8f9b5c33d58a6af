// The payload codec, version 2.2 (binary form, MQTT), pack + parse of JSON
// texts of 64 B .. 16 KiB beside the work any codec of this form must do
// with the libraries a user would pick: mbedtls AES-128-ECB (key schedules
// made once, as the codec keeps them) and zlib's crc32 over the same bytes,
// with one output buffer per call on both sides. Rounds alternate which side
// goes first; every result is checked inside the timed loop. The ratio is
// the peer's time over the codec's: above 1 the codec is faster (target
// 0.8). Allocations per call are counted first, before the memory pools
// exist, so that every Malloc reaches the counting memory table.
#include <mbedtls/aes.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_calls.h"
#include "com_protocol.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"
#include "vexo_os_intf.h"

namespace
{

constexpr int kRounds = 9;
constexpr double kRoundSeconds = 0.04;
constexpr u32 kNow = 1700000000;
const char kKey[] = "0123456789abcdef";

void read_cfg(com_protocol_cfg_s *cfg)
{
    std::strcpy(cfg->pv, "2.2");
    std::strcpy(cfg->lpv, "3.3");
    std::strcpy(cfg->lckey, kKey);
}

void discard(const char *) {}

[[noreturn]] void wrong(const char *what)
{
    std::fprintf(stderr, "%s: wrong result\n", what);
    std::exit(1);
}

// A report of exactly len bytes: {"dps":{"1":"xxx..."}}.
std::string json_of(size_t len)
{
    const std::string head = R"({"dps":{"1":")";
    const std::string tail = R"("}})";
    return head + std::string(len - head.size() - tail.size(), 'x') + tail;
}

// The plain text the codec wraps a report in.
std::string plain_of(const std::string &json)
{
    return "{\"protocol\":4,\"t\":" + std::to_string(kNow) + ",\"data\":" + json + "}";
}

struct Codec {
    const std::string &json;
    const std::string &plain;
    size_t packed_len;
    size_t data_at;

    void operator()() const
    {
        u8 *out = nullptr;
        i32 len = 0;
        if (pack_data_with_cmd(COM_PROTOCOL_CMD_MQ, json.c_str(), 4, 1, &out, &len) != 0 ||
            static_cast<size_t>(len) != packed_len) {
            wrong("pack");
        }
        char *text = nullptr;
        const i32 rc = parse_data_with_cmd(COM_PROTOCOL_CMD_MQ, reinterpret_cast<const char *>(out),
                                           static_cast<u32>(len), &text);
        Free(out);
        // The time in the text moves with the clock (same digit count):
        // everything from the data on must come back as packed.
        if (rc != 0 || std::strlen(text) != plain.size() ||
            std::memcmp(text + data_at, plain.data() + data_at, plain.size() - data_at) != 0) {
            wrong("parse");
        }
        Free(text);
    }
};

// The same bytes through mbedtls and zlib: pad and encrypt the plain text
// into a new buffer behind a 15-byte head and take the CRC from byte 7; then
// check the CRC, decrypt into a new buffer and check the padding and text.
struct Peer {
    const std::string &plain;
    mbedtls_aes_context *enc;
    mbedtls_aes_context *dec;

    void operator()() const
    {
        const size_t n = plain.size();
        const size_t cipher_len = n - n % 16 + 16;
        auto *out = static_cast<u8 *>(std::malloc(15 + cipher_len));
        u8 *c = out + 15;
        std::memcpy(c, plain.data(), n);
        std::memset(c + n, static_cast<int>(cipher_len - n), cipher_len - n);
        for (size_t off = 0; off < cipher_len; off += 16) {
            mbedtls_aes_crypt_ecb(enc, MBEDTLS_AES_ENCRYPT, c + off, c + off);
        }
        const u32 crc = static_cast<u32>(crc32(0L, out + 7, static_cast<uInt>(8 + cipher_len)));
        std::memcpy(out + 3, &crc, 4);

        u32 got = 0;
        std::memcpy(&got, out + 3, 4);
        if (static_cast<u32>(crc32(0L, out + 7, static_cast<uInt>(8 + cipher_len))) != got) {
            wrong("peer crc");
        }
        auto *text = static_cast<u8 *>(std::malloc(cipher_len + 1));
        for (size_t off = 0; off < cipher_len; off += 16) {
            mbedtls_aes_crypt_ecb(dec, MBEDTLS_AES_DECRYPT, c + off, text + off);
        }
        std::free(out);
        const u8 pad = text[cipher_len - 1];
        text[cipher_len - pad] = 0;
        if (pad != cipher_len - n || std::memcmp(text, plain.data(), n + 1) != 0) {
            wrong("peer text");
        }
        std::free(text);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    bench::count_allocations();
    CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, discard);  // the library's default level
    uni_time_init();
    uni_time_set_posix(kNow, TIME_SOURCE_CLOUD);
    com_protocol_set_cfg_reader(read_cfg);

    mbedtls_aes_context enc;
    mbedtls_aes_context dec;
    mbedtls_aes_init(&enc);
    mbedtls_aes_init(&dec);
    mbedtls_aes_setkey_enc(&enc, reinterpret_cast<const u8 *>(kKey), 128);
    mbedtls_aes_setkey_dec(&dec, reinterpret_cast<const u8 *>(kKey), 128);

    // Sizes may be named on the command line (for a profile of one).
    std::vector<size_t> sizes = {64, 256, 1024, 4096, 16384};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) {
            sizes.push_back(std::strtoul(argv[i], nullptr, 10));
        }
    }
    std::vector<std::string> jsons;
    std::vector<std::string> plains;
    std::vector<u64> allocs;
    for (const size_t len : sizes) {
        jsons.push_back(json_of(len));
        plains.push_back(plain_of(jsons.back()));
    }
    for (size_t i = 0; i < jsons.size(); ++i) {
        const size_t packed = 15 + plains[i].size() - plains[i].size() % 16 + 16;
        allocs.push_back(bench::allocations_per_call(Codec{jsons[i], plains[i], packed, plains[i].find(",\"data\":")}));
    }

    SysMemoryPoolSetup();
    std::printf("payload 2.2 pack+parse beside mbedtls AES-128-ECB + zlib crc32 of the same bytes\n");
    std::printf("%9s %12s %12s %8s %14s\n", "JSON", "codec us", "peer us", "ratio", "allocs (both)");
    for (size_t i = 0; i < jsons.size(); ++i) {
        const size_t packed = 15 + plains[i].size() - plains[i].size() % 16 + 16;
        const Codec codec{jsons[i], plains[i], packed, plains[i].find(",\"data\":")};
        const Peer peer{plains[i], &enc, &dec};
        std::vector<double> c;
        std::vector<double> p;
        std::vector<double> ratios;
        for (int r = 0; r < kRounds; ++r) {
            double cu = 0;
            double pu = 0;
            if (r % 2 == 0) {
                cu = bench::round_us(codec, kRoundSeconds);
                pu = bench::round_us(peer, kRoundSeconds);
            } else {
                pu = bench::round_us(peer, kRoundSeconds);
                cu = bench::round_us(codec, kRoundSeconds);
            }
            c.push_back(cu);
            p.push_back(pu);
            ratios.push_back(pu / cu);
        }
        std::printf("%7zu B %12.2f %12.2f %8.2f %14llu\n", sizes[i], bench::median(c), bench::median(p), bench::median(ratios),
                    static_cast<unsigned long long>(allocs[i]));
        const std::string figure = "payload 2.2 pack+parse " + std::to_string(sizes[i]) + " B";
        bench::table_row(figure.c_str(), bench::median(c), "us", bench::median(p), "AES-128-ECB + zlib crc32",
                         bench::median(ratios), kRounds);
    }
    mbedtls_aes_free(&enc);
    mbedtls_aes_free(&dec);
    return 0;
}
