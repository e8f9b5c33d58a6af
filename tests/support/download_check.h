// The check value of a downloaded file, computed here with mbedtls from the
// rule rather than by the library: HMAC-SHA-256 under the key of the 64
// upper-case hexadecimal digits of the file's SHA-256.
#pragma once

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <string>

namespace vexo_test
{

// The 32 bytes of the check.
inline std::string download_check(const std::string &file, const std::string &key)
{
    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(file.data()), file.size(), digest, 0);
    char hex[65];
    for (int i = 0; i < 32; ++i) {
        snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    }
    unsigned char mac[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                    reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                    reinterpret_cast<const unsigned char *>(hex), 64, mac);
    return std::string(reinterpret_cast<const char *>(mac), sizeof(mac));
}

// The check as 64 hexadecimal digits.
inline std::string download_check_hex(const std::string &file, const std::string &key, bool upper)
{
    const std::string mac = download_check(file, key);
    char out[65];
    for (size_t i = 0; i < mac.size(); ++i) {
        snprintf(out + 2 * i, 3, upper ? "%02X" : "%02x", static_cast<unsigned char>(mac[i]));
    }
    return std::string(out, 64);
}

}  // namespace vexo_test
