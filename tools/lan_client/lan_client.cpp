/*
 * Builds, parses and transports the frames a LAN app exchanges with a gateway over TCP. Outgoing
 * JSON is padded and encrypted, wrapped in a header and closed with a CRC and suffix; incoming
 * bytes collect in the client's buffer until a whole frame parses, and the caller then decrypts
 * its payload. App frames and gateway frames differ by one word, ret, so the parser here reads the
 * gateway form alone. All header words are big-endian.
 */
#include "lan_client.h"

#include <arpa/inet.h>
#include <mbedtls/aes.h>
#include <mbedtls/md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace lan_client
{

namespace
{

constexpr uint32_t kPrefix = 0x000055AA;
constexpr uint32_t kSuffix = 0x0000AA55;

void put32(Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The CRC covers everything from the prefix to the end of the payload, so it must be computed
// before it and the suffix are appended.
Bytes finish(Bytes b)
{
    put32(b, crc32(b.data(), b.size()));
    put32(b, kSuffix);
    return b;
}

}  // namespace

uint32_t crc32(const uint8_t *data, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            // The subtraction gives an all-ones mask when the low bit is set and zero otherwise,
            // so the polynomial is applied without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

Key md5_key(const std::string &text)
{
    Key k{};
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), k.data());
    return k;
}

Key text_key(const std::string &text)
{
    Key k{};
    // A shorter text leaves the remaining key bytes zero; a longer one is cut at 16.
    memcpy(k.data(), text.data(), text.size() < 16 ? text.size() : 16);
    return k;
}

Bytes encrypt(const Key &key, const Bytes &plain)
{
    Bytes in = plain;
    // Padding is 1 to 16 bytes and is added even to whole blocks: 5 bytes gain 11, 16 bytes gain
    // 16.
    const size_t pad = 16 - plain.size() % 16;
    in.insert(in.end(), pad, static_cast<uint8_t>(pad));
    Bytes out(in.size());
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, key.data(), 128);
    for (size_t i = 0; i < in.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, &in[i], &out[i]);
    }
    mbedtls_aes_free(&ctx);
    return out;
}

Bytes decrypt(const Key &key, const uint8_t *cipher, size_t len)
{
    // A trailing partial block is ignored: 35 bytes of cipher give 32 bytes of plain text.
    Bytes out(len - len % 16);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_dec(&ctx, key.data(), 128);
    for (size_t i = 0; i + 16 <= len; i += 16) {
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, cipher + i, &out[i]);
    }
    mbedtls_aes_free(&ctx);
    return out;
}

Bytes decrypt(const Key &key, const Bytes &cipher)
{
    return decrypt(key, cipher.data(), cipher.size());
}

std::string json_of(const Bytes &plain)
{
    std::string s(plain.begin(), plain.end());
    // Cutting at the last brace removes padding or a closing NUL without having to check either.
    const size_t p = s.rfind('}');
    return p == std::string::npos ? std::string() : s.substr(0, p + 1);
}

Bytes text_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes app_frame(uint32_t num, uint32_t type, const Bytes &payload)
{
    Bytes b;
    put32(b, kPrefix);
    put32(b, num);
    put32(b, type);
    // The length counts what follows the 16-byte header: the payload plus 8 bytes of CRC and
    // suffix.
    put32(b, static_cast<uint32_t>(payload.size() + 8));
    b.insert(b.end(), payload.begin(), payload.end());
    return finish(b);
}

Bytes gw_frame(uint32_t num, uint32_t type, uint32_t ret, const Bytes &payload)
{
    Bytes b;
    put32(b, kPrefix);
    put32(b, num);
    put32(b, type);
    put32(b, static_cast<uint32_t>(payload.size() + 12));
    put32(b, ret);
    b.insert(b.end(), payload.begin(), payload.end());
    return finish(b);
}

