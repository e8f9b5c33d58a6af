// Independent builders and readers of the payload wire forms: AES, MD5 and
// Base64 straight from mbedtls and a bitwise CRC-32, so that the tests never
// check the codec against the library's own helpers.
#pragma once

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/md5.h>

#include <string>
#include <vector>

#include "vexo_types.h"

namespace oracle
{

using Bytes = std::vector<u8>;

// CRC-32 of IEEE 802.3, bit by bit.
inline u32 crc32(const u8 *p, size_t n)
{
    u32 crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

inline Bytes pkcs7(const std::string &plain)
{
    Bytes b(plain.begin(), plain.end());
    const size_t pad = 16 - plain.size() % 16;
    b.insert(b.end(), pad, static_cast<u8>(pad));
    return b;
}

// AES-128-ECB over whole blocks; key is the first 16 bytes of key_text.
inline Bytes aes_ecb(const std::string &key_text, const Bytes &in, bool encrypt)
{
    u8 key[16] = {};
    key_text.copy(reinterpret_cast<char *>(key), 16);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    if (encrypt) {
        mbedtls_aes_setkey_enc(&ctx, key, 128);
    } else {
        mbedtls_aes_setkey_dec(&ctx, key, 128);
    }
    Bytes out(in.size());
    for (size_t off = 0; off + 16 <= in.size(); off += 16) {
        mbedtls_aes_crypt_ecb(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, &in[off], &out[off]);
    }
    mbedtls_aes_free(&ctx);
    return out;
}

inline std::string base64(const Bytes &in)
{
    std::string out(in.size() / 3 * 4 + 8, '\0');
    size_t n = 0;
    mbedtls_base64_encode(reinterpret_cast<unsigned char *>(&out[0]), out.size(), &n, in.data(), in.size());
    out.resize(n);
    return out;
}

inline Bytes unbase64(const std::string &text)
{
    Bytes out(text.size());
    size_t n = 0;
    mbedtls_base64_decode(out.data(), out.size(), &n, reinterpret_cast<const unsigned char *>(text.data()),
                          text.size());
    out.resize(n);
    return out;
}

// Lowercase hex of MD5 bytes 4..11 of "data=" b64 "||" prefix version "||" key.
inline std::string sign(const std::string &b64, const std::string &prefix, const std::string &version,
                        const std::string &key)
{
    const std::string input = "data=" + b64 + "||" + prefix + version + "||" + key;
    unsigned char digest[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 4; i < 12; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

inline void put_be32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

inline u32 get_be32(const u8 *p)
{
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

// A binary-header payload; crc_on writes the CRC-32 (MQTT), else 0.
inline Bytes binary_payload(const std::string &version, const std::string &key, const Bytes &plain_padded,
                            u32 sequence, u32 source, bool crc_on)
{
    Bytes out(15);
    version.copy(reinterpret_cast<char *>(out.data()), 3);
    put_be32(&out[7], sequence);
    put_be32(&out[11], source);
    const Bytes cipher = aes_ecb(key, plain_padded, true);
    out.insert(out.end(), cipher.begin(), cipher.end());
    if (crc_on) {
        put_be32(&out[3], crc32(&out[7], out.size() - 7));
    }
    return out;
}

// A text-header payload (without its terminator).
inline std::string text_payload(const std::string &version, const std::string &prefix, const std::string &key,
                                const std::string &plain)
{
    const std::string b64 = base64(aes_ecb(key, pkcs7(plain), true));
    return version.substr(0, 3) + sign(b64, prefix, version, key) + b64;
}

}  // namespace oracle
