// One frame-control command frame (16-byte payload under the control key)
// built and checked per call: the library (its AES, the frame functions and
// ffc_frame_verify) against the tests' wire-format builder (mbedtls AES, its
// own FNV-1a) called in-process. Both sides produce the same bytes, which
// every call checks; rounds alternate which side goes first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_calls.h"
#include "ffc_frame_builder.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_wifi_ffc.h"

namespace
{

namespace wire = vexo_test::ffc_wire;

// With nine rounds the library goes first in five (0, 2, 4, 6, 8) and the builder in four; the odd
// count makes the median one measured round, not a mean of two.
constexpr int kRounds = 9;
constexpr double kRoundSeconds = 0.1;

// Log sink that drops its text, so no terminal or file output falls inside the timed calls.
void discard(const char *) {}

[[noreturn]] void wrong(const char *what)
{
    std::fprintf(stderr, "%s: wrong result\n", what);
    std::exit(1);
}

}  // namespace

int main()
{
    bench::count_allocations();
    CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, discard);

    const wire::Bytes key = wire::ctrl_key({2, 0, 0, 0, 0, 1}, "AuthKeyOfTheGateway0123456789abc");
    const wire::Bytes payload(16, 0x3C);
    const wire::Bytes ctrl_seq = {0x01, 0x02};
    // Reference bytes for both sides: the two sequence bytes in clear, then the encrypted payload.
    // Everything is constant, so one reference serves every call.
    const wire::Bytes expect = wire::frame(3, 10, 77, wire::cat({ctrl_seq, wire::aes_enc(key, payload)}));
    u8 buf[FFC_SEND_BUFFER_LEN];

    auto library = [&] {
        u8 *cipher = nullptr;
        u32 cipher_len = 0;
        if (aes128_ecb_encode(payload.data(), 16, &cipher, &cipher_len, key.data()) != 0) {
            wrong("library encrypt");
        }
        // The head starts the frame, each data call appends, and the hash comes last, over
        // finished contents. Sequence before cipher is the order in the reference; swapping them
        // would fail the comparison below.
        ffc_frame_head_set(buf, 3, FFC_CMD_CONTROL, 77);
        ffc_frame_data_set(buf, ctrl_seq.data(), 2);
        ffc_frame_data_set(buf, cipher, static_cast<u16>(cipher_len));
        ffc_frame_hash_set(buf);
        aes_free_data(cipher);
        const u16 len = ffc_frame_current_len_get(buf);
        // The length is compared first, so memcmp never reads past the end of the reference.
        if (len != expect.size() || ffc_frame_verify(buf, len) != 0 || std::memcmp(buf, expect.data(), len) != 0) {
            wrong("library frame");
        }
    };
    auto builder = [&] {
        const wire::Bytes f = wire::frame(3, 10, 77, wire::cat({ctrl_seq, wire::aes_enc(key, payload)}));
        const auto p = wire::parse(f);
        if (!p || !p->hash_ok || f != expect) {
            wrong("builder frame");
        }
    };
    // One untimed call each, so a wrong frame ends the program before any figure is taken.
    library();
    builder();
    const u64 lib_alloc = bench::allocations_per_call(library);
    std::vector<double> lib_us;
    std::vector<double> peer_us;
    for (int r = 0; r < kRounds; ++r) {
        if (r % 2 == 0) {
            lib_us.push_back(bench::round_us(library, kRoundSeconds));
            peer_us.push_back(bench::round_us(builder, kRoundSeconds));
        } else {
            peer_us.push_back(bench::round_us(builder, kRoundSeconds));
            lib_us.push_back(bench::round_us(library, kRoundSeconds));
        }
    }
    const double lib = bench::median(lib_us);
    const double peer = bench::median(peer_us);
    std::printf("ffc control frame of %zu bytes, build + verify (median of %d rounds)\n", expect.size(), kRounds);
    std::printf("library:  %.3f us/frame, %llu allocations/frame\n", lib, static_cast<unsigned long long>(lib_alloc));
    std::printf("builder:  %.3f us/frame (mbedtls AES, own FNV-1a)\n", peer);
    // This line divides times, the table row inverts them: 2 us against 3 us prints 0.67 here and
    // passes 1.50 there, where above 1 means the library is faster.
    std::printf("ratio library/builder: %.2f\n", lib / peer);
    bench::table_row("ffc control frame build + verify", lib, "us", peer, "mbedtls AES + FNV-1a builder", peer / lib,
                     kRounds);
    return 0;
}