size_t parse_gw_frame(const uint8_t *data, size_t len, GwFrame *out)
{
    // The smallest frame is 28 bytes: 16 of header, 4 of ret, no payload, then 8 of CRC and
    // suffix.
    if (len < 28 || get32(data) != kPrefix) {
        return 0;
    }
    // Summed in 64 bits so that a length word near the 32-bit maximum cannot wrap round to a small
    // total.
    const uint64_t total = uint64_t(get32(data + 12)) + 16;
    if (total < 28 || total > len || get32(data + total - 4) != kSuffix) {
        return 0;
    }
    out->num = get32(data + 4);
    out->type = get32(data + 8);
    out->ret = get32(data + 16);
    out->payload.assign(data + 20, data + total - 8);
    // A wrong CRC does not reject the frame; it is still consumed and returned, and the caller has
    // to look at crc_ok.
    out->crc_ok = crc32(data, total - 8) == get32(data + total - 8);
    return static_cast<size_t>(total);
}

Bytes pack_v33(const Key &key, uint32_t seq, uint32_t src, const std::string &json)
{
    // The clear header is 3 + 3 * 4 = 15 bytes, which is the offset unpack_v33 skips.
    Bytes b = text_bytes("3.3");
    put32(b, 0);
    put32(b, seq);
    put32(b, src);
    const Bytes c = encrypt(key, text_bytes(json));
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

std::string with_time(const std::string &json, uint32_t t)
{
    const size_t brace = json.rfind('}');
    if (brace == std::string::npos) {
        return json;
    }
    const size_t last = json.find_last_not_of(" \t\r\n", brace == 0 ? 0 : brace - 1);
    // An object without members takes no comma: {} with t = 5 becomes {"t":5}, and {"a":1} becomes
    // {"a":1,"t":5}.
    const bool empty = last == std::string::npos || json[last] == '{';
    return json.substr(0, brace) + (empty ? "" : ",") + "\"t\":" + std::to_string(t) + "}";
}

std::string unpack_v33(const Key &key, const Bytes &payload)
{
    if (payload.size() < 15 + 16 || memcmp(payload.data(), "3.3", 3) != 0) {
        return "";
    }
    return json_of(decrypt(key, payload.data() + 15, payload.size() - 15));
}

Client::Client(uint16_t port, const char *host)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd_ >= 0 && inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        ::close(fd_);
        // A failed step leaves fd_ at -1, which is how connected() reports it.
        fd_ = -1;
    }
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Client::~Client()
{
    close();
}

void Client::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool Client::send(const Bytes &b)
{
    size_t off = 0;
    while (off < b.size()) {
        // The kernel may accept only part of the buffer, hence the loop; MSG_NOSIGNAL turns a
        // closed peer into a false return instead of SIGPIPE.
        const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

bool Client::recv_frame(GwFrame *out, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Drop bytes until a frame parses or more are needed.
        while (pending_.size() >= 28) {
            const size_t used = parse_gw_frame(pending_.data(), pending_.size(), out);
            if (used > 0) {
                // Bytes behind this frame stay in pending_ for the next call, since one read may
                // carry several frames.
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(used));
                return true;
            }
            const uint64_t total = uint64_t(get32(pending_.data() + 12)) + 16;
            // Wait for more only if the prefix fits and the announced size is believable.
            // Otherwise a corrupt length could stall the stream, so one byte is dropped and the
            // search resumes at the next.
            if (get32(pending_.data()) == kPrefix && total <= 4096 && total > pending_.size()) {
                break;
            }
            pending_.erase(pending_.begin());
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Checked after the buffer has been searched, so a complete frame already in pending_ is
        // returned even when the timeout is 0.
        if (left <= 0 || fd_ < 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        uint8_t buf[2048];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
            return false;
        }
        pending_.insert(pending_.end(), buf, buf + n);
    }
}

bool Client::closed_by_peer(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            // Data that arrives while waiting is thrown away and never reaches pending_, so read
            // any wanted frames first. A receive error counts as closed too.
            uint8_t buf[512];
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) {
                return true;
            }
        }
    }
    return false;
}

bool Client::command(uint32_t num, uint32_t type, const Key &key, const std::string &json, GwFrame *reply)
{
    // The next frame to arrive is taken as the reply, whatever its num, within recv_frame's
    // default timeout.
    return send(app_frame(num, type, encrypt(key, text_bytes(json)))) && recv_frame(reply);
}

}  // namespace lan_client
