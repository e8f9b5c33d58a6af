// Frame-control frames written from the wire format, for exact bytes and
// hostile frames: its own FNV-1a-32, mbedtls MD5 and AES, zlib CRC-32. It
// shares no code with the library, so a test compares two readings of the
// format.
//
// Frame: "FFC" | 1 | hop | cmd | seq (be16) | n (be16) | data | FNV-1a-32
// (be32) over everything before it. Radio: an 802.11 probe request, SSID
// element "vexo_smart", one vendor element 0xDD holding the frame.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "vexo_types.h"

namespace vexo_test::ffc_wire {

using Bytes = std::vector<u8>;
using Mac = std::array<u8, 6>;

constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

u32 fnv1a(const u8 *data, size_t n);
// A whole frame; the hash over the bytes as given (data may exceed 256).
Bytes frame(u8 hop, u8 cmd, u16 seq, const Bytes &data);
// Rewrites the hash of a frame whose head or data a test changed.
void rehash(Bytes &f);

struct Parsed {
    u8 version = 0;
    u8 hop = 0;
    u8 cmd = 0;
    u16 seq = 0;
    Bytes data;
    bool hash_ok = false;
};
std::optional<Parsed> parse(const Bytes &f);

// The probe request that carries f from src to dst.
Bytes radio(const Bytes &f, const Mac &src, const Mac &dst = kBroadcast);
struct Radio {
    Mac src{};
    Mac dst{};
    Bytes frame;
};
// The ffc frame of a probe request named "vexo_smart", or nothing.
std::optional<Radio> unradio(const Bytes &r);

Bytes md5(const Bytes &in);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes text(const std::string &s);
u32 crc32(const Bytes &in);
Bytes be16(u16 v);
// AES-128-ECB with PKCS#7; decryption gives nothing for a bad padding.
Bytes aes_enc(const Bytes &key, const Bytes &plain);
std::optional<Bytes> aes_dec(const Bytes &key, const Bytes &cipher);
Bytes xor16(const Bytes &a, const Bytes &b);

// The protocol's keys and values.
Bytes frame_key(const std::string &passphrase);
Bytes ctrl_key(const Mac &master_mac, const std::string &auth_key);
Bytes id_digest(const std::string &uuid);
// Wrapped control key of type 2 (or 1).
Bytes wrap(u8 type, const Bytes &key, const Bytes &id, const Bytes &mnonce, const Bytes &jnonce);
// 16 proof bytes of type 3 (CRC-32 be, then zeros) or 4 (MD5).
Bytes proof(u8 type, const Bytes &id, const Bytes &mnonce, const Bytes &jnonce, const Bytes &key);

}  // namespace vexo_test::ffc_wire
