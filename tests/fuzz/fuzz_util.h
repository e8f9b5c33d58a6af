// Pieces the fuzz targets share: a platform whose random numbers repeat
// from input to input and whose reset request does nothing, a reader over
// the input bytes, the way a target reports a broken promise, and the
// libFuzzer entry points.
//
// A target includes this header once and defines fuzz_target::run (one
// input) and fuzz_target::write_seeds (seed inputs into a directory, made by
// the code under test). FUZZ_WRITE_SEEDS=<dir> makes the program write its
// seeds there and exit instead of fuzzing.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform_tables.h"
#include "vexo_hal.h"

namespace fuzz {

// The platform tables once per process; the system table's random source
// restarts with every call, so that an input always draws the same numbers.
inline void deterministic_platform()
{
    static os_system_intf_s table;
    static u32 state;
    static bool installed = false;
    if (!installed) {
        vexo_test::ensure_platform();
        table = *static_cast<const os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
        table.system_reset = [] {};
        table.get_random_data = [](u32 range) {
            state = state * 1103515245u + 12345u;
            return range == 0 ? 0u : (state >> 8) % range;
        };
        vexo_test::install_table(INTF_SYSTEM, &table);
        installed = true;
    }
    state = 1;
}

// Takes bytes from the front of the input; past its end, zeros.
class Reader {
public:
    Reader(const u8 *data, size_t size) : p_(data), left_(size) {}
    u8 byte()
    {
        if (left_ == 0) {
            return 0;
        }
        --left_;
        return *p_++;
    }
    // n bytes into out, the part past the input's end filled with fill.
    void bytes(u8 *out, size_t n, u8 fill)
    {
        if (n == 0) {
            return;
        }
        const size_t k = n < left_ ? n : left_;
        memcpy(out, p_, k);
        memset(out + k, fill, n - k);
        p_ += k;
        left_ -= k;
    }
    size_t left() const { return left_; }

private:
    const u8 *p_;
    size_t left_;
};

// A deterministic value of n bytes for operation step.
inline std::string value_for(unsigned step, size_t n)
{
    std::string v(n, '\0');
    u32 x = step * 2654435761u + 7;
    for (char &c : v) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return v;
}

// A promise the code under test broke: reported and made a crash, so that
// the fuzzer keeps the input.
[[noreturn]] inline void broken(const char *what)
{
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

inline void check(bool ok, const char *what)
{
    if (!ok) {
        broken(what);
    }
}

// Operations of two bytes (kind, argument) from the rest of the input, at
// most max_steps of them: op(step, kind, argument).
template <typename Op>
void for_each_op(Reader &in, unsigned max_steps, Op op)
{
    for (unsigned step = 0; step < max_steps && in.left() >= 2; ++step) {
        const u8 kind = in.byte();
        op(step, kind, in.byte());
    }
}

template <typename Bytes>
void put_file(const std::string &path, const Bytes &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
}

}  // namespace fuzz

namespace fuzz_target {
void run(const u8 *data, size_t size);
void write_seeds(const std::string &dir);
}  // namespace fuzz_target

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *dir = getenv("FUZZ_WRITE_SEEDS")) {
        fuzz_target::write_seeds(std::string(dir) + "/");
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    fuzz_target::run(data, size);
    return 0;
}
