// A phone in soft-AP pairing: builds the pairing datagram from the wire
// format (the LAN app stand-in's frames, mbedtls AES and MD5, cJSON) and
// sends it to the gateway's UDP 6669 on loopback.
#pragma once

#include <string>

#include "lan_client.h"

namespace ap_phone
{

// The text whose MD5 the apps use as the pairing key (the gateway's default).
extern const char *const kKeyText;

// {"ssid":..,"passwd":..,"token":..}; a NULL value leaves the member out.
std::string credentials_json(const char *ssid, const char *passwd, const char *token);
// A pairing frame: type 1 carries json as it is, 20 and 21 encrypted under
// the MD5 of key_text.
lan_client::Bytes pairing_frame(uint32_t type, const std::string &json, const char *key_text = kKeyText);
// One datagram to 127.0.0.1:6669; false when it could not be sent.
bool send(const lan_client::Bytes &datagram);

}  // namespace ap_phone
