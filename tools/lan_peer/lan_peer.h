// A LAN RPC peer for tests, written from the wire formats alone: frames
// (magic, length, sequence, type, reserved, payload, HMAC-SHA-256, sum16),
// AES-128-ECB with PKCS#7 payloads and JSON-RPC texts. It uses mbedtls and
// plain POSIX sockets, never the library, so a mistake is not made twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lan_peer
{

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint16_t seq = 0;
    uint8_t type = 0;
    Bytes payload;
};

// A frame of payload; key nullptr leaves the HMAC field zero.
Bytes frame(uint16_t seq, uint8_t type, const Bytes &payload, const uint8_t *key);
// Parses one whole frame; false when the magic, length, sum or (with a key)
// HMAC is wrong.
bool parse(const Bytes &bytes, const uint8_t *key, Frame *out);
uint16_t sum16(const uint8_t *data, size_t len);

Bytes encrypt(const std::string &text, const uint8_t key[16]);
// false when the length or padding is wrong.
bool decrypt(const Bytes &cipher, const uint8_t key[16], std::string *text);

Bytes bytes_of(const std::string &s);

// One UDP socket bound to addr:port (port 0: a free one).
class Udp
{
   public:
    explicit Udp(const char *addr = "127.0.0.1", uint16_t port = 0);
    ~Udp();
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    bool send_to(const Bytes &data, const char *addr, uint16_t port) const;
    // One datagram within timeout_ms; false on timeout.
    bool recv(Bytes *data, std::string *from_addr, uint16_t *from_port, int timeout_ms) const;

   private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Receives one request frame and answers it with result (a JSON object
// text) as a response with the request's sequence number, from the socket
// it came to. The request text (decrypted with key when given) is returned;
// a datagram that fails the checks gives false and the text "<bad frame>".
bool answer_one(const Udp &udp, const uint8_t *key, const std::string &result, std::string *request_text,
                int timeout_ms = 10000);

}  // namespace lan_peer
