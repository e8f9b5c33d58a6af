/*
 * Turns network credentials into the packet tuples or frame-length codes a phone would send, and
 * builds raw 802.11 frames and reports from given fields. The stream functions compute checksums
 * with the bitwise CRCs here, then join header, length and data fields in sending order. Outside
 * the headers, the upper bits of a length code tag its place in a field and the lower bits carry a
 * nibble or a byte. The encoders keep no state between calls; the AirKiss run near the end drives
 * the library's decoder through init, parse and uninit.
 */
#include "pairing_encoders.h"

#include <mbedtls/aes.h>
#include <string.h>

namespace vexo_test
{

// Bit-reflected CRC-8: starts at 0 and shifts right, folding in 0x8C whenever a 1 falls out. The
// single byte 0x02 gives 0xBC; no bytes give 0.
uint8_t maxim_crc8(const uint8_t *bytes, size_t len)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1) != 0 ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
        }
    }
    return crc;
}

// Reflected CRC-32 that starts from all ones and inverts the result, so no bytes give 0.
uint32_t ieee_crc32(const uint8_t *bytes, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

std::vector<McPacket> mc_head()
{
    // Two characters go into each packet, the second of the pair first: {0x78,'X','V'},
    // {0x79,'T','S'}, {0x7A,'1','0'}.
    const char head[] = "VXST01";
    std::vector<McPacket> out;
    for (uint8_t s = 0; s < 3; ++s) {
        out.push_back({static_cast<uint8_t>(0x78 | s), static_cast<uint8_t>(head[2 * s + 1]),
                       static_cast<uint8_t>(head[2 * s])});
    }
    return out;
}

std::vector<McPacket> mc_section(uint8_t type, const std::string &data, uint32_t crc)
{
    // The type sits in the top three bits, the packet index in the low five. Indexes 0 to 2 hold
    // the length and the CRC halves and data starts at 3, so 29 data packets (58 bytes) fit before
    // the index would spill into the type.
    const uint8_t code = static_cast<uint8_t>(type << 5);
    const uint8_t len = static_cast<uint8_t>(data.size());
    std::vector<McPacket> out = {
        {code, len, len},
        {static_cast<uint8_t>(code | 1), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)},
        {static_cast<uint8_t>(code | 2), static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16)},
    };
    for (size_t k = 0; 2 * k < data.size(); ++k) {
        const uint8_t lo = static_cast<uint8_t>(data[2 * k]);
        // An odd byte count leaves the last high byte 0; only the length packet tells this filler
        // from data.
        const uint8_t hi = 2 * k + 1 < data.size() ? static_cast<uint8_t>(data[2 * k + 1]) : 0;
        out.push_back({static_cast<uint8_t>(code | (3 + k)), hi, lo});
    }
    return out;
}

std::string mc_password_cipher(const std::string &password, const std::string &key)
{
    if (password.empty()) {
        return "";
    }
    std::string plain = password;
    // At least one zero byte is added each time: 5 characters become 16, but 16 become 32.
    plain.resize(password.size() / 16 * 16 + 16, '\0');
    unsigned char k[16] = {};
    // A short key is filled up with zeros, a long one cut at 16 bytes.
    memcpy(k, key.data(), key.size() < 16 ? key.size() : 16);
    // mbedtls overwrites the IV while chaining blocks, so it has to be a fresh, writable copy per
    // call.
    unsigned char iv[16] = {};
    std::string out(plain.size(), '\0');
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, k, 128);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), iv,
                          reinterpret_cast<const unsigned char *>(plain.data()),
                          reinterpret_cast<unsigned char *>(&out[0]));
    mbedtls_aes_free(&aes);
    return out;
}

