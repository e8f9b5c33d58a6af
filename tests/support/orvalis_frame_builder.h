// Assisted-pairing frames written from the wire format alone (its own
// CRC-32, mbedtls AES and HMAC), for exact bytes and hostile frames: the
// vendor element body (OUI, TLVs, CRC TLVs), the 802.11 frames that carry
// it, and the configuration blob.
#pragma once

#include <string>
#include <vector>

#include "vexo_types.h"

namespace vexo_test::orv_wire
{

using Bytes = std::vector<u8>;

inline const Bytes kOui = {0x4E, 0x3A, 0x91};
constexpr u8 kCrc = 254;
constexpr u8 kBlob = 255;

struct Tlv {
    u8 type;
    Bytes value;  // ignored for kCrc: the CRC of all bytes before it
};

u32 crc32(const u8 *data, size_t len);
Bytes text(const std::string &s);
// OUI then the TLVs, CRCs filled in.
Bytes body(const std::vector<Tlv> &tlvs);
// The TLVs of a body after its OUI; false when one runs past the end.
bool tlvs_of(const Bytes &body, std::vector<Tlv> *out);
// The value of the first TLV of that type ("" when none).
Bytes tlv_value(const Bytes &body, u8 type);

// 802.11 frames as the radio carries them.
Bytes probe_request(const Bytes &vendor_body, const u8 src[6]);
Bytes probe_response(const Bytes &vendor_body, const std::string &ssid, const u8 src[6], const u8 dst[6]);
// A beacon: SSID, rates, DS (channel), then the vendor element when given.
Bytes beacon(const u8 bssid[6], u8 channel, const std::string &ssid, const Bytes &vendor_body);
// OUI, "orvalis", NUL, timeout big-endian.
Bytes beacon_body(u32 timeout_s, const std::string &name = "orvalis");
// The vendor element body with the maker's OUI in a frame, or empty.
Bytes element_of(const Bytes &frame);

Bytes aes_ecb(const Bytes &key16, const Bytes &plain, bool encrypt, bool pkcs7);
Bytes hmac_sha256(const Bytes &key16, const Bytes &msg);
// The configuration blob: 0-led TLV list {1 ssid, 3 passwd, 6 token}
// PKCS#7-padded and encrypted under the session key.
Bytes cfg_blob(const Bytes &session_key, const std::string &ssid, const std::string &passwd, const std::string *token);

}  // namespace vexo_test::orv_wire
