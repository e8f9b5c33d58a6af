// Frame-control wire format, independent of the library's code.
#include <array>
#include <cstring>

#include "ffc_frame_builder.h"

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>
#include <zlib.h>

namespace vexo_test::ffc_wire {

namespace {

// Ten characters; the terminating NUL is not sent, so the code below uses 10 rather than sizeof.
constexpr char kSsid[] = "vexo_smart";

}  // namespace

u32 fnv1a(const u8 *data, size_t n)
{
    // FNV-1a order: XOR the byte in first, then multiply, with the product wrapping at 32 bits. No
    // input returns the start value.
    u32 h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 16777619u;
    }
    return h;
}

Bytes be16(u16 v)
{
    return {static_cast<u8>(v >> 8), static_cast<u8>(v)};
}

Bytes frame(u8 hop, u8 cmd, u16 seq, const Bytes &data)
{
    // 14 is the 10-byte head plus the 4-byte hash. With 300 data bytes the vector holds 314 and
    // the length field reads 01 2C.
    Bytes f(14 + data.size(), 0);
    const u8 head[10] = {'F', 'F', 'C', 1, hop, cmd, static_cast<u8>(seq >> 8), static_cast<u8>(seq),
                         static_cast<u8>(data.size() >> 8), static_cast<u8>(data.size())};
    std::memcpy(f.data(), head, sizeof(head));
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!data.empty()) {
        std::memcpy(f.data() + 10, data.data(), data.size());
    }
    rehash(f);
    return f;
}

void rehash(Bytes &f)
{
    // Too short for a head and a hash, so it is left alone; this also keeps size() - 4 from
    // wrapping below.
    if (f.size() < 14) {
        return;
    }
    // The hash goes by the real size, not the length field, so a test can falsify that field and
    // still get a matching hash over the last 4 bytes' predecessors.
    const size_t body = f.size() - 4;
    const u32 h = fnv1a(f.data(), body);
    f[body] = static_cast<u8>(h >> 24);
    f[body + 1] = static_cast<u8>(h >> 16);
    f[body + 2] = static_cast<u8>(h >> 8);
    f[body + 3] = static_cast<u8>(h);
}

std::optional<Parsed> parse(const Bytes &f)
{
    if (f.size() < 14 || std::memcmp(f.data(), "FFC", 3) != 0) {
        return std::nullopt;
    }
    Parsed p;
    p.version = f[3];
    p.hop = f[4];
    p.cmd = f[5];
    p.seq = static_cast<u16>((f[6] << 8) | f[7]);
    const size_t n = static_cast<size_t>((f[8] << 8) | f[9]);
    // Bytes after the hash are accepted and ignored; only a frame shorter than its length field
    // claims is turned down.
    if (f.size() < n + 14) {
        return std::nullopt;
    }
    p.data.assign(f.begin() + 10, f.begin() + 10 + static_cast<long>(n));
    const u8 *t = f.data() + 10 + n;
    const u32 stored = (static_cast<u32>(t[0]) << 24) | (static_cast<u32>(t[1]) << 16) |
                       (static_cast<u32>(t[2]) << 8) | t[3];
    // A wrong hash doesn't reject the frame: the fields are returned with hash_ok false. The
    // version is likewise returned unchecked.
    p.hash_ok = stored == fnv1a(f.data(), 10 + n);
    return p;
}

Bytes radio(const Bytes &f, const Mac &src, const Mac &dst)
{
    Bytes r = {0x00, 0x40, 0x00, 0x00};
    r.insert(r.end(), dst.begin(), dst.end());
    r.insert(r.end(), src.begin(), src.end());
    r.insert(r.end(), kBroadcast.begin(), kBroadcast.end());
    r.push_back(0x4C);
    r.push_back(0x00);
    r.push_back(0x00);
    r.push_back(10);
    r.insert(r.end(), kSsid, kSsid + 10);
    r.push_back(0xDD);
    // The element length is one byte, so a frame reads back whole through unradio up to 255 bytes,
    // which is 241 bytes of data.
    r.push_back(static_cast<u8>(f.size()));
    r.insert(r.end(), f.begin(), f.end());
    return r;
}

