// The IR key codec on a long remote-control command: 1023 durations (a
// lead-in symbol, 511 bit pairs in runs broken by a symbol every 64 bits)
// decoded from their key and encoded back, with time and allocations per
// call (target: under 20 us, no allocation). Every result is checked inside
// the timed loop. Allocations are counted through the memory table before
// the pools exist, so every Malloc is seen.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_calls.h"
#include "uni_log.h"
#include "vexo_ir_codec.h"

namespace
{

constexpr int kRounds = 9;
constexpr double kRoundSeconds = 0.04;
constexpr char kHeadPacked[] = "010ED80000000000040010003001500FA0";

void discard(const char *) {}

[[noreturn]] void wrong(const char *what)
{
    std::fprintf(stderr, "%s: wrong result\n", what);
    std::exit(1);
}

// 336, then 511 pairs of (16, 16 or 48), a 4000 pause after every 64 bits.
std::vector<u16> command()
{
    std::vector<u16> d = {336};
    u32 lcg = 12345;
    for (int bit = 0; d.size() + 2 <= 1023; ++bit) {
        if (bit > 0 && bit % 64 == 0) {
            d.push_back(4000);
            if (d.size() + 2 > 1023) {
                break;
            }
        }
        lcg = lcg * 1103515245u + 12345u;
        d.push_back(16);
        d.push_back((lcg >> 16) & 1 ? 48 : 16);
    }
    while (d.size() < 1023) {
        d.push_back(336);
    }
    return d;
}

}  // namespace

int main()
{
    bench::count_allocations();
    CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, discard);  // the library's default level

    const std::vector<u16> d = command();
    std::vector<char> key(4096);
    if (vexo_ir_encode(1, d.data(), static_cast<u16>(d.size()), kHeadPacked, sizeof(kHeadPacked), key.data(),
                       static_cast<u16>(key.size())) != 1) {
        wrong("encode");
    }
    std::vector<u16> out(1024);
    auto decode = [&] {
        u8 sc = 0;
        u16 freq = 0;
        const u16 n = vexo_ir_decode(kHeadPacked, key.data(), out.data(), 1024, &sc, &freq);
        if (n != d.size() || out[n - 1] != d.back() || out[0] != d[0] || sc != 1) {
            wrong("decode");
        }
    };
    std::vector<char> again(4096);
    const size_t key_len = std::strlen(key.data());
    auto encode = [&] {
        if (vexo_ir_encode(1, d.data(), static_cast<u16>(d.size()), kHeadPacked, sizeof(kHeadPacked),
                           again.data(), static_cast<u16>(again.size())) != 1 ||
            again[key_len - 1] != key[key_len - 1] || again[key_len] != '\0') {
            wrong("encode");
        }
    };
    decode();
    if (!std::equal(d.begin(), d.end(), out.begin())) {
        wrong("round trip");
    }
    const u64 dec_alloc = bench::allocations_per_call(decode);
    const u64 enc_alloc = bench::allocations_per_call(encode);
    std::vector<double> dec_us;
    std::vector<double> enc_us;
    for (int r = 0; r < kRounds; ++r) {
        if (r % 2 == 0) {
            dec_us.push_back(bench::round_us(decode, kRoundSeconds));
            enc_us.push_back(bench::round_us(encode, kRoundSeconds));
        } else {
            enc_us.push_back(bench::round_us(encode, kRoundSeconds));
            dec_us.push_back(bench::round_us(decode, kRoundSeconds));
        }
    }
    std::printf("IR codec, %zu durations, key of %zu characters\n", d.size(), key_len);
    std::printf("decode: %.2f us/call (median of %d rounds), %llu allocations/call\n", bench::median(dec_us), kRounds,
                static_cast<unsigned long long>(dec_alloc));
    std::printf("encode: %.2f us/call (median of %d rounds), %llu allocations/call\n", bench::median(enc_us), kRounds,
                static_cast<unsigned long long>(enc_alloc));
    return 0;
}
