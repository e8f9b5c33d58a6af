// Phone-side encoders of the three smart-pairing formats, written from their
// wire formats with their own CRCs and mbedtls AES, so that the decoders are
// checked against an independent reading of each format.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace vexo_test
{

uint8_t maxim_crc8(const uint8_t *bytes, size_t len);
uint32_t ieee_crc32(const uint8_t *bytes, size_t len);

// The multicast format: each packet is (b1, b2, b3), sent to 226.b1.b2.b3.
using McPacket = std::array<uint8_t, 3>;
std::vector<McPacket> mc_head();
// One section (type 0 password, 1 token, 2 SSID) of the given data bytes and
// CRC; the password section takes its cipher text as data and the plain
// text's CRC.
std::vector<McPacket> mc_section(uint8_t type, const std::string &data, uint32_t crc);
// AES-128-CBC with a zero IV over the password padded with zeros to the next
// multiple of 16 (an empty password has no bytes).
std::string mc_password_cipher(const std::string &password, const std::string &key);
// Head, then password, token and SSID sections.
std::vector<McPacket> mc_stream(const std::string &ssid, const std::string &password, const std::string &token,
                                const std::string &key);
// The destination MAC a captured frame carries for a packet.
std::array<uint8_t, 6> mc_mac(const McPacket &p);

// AirKiss: code values (frame lengths minus the base). The header twice, the
// magic field twice, the prefix, then every sequence twice over.
std::vector<uint16_t> ak_header();
std::vector<uint16_t> ak_magic(uint8_t total, uint8_t ssid_crc);
std::vector<uint16_t> ak_prefix(uint8_t password_len);
// Sequence index of the payload; its frames (header and data).
std::vector<uint16_t> ak_sequence(const std::vector<uint8_t> &payload, uint8_t index);
std::vector<uint8_t> ak_payload(const std::string &ssid, const std::string &password, uint8_t random);
std::vector<uint16_t> ak_stream(const std::string &ssid, const std::string &password, uint8_t random);

// The step-coded format: header lengths x, x+2, x+5, x+9 (values 1, 3, 6,
// 10 over the base), a self-checked magic field, the payload CRC field,
// sequences of exactly four data frames.
std::vector<uint16_t> qrb_header();
std::vector<uint16_t> qrb_magic(uint8_t total);
std::vector<uint16_t> qrb_crc_field(uint8_t total, uint8_t crc);
std::vector<uint16_t> qrb_sequence(const std::vector<uint8_t> &payload, uint8_t index);
std::vector<uint8_t> qrb_payload(const std::string &ssid, const std::string &password, const std::string &token);
// Header twice, the CRC field twice (when with_crc), magic, every sequence.
std::vector<uint16_t> qrb_stream(const std::string &ssid, const std::string &password, const std::string &token,
                                 bool with_crc = true);

}  // namespace vexo_test

namespace vexo_test
{

// Runs the library's AirKiss decoder over a whole pairing that carries the
// random byte, as a phone would, and frees it again: get_airkiss_random then
// answers random. A negative random leaves a run without a delivery (-1).
void airkiss_pairing_with_random(int random);

}  // namespace vexo_test

namespace vexo_test
{

// 802.11 frames as a radio captures them, written from the frame layouts.
// A data frame of exactly len bytes (at least 24): direction 0 to the access
// point (BSSID, SA, DA), 1 from it (DA, BSSID, SA), 3 both bits set.
std::vector<uint8_t> wifi_data_frame(uint8_t direction, const uint8_t *bssid, const uint8_t *sa,
                                     const uint8_t *da, uint16_t seq, uint16_t len);
// A beacon whose elements are the SSID, the rates and the channel.
std::vector<uint8_t> wifi_beacon(const uint8_t *bssid, const std::string &ssid, uint8_t channel);
// The platform's report of a frame it could not decode: 0xFF, then the
// rssi, the frame type, the length and the channel.
std::vector<uint8_t> wifi_mimo_report(int8_t rssi, uint32_t type, uint16_t len, uint8_t channel);

}  // namespace vexo_test
