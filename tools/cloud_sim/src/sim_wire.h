// The cloud's side of the wire formats, written on mbedtls and cJSON alone so
// that the stand-in shares no code with the device library it checks.
#pragma once

#include <stdint.h>

#include <string>

struct cJSON;

namespace cloud_sim
{

std::string md5_hex(const std::string &data);
// Hex of digest bytes 4..11: the answer sign and the broker password.
std::string md5_mid(const std::string &data);
std::string hex_encode(const std::string &bytes, bool upper);
// false on an odd length or a character that is not a hex digit.
bool hex_decode(const std::string &hex, std::string *bytes);
std::string base64_encode(const std::string &bytes);
bool base64_decode(const std::string &text, std::string *bytes);
std::string hmac_sha256(const std::string &key, const std::string &data);
uint32_t crc32_ieee(const uint8_t *data, size_t len);
// AES-128-ECB under the key text's first 16 bytes, zero-padded.
std::string aes_ecb_encrypt(const std::string &key, const std::string &plain);
// false unless the length is a positive multiple of 16 and the PKCS#7
// padding is whole.
bool aes_ecb_decrypt(const std::string &key, const std::string &cipher, std::string *plain);
std::string random_hex(size_t bytes);
uint32_t now_seconds();

// Payload 2.2: "2.2", CRC-32 of bytes 7.., sequence, source, cipher text.
std::string payload22_encode(const std::string &local_key, uint32_t sequence, uint32_t source,
                             const std::string &plain);
struct Payload22 {
    uint32_t sequence = 0;
    uint32_t source = 0;
    std::string plain;
};
// "" on success, else why the payload was refused.
std::string payload22_decode(const std::string &local_key, const std::string &payload, Payload22 *out);

// The tree as compact JSON text ("{}" without memory); the tree is deleted.
std::string json_take_text(cJSON *tree);

}  // namespace cloud_sim
