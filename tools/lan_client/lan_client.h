// A LAN app as the gateway's peer: builds app frames, reads gateway frames,
// encrypts and decrypts payloads, packs the versioned DP-control payload and
// talks TCP to the control server.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace lan_client
{

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;

uint32_t crc32(const uint8_t *data, size_t len);
// MD5 of the text's bytes.
Key md5_key(const std::string &text);
// The first 16 characters of a local key.
Key text_key(const std::string &text);
// AES-128-ECB; encrypt pads with PKCS#7, decrypt leaves the padding.
Bytes encrypt(const Key &key, const Bytes &plain);
Bytes decrypt(const Key &key, const Bytes &cipher);
Bytes decrypt(const Key &key, const uint8_t *cipher, size_t len);
// Plain text cut behind its last '}' ("" when there is none).
std::string json_of(const Bytes &plain);

// App form: prefix, num, type, len = n + 8, payload, CRC, suffix.
Bytes app_frame(uint32_t num, uint32_t type, const Bytes &payload);
// Gateway form: prefix, num, type, len = n + 12, ret, payload, CRC, suffix.
Bytes gw_frame(uint32_t num, uint32_t type, uint32_t ret, const Bytes &payload);

struct GwFrame {
    uint32_t num = 0;
    uint32_t type = 0;
    uint32_t ret = 0;
    Bytes payload;
    bool crc_ok = false;
};
// Parses one gateway frame at the start of data; the bytes it used, or 0.
size_t parse_gw_frame(const uint8_t *data, size_t len, GwFrame *out);

// The 3.3 DP-control form: "3.3", CRC word 0, sequence, source, then the
// JSON encrypted under the local key.
Bytes pack_v33(const Key &key, uint32_t seq, uint32_t src, const std::string &json);
// The command text as an app's codec sends it: the time t (POSIX seconds)
// as the object's last member "t".
std::string with_time(const std::string &json, uint32_t t);
// The JSON of a 3.3 payload ("" when malformed).
std::string unpack_v33(const Key &key, const Bytes &payload);

Bytes text_bytes(const std::string &s);

// One TCP connection to host:port (an IPv4 address).
class Client
{
   public:
    explicit Client(uint16_t port = 6668, const char *host = "127.0.0.1");
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const Bytes &b);
    // The next gateway frame within timeout_ms; false on time-out or close.
    bool recv_frame(GwFrame *out, int timeout_ms = 5000);
    // True when the server closed the connection within timeout_ms.
    bool closed_by_peer(int timeout_ms = 5000);
    void close();
    // Sends cmd encrypted under key and returns the reply.
    bool command(uint32_t num, uint32_t type, const Key &key, const std::string &json, GwFrame *reply);

   private:
    int fd_ = -1;
    Bytes pending_;
};

}  // namespace lan_client