namespace
{

uint32_t crc_of(const std::string &s)
{
    return ieee_crc32(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

}  // namespace

std::vector<McPacket> mc_stream(const std::string &ssid, const std::string &password, const std::string &token,
                                const std::string &key)
{
    std::vector<McPacket> out = mc_head();
    // The password section's length is that of the cipher text but its CRC is that of the plain
    // text, so the CRC can be checked only after decryption.
    for (const auto &part : {mc_section(0, mc_password_cipher(password, key), crc_of(password)),
                             mc_section(1, token, crc_of(token)), mc_section(2, ssid, crc_of(ssid))}) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::array<uint8_t, 6> mc_mac(const McPacket &p)
{
    // IPv4 multicast maps only the low 23 address bits into the MAC. The first packet byte stays
    // below 0x80 for the head and for section types 0 to 2, so no bit is lost.
    return {0x01, 0x00, 0x5E, p[0], p[1], p[2]};
}

std::vector<uint16_t> ak_header()
{
    return {1, 2, 3, 4};
}

std::vector<uint16_t> ak_magic(uint8_t total, uint8_t ssid_crc)
{
    // Both bytes are split into nibbles, high one first, each tagged by position. A total of 7
    // starts the field with 0x00, 0x17.
    return {static_cast<uint16_t>(total >> 4), static_cast<uint16_t>(0x10 | (total & 0x0F)),
            static_cast<uint16_t>(0x20 | (ssid_crc >> 4)), static_cast<uint16_t>(0x30 | (ssid_crc & 0x0F))};
}

std::vector<uint16_t> ak_prefix(uint8_t password_len)
{
    // The length is protected by its own CRC: length 2 has CRC 0xBC and gives 0x40, 0x52, 0x6B,
    // 0x7C.
    const uint8_t crc = maxim_crc8(&password_len, 1);
    return {static_cast<uint16_t>(0x40 | (password_len >> 4)), static_cast<uint16_t>(0x50 | (password_len & 0x0F)),
            static_cast<uint16_t>(0x60 | (crc >> 4)), static_cast<uint16_t>(0x70 | (crc & 0x0F))};
}

std::vector<uint16_t> ak_sequence(const std::vector<uint8_t> &payload, uint8_t index)
{
    // The index is part of the CRC input, so data taken for another sequence does not match. Only
    // the CRC's low 7 bits are sent, as bit 7 marks the two header values and bit 8 the data.
    std::vector<uint8_t> crc_in = {index};
    for (size_t i = 4u * index; i < payload.size() && i < 4u * index + 4; ++i) {
        crc_in.push_back(payload[i]);
    }
    std::vector<uint16_t> out = {static_cast<uint16_t>(0x80 | (maxim_crc8(crc_in.data(), crc_in.size()) & 0x7F)),
                                 static_cast<uint16_t>(0x80 | index)};
    for (size_t i = 1; i < crc_in.size(); ++i) {
        out.push_back(static_cast<uint16_t>(0x100 | crc_in[i]));
    }
    return out;
}

std::vector<uint8_t> ak_payload(const std::string &ssid, const std::string &password, uint8_t random)
{
    // The random byte lies between password and SSID, so the password length is enough to locate
    // all three parts.
    std::vector<uint8_t> out(password.begin(), password.end());
    out.push_back(random);
    out.insert(out.end(), ssid.begin(), ssid.end());
    return out;
}

std::vector<uint16_t> ak_stream(const std::string &ssid, const std::string &password, uint8_t random)
{
    const std::vector<uint8_t> payload = ak_payload(ssid, password, random);
    // The total includes the random byte and has to fit in 8 bits: "pw", the random byte and
    // "home" give 2 + 1 + 4 = 7.
    const uint8_t total = static_cast<uint8_t>(payload.size());
    const uint8_t ssid_crc = maxim_crc8(reinterpret_cast<const uint8_t *>(ssid.data()), ssid.size());
    std::vector<uint16_t> out;
    for (const auto &part : {ak_header(), ak_header(), ak_magic(total, ssid_crc), ak_magic(total, ssid_crc),
                             ak_prefix(static_cast<uint8_t>(password.size()))}) {
        out.insert(out.end(), part.begin(), part.end());
    }
    // Twice over, as a phone repeats its stream: a short last sequence is
    // read only once further sequence frames follow it.
    for (int round = 0; round < 2; ++round) {
        // Seven payload bytes make two sequences, of 6 and 5 values, in each round.
        for (uint8_t i = 0; 4u * i < payload.size(); ++i) {
            const auto seq = ak_sequence(payload, i);
            out.insert(out.end(), seq.begin(), seq.end());
        }
    }
    return out;
}

std::vector<uint16_t> qrb_header()
{
    return {1, 3, 6, 10};
}

std::vector<uint16_t> qrb_magic(uint8_t total)
{
    const uint8_t crc = maxim_crc8(&total, 1);
    return {static_cast<uint16_t>(0x10 | (total >> 4)), static_cast<uint16_t>(0x20 | (total & 0x0F)),
            static_cast<uint16_t>(0x30 | (crc >> 4)), static_cast<uint16_t>(0x40 | (crc & 0x0F))};
}

std::vector<uint16_t> qrb_crc_field(uint8_t total, uint8_t crc)
{
    // Starts with the same four values as the plain magic field; only the 0x50 and 0x60 values
    // that follow set the two apart.
    std::vector<uint16_t> out = qrb_magic(total);
    out.push_back(static_cast<uint16_t>(0x50 | (crc >> 4)));
    out.push_back(static_cast<uint16_t>(0x60 | (crc & 0x0F)));
    return out;
}

std::vector<uint16_t> qrb_sequence(const std::vector<uint8_t> &payload, uint8_t index)
{
    // Places past the payload's end stay 0 and count in the CRC. With 9 payload bytes, index 2
    // carries one real byte and three values of 0x100.
    uint8_t crc_in[5] = {index};
    for (size_t k = 0; k < 4; ++k) {
        const size_t at = 4u * index + k;
        crc_in[1 + k] = at < payload.size() ? payload[at] : 0;
    }
    std::vector<uint16_t> out = {static_cast<uint16_t>(0x80 | (maxim_crc8(crc_in, 5) & 0x7F)),
                                 static_cast<uint16_t>(0x80 | index)};
    for (size_t k = 1; k < 5; ++k) {
        out.push_back(static_cast<uint16_t>(0x100 | crc_in[k]));
    }
    return out;
}

std::vector<uint8_t> qrb_payload(const std::string &ssid, const std::string &password, const std::string &token)
{
    // Password and token are led by a length byte; the SSID has none and runs to the payload's
    // end. "pw", "t" and "home" give 1 + 2 + 1 + 1 + 4 = 9 bytes.
    std::vector<uint8_t> out = {static_cast<uint8_t>(password.size())};
    out.insert(out.end(), password.begin(), password.end());
    out.push_back(static_cast<uint8_t>(token.size()));
    out.insert(out.end(), token.begin(), token.end());
    out.insert(out.end(), ssid.begin(), ssid.end());
    return out;
}

std::vector<uint16_t> qrb_stream(const std::string &ssid, const std::string &password, const std::string &token,
                                 bool with_crc)
{
    const std::vector<uint8_t> payload = qrb_payload(ssid, password, token);
    const uint8_t total = static_cast<uint8_t>(payload.size());
    std::vector<uint16_t> out;
    for (const auto &part : {qrb_header(), qrb_header()}) {
        out.insert(out.end(), part.begin(), part.end());
    }
    if (with_crc) {
        // This CRC covers the payload before padding, so the zeros that fill the last sequence are
        // not in it.
        const auto crc = qrb_crc_field(total, maxim_crc8(payload.data(), payload.size()));
        out.insert(out.end(), crc.begin(), crc.end());
        out.insert(out.end(), crc.begin(), crc.end());
    }
    const auto magic = qrb_magic(total);
    out.insert(out.end(), magic.begin(), magic.end());
    for (uint8_t i = 0; 4u * i < payload.size(); ++i) {
        const auto seq = qrb_sequence(payload, i);
        out.insert(out.end(), seq.begin(), seq.end());
    }
    return out;
}

}  // namespace vexo_test

#include "netcfg_decoders.h"

namespace vexo_test
{

void airkiss_pairing_with_random(int random)
{
    ak_bc_init([](u32, const u8 *, const u8 *, u8) {}, [](const netcfg_cred_s *, u32) { return i32{0}; }, 0);
    // A negative value only starts and stops the decoder. Otherwise each code is passed as a
    // length over a base of 40, so header value 1 becomes 41.
    if (random >= 0) {
        const u8 mac[6] = {2, 0, 0, 0, 0, 1};
        for (const uint16_t v : ak_stream("home", "pw", static_cast<uint8_t>(random))) {
            ak_bc_parse(mac, mac, static_cast<u16>(40 + v), 1, 0);
        }
    }
    ak_bc_uninit();
}

}  // namespace vexo_test

namespace vexo_test
{

std::vector<uint8_t> wifi_data_frame(uint8_t direction, const uint8_t *bssid, const uint8_t *sa,
                                     const uint8_t *da, uint16_t seq, uint16_t len)
{
    // A smaller len is raised to 24, the header with three addresses, so that the copies below
    // stay in range. Bytes not set later keep the filler.
    std::vector<uint8_t> f(len < 24 ? 24 : len, 0xA5);
    f[0] = 0x88;  // QoS data
    f[1] = direction == 0 ? 0x01 : direction == 1 ? 0x02 : 0x03;
    const uint8_t *a1 = direction == 0 ? bssid : da;
    const uint8_t *a2 = direction == 0 ? sa : bssid;
    const uint8_t *a3 = direction == 0 ? da : sa;
    memcpy(&f[4], a1, 6);
    memcpy(&f[10], a2, 6);
    memcpy(&f[16], a3, 6);
    // The sequence number fills bits 4 to 15 of a little-endian field, above fragment number 0:
    // 0x123 is stored as 0x30, 0x12.
    f[22] = static_cast<uint8_t>(seq << 4);
    f[23] = static_cast<uint8_t>(seq >> 4);
    return f;
}

std::vector<uint8_t> wifi_beacon(const uint8_t *bssid, const std::string &ssid, uint8_t channel)
{
    // The 24-byte header and 12 fixed bytes (timestamp, interval, capabilities) come first, so the
    // elements begin at offset 36.
    std::vector<uint8_t> f(36, 0);
    f[0] = 0x80;
    memset(&f[4], 0xFF, 6);
    memcpy(&f[10], bssid, 6);
    memcpy(&f[16], bssid, 6);
    f.push_back(0);
    f.push_back(static_cast<uint8_t>(ssid.size()));
    f.insert(f.end(), ssid.begin(), ssid.end());
    for (const uint8_t b : {uint8_t{1}, uint8_t{2}, uint8_t{0x82}, uint8_t{0x84}, uint8_t{3}, uint8_t{1}, channel}) {
        f.push_back(b);
    }
    return f;
}

std::vector<uint8_t> wifi_mimo_report(int8_t rssi, uint32_t type, uint16_t len, uint8_t channel)
{
    std::vector<uint8_t> f(13, 0);
    f[0] = 0xFF;
    // Fields are copied in the host's byte order to fixed offsets; bytes 2 to 4 and 12 stay 0.
    memcpy(&f[1], &rssi, 1);
    memcpy(&f[5], &type, 4);
    memcpy(&f[9], &len, 2);
    f[11] = channel;
    return f;
}

}  // namespace vexo_test
