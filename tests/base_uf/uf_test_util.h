// Helpers shared by the flash file system suites: contents, whole-file
// reads and writes through the file API, and raw directory-block edits.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "uf_flash_file_app.h"

namespace uf_test
{

using Bytes = std::vector<u8>;

// Deterministic contents that differ between seeds and between offsets.
inline Bytes pattern(size_t n, u32 seed)
{
    Bytes b(n);
    u32 x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<u8>(x >> 16);
    }
    return b;
}

inline Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline u32 sectors_of(u32 size, u32 s)
{
    return (size + s - 1) / s;
}

// Opens, writes everything, closes; false when any step fails.
inline bool app_write(const char *name, const char *mode, const Bytes &data)
{
    uf_file_s *f = uf_file_open(name, mode);
    if (f == nullptr) {
        return false;
    }
    u32 written = 0;
    const bool ok =
        data.empty() || (uf_file_write(f, data.data(), static_cast<u32>(data.size()), &written) == 0 &&
                         written == data.size());
    uf_file_close(f);
    return ok;
}

// The whole file, or nothing when it does not exist or cannot be read.
inline std::optional<Bytes> app_read(const char *name)
{
    u32 size = 0;
    if (uf_file_get_file_size(name, &size) != 0) {
        return std::nullopt;
    }
    uf_file_s *f = uf_file_open(name, "r");
    if (f == nullptr) {
        return std::nullopt;
    }
    Bytes b(size);
    u32 got = 0;
    const bool ok = size == 0 || (uf_file_read(f, b.data(), size, &got) == 0 && got == size);
    uf_file_close(f);
    return ok ? std::optional<Bytes>(b) : std::nullopt;
}

inline u32 be32(const u8 *p)
{
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3];
}
inline void put_be32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

// Recomputes a directory block's byte-sum checksum after a raw edit, so the
// edit is judged on its contents and not on a stale checksum.
inline void reseal_block(u8 *block, u32 s)
{
    u32 sum = 0;
    for (u32 i = 8; i < s; ++i) {
        sum += block[i];
    }
    put_be32(block + 4, sum);
}

// Test names for parameter rows that carry a `what` text.
template <typename Info>
std::string case_name(const Info &info)
{
    std::string n = info.param.what;
    for (char &ch : n) {
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return n;
}

}  // namespace uf_test
