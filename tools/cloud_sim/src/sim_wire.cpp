// Wire helpers of the cloud stand-in (see sim_wire.h).
#include "sim_wire.h"

#include <cjson/cJSON.h>
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>

#include <array>
#include <ctime>
#include <mutex>

namespace cloud_sim
{

namespace
{

// The strings here hold raw bytes; the returned view is valid only while the string lives and
// keeps its buffer.
const unsigned char *bytes_of(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

std::array<unsigned char, 16> md5_raw(const std::string &data)
{
    std::array<unsigned char, 16> digest{};
    mbedtls_md5_ret(bytes_of(data), data.size(), digest.data());
    return digest;
}

// Holds an AES context for one encrypt or decrypt call; both callers use it as a temporary, and
// the destructor releases it. The encrypt flag picks the key schedule, so it must agree with the
// mode later given to run().
struct Ecb {
    mbedtls_aes_context ctx;
    Ecb(const std::string &key, bool encrypt)
    {
        unsigned char k[16] = {0};
        for (size_t i = 0; i < key.size() && i < 16; ++i) {
            k[i] = static_cast<unsigned char>(key[i]);
        }
        mbedtls_aes_init(&ctx);
        if (encrypt) {
            mbedtls_aes_setkey_enc(&ctx, k, 128);
        } else {
            mbedtls_aes_setkey_dec(&ctx, k, 128);
        }
    }
    ~Ecb() { mbedtls_aes_free(&ctx); }
    // Handles each 16-byte block on its own. The input size must be a multiple of 16, because the
    // loop reads and writes whole blocks: aes_ecb_encrypt pads up to that and aes_ecb_decrypt
    // checks it first.
    void run(int mode, const std::string &in, std::string *out)
    {
        out->resize(in.size());
        for (size_t off = 0; off < in.size(); off += 16) {
            mbedtls_aes_crypt_ecb(&ctx, mode, bytes_of(in) + off,
                                  reinterpret_cast<unsigned char *>(&(*out)[off]));
        }
    }
};

void put_be32(std::string *out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out->push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

// The caller must make sure that four bytes exist from at onwards; payload22_decode does so with
// its length check.
uint32_t get_be32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Without the unsigned cast a byte of 0x80 or more could sign-extend and overwrite the
        // higher bytes already gathered.
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

}  // namespace

std::string md5_hex(const std::string &data)
{
    const auto digest = md5_raw(data);
    return hex_encode(std::string(reinterpret_cast<const char *>(digest.data()), digest.size()), false);
}

std::string md5_mid(const std::string &data)
{
    // Two digits per byte, so characters 8 to 23 are bytes 4 to 11. For "abc" the digest
    // 900150983cd24fb0d6963f7d28e17f72 gives 3cd24fb0d6963f7d.
    return md5_hex(data).substr(8, 16);
}

std::string hex_encode(const std::string &bytes, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned loop variable keeps c >> 4 within 0..15, also where char is signed.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool hex_decode(const std::string &hex, std::string *bytes)
{
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) {
        return false;
    }
    // An odd length leaves *bytes untouched, but a bad digit found later leaves the pairs decoded
    // so far in it.
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

std::string base64_encode(const std::string &bytes)
{
    size_t len = 0;
    // With no buffer this call only reports the needed size, which includes a terminating NUL. The
    // second call sets len to the text length without it, hence the final resize.
    mbedtls_base64_encode(nullptr, 0, &len, bytes_of(bytes), bytes.size());
    std::string out(len, '\0');
    mbedtls_base64_encode(reinterpret_cast<unsigned char *>(&out[0]), out.size(), &len, bytes_of(bytes),
                          bytes.size());
    out.resize(len);
    return out;
}

bool base64_decode(const std::string &text, std::string *bytes)
{
    size_t len = 0;
    // Decoded data is never longer than its text, so the text size is room enough; len then trims
    // it.
    bytes->assign(text.size(), '\0');
    if (mbedtls_base64_decode(reinterpret_cast<unsigned char *>(&(*bytes)[0]), bytes->size(), &len,
                              bytes_of(text), text.size()) != 0) {
        return false;
    }
    bytes->resize(len);
    return true;
}

std::string hmac_sha256(const std::string &key, const std::string &data)
{
    unsigned char mac[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), bytes_of(key), key.size(), bytes_of(data),
                    data.size(), mac);
    return std::string(reinterpret_cast<char *>(mac), sizeof(mac));
}

uint32_t crc32_ieee(const uint8_t *data, size_t len)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction makes a mask of all ones when the low bit is set and zero otherwise,
            // so the polynomial is applied without a branch. The check text "123456789" gives
            // 0xcbf43926.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string aes_ecb_encrypt(const std::string &key, const std::string &plain)
{
    // The pad is 1 to 16 and never 0: 5 bytes get eleven bytes of 0x0b, and 16 bytes get a whole
    // extra block. That lets the decrypting side always remove a pad.
    const size_t pad = 16 - plain.size() % 16;
    std::string padded = plain + std::string(pad, static_cast<char>(pad));
    std::string out;
    Ecb(key, true).run(MBEDTLS_AES_ENCRYPT, padded, &out);
    return out;
}

bool aes_ecb_decrypt(const std::string &key, const std::string &cipher, std::string *plain)
{
    if (cipher.empty() || cipher.size() % 16 != 0) {
        return false;
    }
    Ecb(key, false).run(MBEDTLS_AES_DECRYPT, cipher, plain);
    // The last byte states the pad length, and the loop below requires that many equal bytes. A
    // wrong key mostly shows here, as ECB itself has no check. On false *plain may still hold the
    // decrypted bytes.
    const size_t pad = static_cast<unsigned char>(plain->back());
    if (pad == 0 || pad > 16) {
        return false;
    }
    for (size_t i = plain->size() - pad; i < plain->size(); ++i) {
        if (static_cast<unsigned char>((*plain)[i]) != pad) {
            return false;
        }
    }
    plain->resize(plain->size() - pad);
    return true;
}

std::string random_hex(size_t bytes)
{
    static std::mutex mu;
    static mbedtls_entropy_context entropy;
    static mbedtls_ctr_drbg_context drbg;
    static bool seeded = false;
    // The generator state is shared by the whole process, so the lock covers both the first
    // seeding and each draw.
    std::lock_guard<std::mutex> lock(mu);
    if (!seeded) {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        seeded = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0;
    }
    std::string raw(bytes, '\0');
    mbedtls_ctr_drbg_random(&drbg, reinterpret_cast<unsigned char *>(&raw[0]), raw.size());
    return hex_encode(raw, false);
}

uint32_t now_seconds()
{
    return static_cast<uint32_t>(time(nullptr));
}

// Builds the part after the checksum first, because the CRC written ahead of it covers sequence,
// source and cipher text. A 5-byte plain text gives 3 + 4 + 4 + 4 + 16 = 31 bytes.
std::string payload22_encode(const std::string &local_key, uint32_t sequence, uint32_t source,
                             const std::string &plain)
{
    std::string tail;
    put_be32(&tail, sequence);
    put_be32(&tail, source);
    tail += aes_ecb_encrypt(local_key, plain);
    std::string out = "2.2";
    put_be32(&out, crc32_ieee(reinterpret_cast<const uint8_t *>(tail.data()), tail.size()));
    return out + tail;
}

std::string payload22_decode(const std::string &local_key, const std::string &payload, Payload22 *out)
{
    // Head bytes: 3 of version, then 4 each of CRC, sequence and source. At least one cipher block
    // must follow, since padding makes even an empty plain text 16 bytes long.
    constexpr size_t kHead = 15;
    if (payload.size() < kHead + 16 || payload.compare(0, 3, "2.2") != 0) {
        return "not a 2.2 payload";
    }
    const uint32_t crc =
        crc32_ieee(reinterpret_cast<const uint8_t *>(payload.data()) + 7, payload.size() - 7);
    if (crc != get_be32(payload, 3)) {
        return "crc mismatch";
    }
    // Written only after the CRC matched, but before decryption, so a "decryption failed" result
    // still leaves sequence and source filled in.
    out->sequence = get_be32(payload, 7);
    out->source = get_be32(payload, 11);
    if (!aes_ecb_decrypt(local_key, payload.substr(kHead), &out->plain)) {
        return "decryption failed";
    }
    return "";
}

std::string json_take_text(cJSON *tree)
{
    char *text = cJSON_PrintUnformatted(tree);
    std::string result = text != nullptr ? text : "{}";
    // The text was allocated by cJSON and is already copied into result. Deleting the tree also
    // frees its children, so callers must not touch either afterwards.
    cJSON_free(text);
    cJSON_Delete(tree);
    return result;
}

}  // namespace cloud_sim
