// An IR send command's head and key as they arrive from the cloud: the first
// byte sizes the output, the rest is "head\nkey" (no newline: an empty key).
//
// What must hold: no read past either text's NUL and no write at or past the
// output's n-th slot, whatever the texts hold; the count returned is below n;
// re-encoding the decoded durations with the same head stays inside its buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vexo_ir_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const u16 n = static_cast<u16>(data[0] * 5u);
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t nl = rest.find('\n');
    // Exact-size heap copies, so the sanitizer sees a read past the NUL.
    const std::string head_s = rest.substr(0, nl).c_str();
    const std::string key_s = nl == std::string::npos ? std::string() : rest.substr(nl + 1).c_str();
    std::vector<char> head(head_s.begin(), head_s.end());
    head.push_back('\0');
    std::vector<char> key(key_s.begin(), key_s.end());
    key.push_back('\0');
    std::vector<u16> out(n);
    u8 sc = 0;
    u16 freq = 0;
    const u16 got = vexo_ir_decode(head.data(), key.data(), out.data(), n, &sc, &freq);
    if (n == 0 ? got != 0 : got >= n) {
        abort();
    }
    if (got == 0 || sc == 0) {
        return 0;
    }
    std::vector<char> enc(4096);
    if (vexo_ir_encode(sc, out.data(), got, head.data(), static_cast<u16>(head.size()), enc.data(),
                       static_cast<u16>(enc.size())) != 1) {
        return 0;
    }
    if (strlen(enc.data()) >= enc.size()) {
        abort();
    }
    return 0;
}
