// The payload codec, version 2.2, on JSON texts of 64 B, 512 B and 4 KiB:
// time per pack and per parse beside the bare AES-128-ECB of the same bytes
// through mbedtls (the work no codec can avoid), in alternating rounds, and
// allocations per call. Targets: 2 us, 4 us and 15 us per call.
//
// Allocations are counted first, before the memory pools exist, so that
// every Malloc reaches the counting memory table; the timing runs after the
// pools are set up, as in the library's own start-up.
#include <mbedtls/aes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "com_protocol.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"
#include "vexo_os_intf.h"

namespace
{

constexpr int kRounds = 7;
constexpr double kRoundSeconds = 0.05;
const char kKey[] = "0123456789abcdef";

std::atomic<u64> g_allocations{0};

void *counting_malloc(u32 size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return vexo_os_adapt_system_malloc(size);
}

const os_memory_intf_s kCountingMemory = {counting_malloc, vexo_os_adapt_system_free};

void read_cfg(com_protocol_cfg_s *cfg)
{
    std::strcpy(cfg->pv, "2.2");
    std::strcpy(cfg->lpv, "3.3");
    std::strcpy(cfg->lckey, kKey);
}

void discard(const char *) {}

// A report of exactly len bytes: {"dps":{"1":"xxx..."}}.
std::string json_of(size_t len)
{
    const std::string head = R"({"dps":{"1":")";
    const std::string tail = R"("}})";
    return head + std::string(len - head.size() - tail.size(), 'x') + tail;
}

struct Payload {
    std::vector<char> bytes;  // followed by a NUL, as received
    u32 len;
};

Payload pack_once(const std::string &json)
{
    u8 *out = nullptr;
    i32 len = 0;
    if (pack_data_with_cmd(COM_PROTOCOL_CMD_MQ, json.c_str(), 4, 1, &out, &len) != 0) {
        std::fprintf(stderr, "pack failed\n");
        std::exit(1);
    }
    Payload p{std::vector<char>(out, out + len), static_cast<u32>(len)};
    p.bytes.push_back('\0');
    Free(out);
    return p;
}

void do_pack(const std::string &json)
{
    u8 *out = nullptr;
    i32 len = 0;
    pack_data_with_cmd(COM_PROTOCOL_CMD_MQ, json.c_str(), 4, 1, &out, &len);
    Free(out);
}

void do_parse(const Payload &p)
{
    char *text = nullptr;
    parse_data_with_cmd(COM_PROTOCOL_CMD_MQ, p.bytes.data(), p.len, &text);
    Free(text);
}

// The bare cipher work of one call: a key schedule and len bytes of ECB.
void do_aes(std::vector<u8> &buf, int mode)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    if (mode == MBEDTLS_AES_ENCRYPT) {
        mbedtls_aes_setkey_enc(&ctx, reinterpret_cast<const u8 *>(kKey), 128);
    } else {
        mbedtls_aes_setkey_dec(&ctx, reinterpret_cast<const u8 *>(kKey), 128);
    }
    for (size_t off = 0; off + 16 <= buf.size(); off += 16) {
        mbedtls_aes_crypt_ecb(&ctx, mode, &buf[off], &buf[off]);
    }
    mbedtls_aes_free(&ctx);
}

template <typename Fn>
u64 allocations_per_call(Fn fn)
{
    constexpr int kCalls = 100;
    const u64 before = g_allocations.load();
    for (int i = 0; i < kCalls; ++i) {
        fn();
    }
    return (g_allocations.load() - before + kCalls / 2) / kCalls;
}

// Microseconds per call over one round.
template <typename Fn>
double round_us(Fn fn)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    u64 calls = 0;
    double seconds = 0;
    do {
        for (int i = 0; i < 32; ++i) {
            fn();
        }
        calls += 32;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < kRoundSeconds);
    return seconds * 1e6 / static_cast<double>(calls);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Row {
    const char *op;
    size_t json_len;
    u64 allocs;
    double target_us;
};

// Codec and bare AES in alternating rounds; the medians and their ratio.
template <typename Codec, typename Aes>
void report(const Row &row, Codec codec, Aes aes)
{
    std::vector<double> c, a;
    for (int r = 0; r < kRounds; ++r) {
        c.push_back(round_us(codec));
        a.push_back(round_us(aes));
    }
    const double cm = median(c);
    const double am = median(a);
    std::printf(
        "%-5s 2.2 %5zu B JSON: %6.2f us/call (target %4.1f us, %s)  %llu alloc/call  "
        "bare AES %5.2f us  codec/AES %.2f\n",
        row.op, row.json_len, cm, row.target_us, cm <= row.target_us ? "met" : "MISSED",
        static_cast<unsigned long long>(row.allocs), am, cm / am);
}

}  // namespace

int main()
{
    vexo_os_intf_init();
    vexo_os_adapt_reg_intf(INTF_MEMORY, const_cast<os_memory_intf_s *>(&kCountingMemory));
    vexo_os_memory_intf_init();
    CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, discard);  // the library's default level
    uni_time_init();
    uni_time_set_posix(1700000000, TIME_SOURCE_CLOUD);
    com_protocol_set_cfg_reader(read_cfg);

    struct Size {
        size_t len;
        double target_us;
    };
    const Size sizes[] = {{64, 2.0}, {512, 4.0}, {4096, 15.0}};
    std::vector<std::string> jsons;
    std::vector<Payload> payloads;
    std::vector<u64> pack_allocs, parse_allocs;
    for (const Size &s : sizes) {
        jsons.push_back(json_of(s.len));
        payloads.push_back(pack_once(jsons.back()));
        pack_allocs.push_back(allocations_per_call([&] { do_pack(jsons.back()); }));
        parse_allocs.push_back(allocations_per_call([&] { do_parse(payloads.back()); }));
    }

    SysMemoryPoolSetup();
    for (size_t i = 0; i < jsons.size(); ++i) {
        std::vector<u8> buf(payloads[i].len - PV22_LPV32_HEAD_LEN);
        report(
            Row{"pack", sizes[i].len, pack_allocs[i], sizes[i].target_us}, [&] { do_pack(jsons[i]); },
            [&] { do_aes(buf, MBEDTLS_AES_ENCRYPT); });
        report(
            Row{"parse", sizes[i].len, parse_allocs[i], sizes[i].target_us}, [&] { do_parse(payloads[i]); },
            [&] { do_aes(buf, MBEDTLS_AES_DECRYPT); });
    }
    return 0;
}
