/*
 * Builds and takes apart the radio frames of the pairing exchange, independently of the library's
 * own code. A vendor body is made first, by body() or beacon_body(), then wrapped by one of the
 * frame functions; element_of() and tlvs_of() go the other way. The AES and HMAC helpers provide
 * the protected contents. Everything works on byte vectors passed by the caller, with no shared
 * state.
 */
#include "orvalis_frame_builder.h"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstring>

namespace vexo_test::orv_wire
{

// Bitwise CRC-32 with the reflected polynomial, as used by zip and Ethernet; the text "123456789"
// gives CBF43926.
u32 crc32(const u8 *data, size_t len)
{
    u32 crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            // The subtraction turns the low bit into a mask of all ones or all zeros, so the
            // polynomial is applied only when that bit was set.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes body(const std::vector<Tlv> &tlvs)
{
    Bytes out = kOui;
    for (const Tlv &t : tlvs) {
        // The checksum covers all bytes written so far, the leading OUI included, so its place in
        // the list matters. Any value given in the entry is ignored, and the result goes out low
        // byte first: 12345678 becomes 78 56 34 12.
        if (t.type == kCrc) {
            const u32 c = crc32(out.data(), out.size());
            out.insert(out.end(), {kCrc, 4, u8(c), u8(c >> 8), u8(c >> 16), u8(c >> 24)});
        } else {
            out.push_back(t.type);
            // The length is one byte, so a value may hold at most 255 bytes.
            out.push_back(static_cast<u8>(t.value.size()));
            out.insert(out.end(), t.value.begin(), t.value.end());
        }
    }
    return out;
}

bool tlvs_of(const Bytes &b, std::vector<Tlv> *out)
{
    out->clear();
    size_t pos = 3;
    while (pos < b.size()) {
        // A header or value running past the end gives false, while the entries read before it
        // stay in out.
        if (pos + 2 > b.size() || pos + 2 + b[pos + 1] > b.size()) {
            return false;
        }
        out->push_back({b[pos], Bytes(b.begin() + pos + 2, b.begin() + pos + 2 + b[pos + 1])});
        pos += 2 + b[pos + 1];
    }
    return true;
}

Bytes tlv_value(const Bytes &b, u8 type)
{
    std::vector<Tlv> tlvs;
    // The result is ignored on purpose of the lookup: a value ahead of a broken entry is still
    // found. A missing type and an empty value both return an empty vector.
    tlvs_of(b, &tlvs);
    for (const Tlv &t : tlvs) {
        if (t.type == type) {
            return t.value;
        }
    }
    return {};
}

namespace
{

// Makes 24 bytes: 4 of frame control and duration, three 6-byte addresses and 2 of sequence
// control. element_of() relies on this size.
Bytes header(u8 fc, const u8 dst[6], const u8 src[6], const u8 bssid[6])
{
    // The frame-control field as the radio layer writes it: 00 40, 00 50, 80 00.
    Bytes f = fc == 0x80 ? Bytes{fc, 0, 0, 0} : Bytes{0, fc, 0, 0};
    f.insert(f.end(), dst, dst + 6);
    f.insert(f.end(), src, src + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.push_back(0x4C);
    f.push_back(0);
    return f;
}

void element(Bytes *f, u8 id, const Bytes &v)
{
    f->push_back(id);
    f->push_back(static_cast<u8>(v.size()));
    f->insert(f->end(), v.begin(), v.end());
}

const u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

Bytes probe_request(const Bytes &vendor_body, const u8 src[6])
{
    Bytes f = header(0x40, kBroadcast, src, kBroadcast);
    element(&f, 0, {});
    element(&f, 0xDD, vendor_body);
    return f;
}

Bytes probe_response(const Bytes &vendor_body, const std::string &ssid, const u8 src[6], const u8 dst[6])
{
    Bytes f = header(0x50, dst, src, kBroadcast);
    // Timestamp (8), beacon interval (2) and capabilities (2), all zero; they move the first
    // element from offset 24 to 36.
    f.insert(f.end(), 12, 0);
    element(&f, 0, text(ssid));
    element(&f, 0xDD, vendor_body);
    return f;
}

Bytes beacon(const u8 bssid[6], u8 channel, const std::string &ssid, const Bytes &vendor_body)
{
    Bytes f = header(0x80, kBroadcast, bssid, bssid);
    f.insert(f.end(), 12, 0);
    element(&f, 0, text(ssid));
    element(&f, 1, {0x82, 0x84, 0x8B, 0x96});
    element(&f, 3, {channel});
    if (!vendor_body.empty()) {
        element(&f, 0xDD, vendor_body);
    }
    return f;
}

// Not a TLV list: the name ends with a zero byte and the time-out follows high byte first, so 60
// seconds is 00 00 00 3C.
Bytes beacon_body(u32 timeout_s, const std::string &name)
{
    Bytes b = kOui;
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), {u8(timeout_s >> 24), u8(timeout_s >> 16), u8(timeout_s >> 8), u8(timeout_s)});
    return b;
}

Bytes element_of(const Bytes &f)
{
    if (f.size() < 2) {
        return {};
    }
    const u8 kind = f[0] != 0 ? f[0] : f[1];
    // Probe requests have no fixed fields after the header; the other kinds have 12 bytes of them.
    size_t pos = kind == 0x40 ? 24 : 36;
    while (pos + 2 <= f.size() && pos + 2 + f[pos + 1] <= f.size()) {
        // The length test comes before memcmp so that the comparison stays inside the element.
        if (f[pos] == 0xDD && f[pos + 1] >= 3 && std::memcmp(&f[pos + 2], kOui.data(), 3) == 0) {
            return Bytes(f.begin() + pos + 2, f.begin() + pos + 2 + f[pos + 1]);
        }
        pos += 2 + f[pos + 1];
    }
    return {};
}

Bytes aes_ecb(const Bytes &key16, const Bytes &plain, bool encrypt, bool pkcs7)
{
    Bytes in = plain;
    if (encrypt && pkcs7) {
        // PKCS#7 always adds something: 20 bytes get 12 bytes of value 12, and a full 16 get a
        // whole extra block.
        const size_t n = 16 - in.size() % 16;
        in.insert(in.end(), n, static_cast<u8>(n));
    }
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    if (encrypt) {
        mbedtls_aes_setkey_enc(&ctx, key16.data(), 128);
    } else {
        mbedtls_aes_setkey_dec(&ctx, key16.data(), 128);
    }
    // Only whole blocks are processed, so without padding an input of 20 bytes yields 16.
    Bytes out(in.size() / 16 * 16);
    for (size_t i = 0; i < out.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in.data() + i, out.data() + i);
    }
    mbedtls_aes_free(&ctx);
    // Only the last byte is looked at; if it is not between 1 and 16 the output keeps its full
    // length.
    if (!encrypt && pkcs7 && !out.empty() && out.back() >= 1 && out.back() <= 16) {
        out.resize(out.size() - out.back());
    }
    return out;
}

Bytes hmac_sha256(const Bytes &key16, const Bytes &msg)
{
    Bytes out(32);
    // Exactly 16 key bytes are read whatever the vector's size, so it must hold at least that
    // many.
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key16.data(), 16, msg.data(), msg.size(),
                    out.data());
    return out;
}

Bytes cfg_blob(const Bytes &session_key, const std::string &ssid, const std::string &passwd, const std::string *token)
{
    Bytes list;
    element(&list, 1, text(ssid));
    element(&list, 3, text(passwd));
    // A null token leaves the element out, while an empty string adds one of length zero.
    if (token != nullptr) {
        element(&list, 6, text(*token));
    }
    return aes_ecb(session_key, list, true, true);
}

}  // namespace vexo_test::orv_wire
