// Pieces the fuzz targets share: a platform whose random numbers repeat
// from input to input and whose reset request does nothing, a reader over
// the input bytes, and the way a target reports a broken promise.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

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

}  // namespace fuzz
