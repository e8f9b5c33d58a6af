// String, hex and text-format helpers shared across the library. Pointers
// are the caller's to check, except where the header says otherwise.
#include <string.h>

#include <string_view>

#include "mem_pool.h"
#include "uni_base.h"

namespace
{

// Converts between hex text and bytes, and compares, searches, sorts, copies and checks short
// strings. Both hex decoders, ascs2hex and string2mac, go through hex_pair and asc2hex, so they
// share one leniency: a character that is not a hex digit counts as 0 and raises no error. The
// functions keep no state between calls.
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr size_t kVersionMaxLen = 10;
constexpr size_t kVersionMaxDots = 2;
constexpr size_t kVersionMaxGroup = 8;
constexpr size_t kMacBytes = 6;
constexpr size_t kMacPlainLen = 12;
constexpr size_t kMacSeparatedLen = 17;

int fold(char c)
{
    // Going through unsigned char keeps bytes above 0x7F positive, so they sort after ASCII.
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u;
}

u8 hex_pair(char high, char low)
{
    return static_cast<u8>(asc2hex(high) << 4 | asc2hex(low));
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_strncasecmp(const char *a, const char *b, u32 n)
{
    if (a == b) {
        return 0;
    }
    for (u32 count = 1;; ++count, ++a, ++b) {
        const int diff = fold(*a) - fold(*b);
        if (diff != 0) {
            return diff;
        }
        // The folded characters are equal here, so a terminator in a is one in b too. The test
        // follows the comparison, so one character is compared even when n is 0.
        if (count >= n || *a == '\0') {
            return 0;
        }
    }
}

VEXO_API i32 uni_strcmp(const char *a, const char *b)
{
    const int rc = strcmp(a, b);  // compares as unsigned char
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

VEXO_API u8 asc2hex(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<u8>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<u8>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<u8>(c - 'A' + 10);
    }
    return 0;
}

VEXO_API i32 ascs2hex(u8 *out, const char *hex, i32 length)
{
    // An odd last digit is ignored: length 5 yields 2 bytes.
    for (i32 i = 0; i < length / 2; ++i) {
        out[i] = hex_pair(hex[2 * i], hex[2 * i + 1]);
    }
    return OPRT_OK;
}

// out needs 2 * length + 1 bytes; a length of 0 writes just the terminator.
VEXO_API void hex2str(char *out, const u8 *bytes, i32 length)
{
    i32 i = 0;
    for (; i < length; ++i) {
        out[2 * i] = kUpperHex[bytes[i] >> 4];
        out[2 * i + 1] = kUpperHex[bytes[i] & 0x0F];
    }
    out[2 * i] = '\0';
}

VEXO_API i32 str_revr_find_ch(const char *text, i32 skip, char c)
{
    if (text == nullptr) {
        return OPRT_COM_ERROR;
    }
    const size_t len = strlen(text);
    // A negative skip would start the search past the end of the text.
    if (skip < 0 || static_cast<size_t>(skip) >= len) {
        return OPRT_COM_ERROR;
    }
    // skip leaves out that many characters at the end. For "a/b/c" with skip 2 the search starts
    // at index 2 and finds '/' at 1. No match gives OPRT_INVALID_PARM, distinct from the
    // OPRT_COM_ERROR of unusable input.
    for (i32 i = static_cast<i32>(len) - skip - 1; i >= 0; --i) {
        if (text[i] == c) {
            return i;
        }
    }
    return OPRT_INVALID_PARM;
}

VEXO_API i32 byte_sort(u8 order, u8 *buffer, i32 n)
{
    const bool descending = order == 0;
    for (i32 pass = 0; pass + 1 < n; ++pass) {
        // Each pass moves one value to its final place at the end, so the next can stop one
        // earlier. With order 0, {1, 3, 2} becomes {3, 1, 2} and then {3, 2, 1}.
        for (i32 i = 0; i + 1 < n - pass; ++i) {
            if (descending ? buffer[i] < buffer[i + 1] : buffer[i] > buffer[i + 1]) {
                const u8 t = buffer[i];
                buffer[i] = buffer[i + 1];
                buffer[i + 1] = t;
            }
        }
    }
    return OPRT_OK;
}

// The caller owns the copy, which comes from Malloc. A null result means either null text or a
// failed allocation.
VEXO_API char *mm_strdup(const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    const size_t len = strlen(text);
    auto *copy = static_cast<char *>(Malloc(static_cast<u32>(len + 1)));
    if (copy != nullptr) {
        memcpy(copy, text, len + 1);
    }
    return copy;
}

VEXO_API i32 is_valid_version(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    const std::string_view v(text);
    if (v.empty() || v.size() > kVersionMaxLen) {
        return 0;
    }
    size_t dots = 0;
    size_t group = 0;
    for (const char c : v) {
        if (c == '.') {
            // A dot must close a non-empty group, which rejects ".1" and "1..2"; a third dot fails
            // too.
            if (group == 0 || ++dots > kVersionMaxDots) {
                return 0;
            }
            group = 0;
        } else if (c >= '0' && c <= '9') {
            if (++group > kVersionMaxGroup) {
                return 0;
            }
        } else {
            return 0;
        }
    }
    // An empty last group means a trailing dot, so "1.0." fails while "1.0.3" and a plain "12"
    // pass.
    return group > 0 ? 1 : 0;
}

VEXO_API i32 string2mac(const char *text, u8 mac[6])
{
    if (text == nullptr || mac == nullptr) {
        return OPRT_COM_ERROR;
    }
    const size_t len = strlen(text);
    if (len != kMacPlainLen && len != kMacSeparatedLen) {
        return OPRT_COM_ERROR;
    }
    // For 17 characters the pairs start at 0, 3, 6 and so on up to 15, the last ending at index
    // 16.
    const size_t stride = len == kMacPlainLen ? 2 : 3;  // the separator is skipped, whatever it is
    for (size_t i = 0; i < kMacBytes; ++i) {
        mac[i] = hex_pair(text[stride * i], text[stride * i + 1]);
    }
    return OPRT_OK;
}

}  // extern "C"