std::optional<Radio> unradio(const Bytes &r)
{
    // The size test comes first because the later ones index up to r[37]. The offsets follow
    // radio(): 24 bytes of header, the name element at 24 to 35, then the vendor element's id at
    // 36 and length at 37.
    if (r.size() < 38 || r[0] != 0x00 || r[1] != 0x40 || r[24] != 0 || r[25] != 10 ||
        std::memcmp(r.data() + 26, kSsid, 10) != 0 || r[36] != 0xDD || r.size() < 38u + r[37]) {
        return std::nullopt;
    }
    Radio out;
    std::memcpy(out.dst.data(), r.data() + 4, 6);
    std::memcpy(out.src.data(), r.data() + 10, 6);
    out.frame.assign(r.begin() + 38, r.begin() + 38 + r[37]);
    return out;
}

Bytes md5(const Bytes &in)
{
    Bytes out(16);
    mbedtls_md5_ret(in.data(), in.size(), out.data());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

u32 crc32(const Bytes &in)
{
    // The leading :: selects zlib's function; without it the name would find this one.
    return static_cast<u32>(::crc32(0L, in.data(), static_cast<uInt>(in.size())));
}

Bytes aes_enc(const Bytes &key, const Bytes &plain)
{
    Bytes padded = plain;
    // Always 1 to 16, so the padding can be told from the data. 20 bytes get 12 more, and 16 bytes
    // get a whole extra block; both give 32.
    const u8 pad = static_cast<u8>(16 - plain.size() % 16);
    padded.insert(padded.end(), pad, pad);
    Bytes out(padded.size());
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // 128 is in bits: the key must hold at least 16 bytes, and its length is not checked.
    mbedtls_aes_setkey_enc(&ctx, key.data(), 128);
    for (size_t i = 0; i < padded.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, padded.data() + i, out.data() + i);
    }
    mbedtls_aes_free(&ctx);
    return out;
}

std::optional<Bytes> aes_dec(const Bytes &key, const Bytes &cipher)
{
    // Also makes sure that out.back() below has a byte to read.
    if (cipher.empty() || cipher.size() % 16 != 0) {
        return std::nullopt;
    }
    Bytes out(cipher.size());
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_dec(&ctx, key.data(), 128);
    for (size_t i = 0; i < cipher.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, cipher.data() + i, out.data() + i);
    }
    mbedtls_aes_free(&ctx);
    const u8 pad = out.back();
    if (pad == 0 || pad > 16 || pad > out.size()) {
        return std::nullopt;
    }
    // A padding of 16 drops the whole last block, so a single-block cipher can give an empty
    // plaintext, which differs from nullopt.
    out.resize(out.size() - pad);
    return out;
}

Bytes xor16(const Bytes &a, const Bytes &b)
{
    Bytes out(16);
    // Both inputs must hold at least 16 bytes; anything beyond that is ignored.
    for (size_t i = 0; i < 16; ++i) {
        out[i] = static_cast<u8>(a[i] ^ b[i]);
    }
    return out;
}

Bytes frame_key(const std::string &passphrase)
{
    return md5(text(passphrase));
}

Bytes ctrl_key(const Mac &master_mac, const std::string &auth_key)
{
    // The six raw address bytes run straight into the key text, with no separator or NUL.
    return md5(cat({Bytes(master_mac.begin(), master_mac.end()), text(auth_key)}));
}

Bytes id_digest(const std::string &uuid)
{
    return md5(text(uuid));
}

Bytes wrap(u8 type, const Bytes &key, const Bytes &id, const Bytes &mnonce, const Bytes &jnonce)
{
    // Any type but 2 takes the plain XOR mask. Since the key is then XORed with the mask, calling
    // wrap again on the result with the same type, id and nonces gives the key back.
    const Bytes mask = type == 2 ? md5(cat({id, mnonce, jnonce})) : xor16(xor16(id, mnonce), jnonce);
    return xor16(key, mask);
}

Bytes proof(u8 type, const Bytes &id, const Bytes &mnonce, const Bytes &jnonce, const Bytes &key)
{
    const Bytes all = cat({id, mnonce, jnonce, key});
    if (type == 4) {
        return md5(all);
    }
    // Any type but 4 takes the checksum: a CRC of 0x12345678 gives 12 34 56 78 and twelve zeros.
    const u32 c = crc32(all);
    Bytes out(16, 0);
    out[0] = static_cast<u8>(c >> 24);
    out[1] = static_cast<u8>(c >> 16);
    out[2] = static_cast<u8>(c >> 8);
    out[3] = static_cast<u8>(c);
    return out;
}

}  // namespace vexo_test::ffc_wire
