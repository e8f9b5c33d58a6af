// Base64 of RFC 4648 for stored certificates, record fields and payloads.
// The decoder is lenient in the way the stored formats expect: a character
// outside the alphabet counts as 63 instead of failing the text.
#include <array>

#include "vexo_base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr u8 kOutside = 63;

constexpr std::array<u8, 256> make_decode_table()
{
    std::array<u8, 256> table{};
    for (auto &v : table) {
        v = kOutside;
    }
    for (u8 i = 0; i < 64; ++i) {
        table[static_cast<u8>(kAlphabet[i])] = i;
    }
    return table;
}

constexpr std::array<u8, 256> kDecode = make_decode_table();

u8 value_of(char c)
{
    return kDecode[static_cast<u8>(c)];
}

}  // namespace

extern "C" {

// extern: a const object would otherwise have internal linkage in C++.
VEXO_API extern const char *const base64char = kAlphabet;

VEXO_API char *vexo_base64_encode(const u8 *src, char *out, i32 len)
{
    if (out == nullptr) {
        return nullptr;
    }
    if (len < 0 || (src == nullptr && len != 0)) {
        out[0] = '\0';
        return nullptr;
    }
    const u32 n = static_cast<u32>(len);
    u32 o = 0;
    for (u32 i = 0; i < n; i += 3) {
        const u32 rest = n - i;
        const u32 group = static_cast<u32>(src[i]) << 16 |
                          (rest > 1 ? static_cast<u32>(src[i + 1]) << 8 : 0) | (rest > 2 ? src[i + 2] : 0);
        out[o++] = base64char[(group >> 18) & 0x3F];
        out[o++] = base64char[(group >> 12) & 0x3F];
        out[o++] = rest > 1 ? base64char[(group >> 6) & 0x3F] : '=';
        out[o++] = rest > 2 ? base64char[group & 0x3F] : '=';
    }
    out[o] = '\0';
    return out;
}

VEXO_API i32 vexo_base64_decode(const char *text, u8 *out)
{
    if (text == nullptr || out == nullptr) {
        return 0;
    }
    i32 written = 0;
    // Each character is read only after the ones before it were found not
    // to be the NUL, so a text cut short is never read past its end.
    for (const char *g = text; g[0] != '\0' && g[1] != '\0'; g += 4) {
        const u8 v0 = value_of(g[0]);
        const u8 v1 = value_of(g[1]);
        out[written++] = static_cast<u8>(v0 << 2 | v1 >> 4);
        if (g[2] == '=' || g[2] == '\0') {
            break;
        }
        const u8 v2 = value_of(g[2]);
        out[written++] = static_cast<u8>((v1 & 0x0F) << 4 | v2 >> 2);
        if (g[3] == '=' || g[3] == '\0') {
            break;
        }
        out[written++] = static_cast<u8>((v2 & 0x03) << 6 | value_of(g[3]));
    }
    return written;
}

}  // extern "C"
