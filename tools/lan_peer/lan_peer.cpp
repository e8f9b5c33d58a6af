/*
 * Builds and checks LAN RPC frames, encrypts their payloads, and moves them over an IPv4 UDP
 * socket. On the way out, text is padded and encrypted, then wrapped by frame(); on the way in,
 * parse() must accept the datagram before decrypt() sees its payload. answer_one() joins both
 * paths into one request and reply. A null key selects plain text and a zero HMAC field throughout
 * that exchange, so both ends must agree on it. The only lasting state is the descriptor and port
 * held by Udp.
 */
#include "lan_peer.h"

#include <arpa/inet.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <cstring>

namespace lan_peer
{

namespace
{
void put_be(Bytes &b, uint64_t v, int n)
{
    // Highest byte first: the value 39 in 4 bytes is appended as 00 00 00 27.
    for (int i = n - 1; i >= 0; --i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void hmac(const uint8_t *key, const uint8_t *data, size_t len, uint8_t out[32])
{
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, 16, data, len, out);
}
}  // namespace

uint16_t sum16(const uint8_t *data, size_t len)
{
    uint32_t s = 0;
    for (size_t i = 0; i < len; ++i) {
        s += data[i];
    }
    return static_cast<uint16_t>(s & 0xFFFF);
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes frame(uint16_t seq, uint8_t type, const Bytes &payload, const uint8_t *key)
{
    Bytes b = {0x55, 0xAA, 0x00};
    // The length counts what follows it up to the HMAC: 2 bytes of sequence, 1 of type, 20
    // reserved and the payload. A 16-byte payload gives 39, and a whole frame of 80 bytes.
    put_be(b, payload.size() + 23, 4);
    put_be(b, seq, 2);
    b.push_back(type);
    b.insert(b.end(), 20, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    uint8_t mac[32] = {};
    if (key != nullptr) {
        hmac(key, b.data(), b.size(), mac);
    }
    // Taken before the HMAC is appended, because the sum covers only header and payload; parse()
    // sums the same range.
    const uint16_t s = sum16(b.data(), b.size());
    b.insert(b.end(), mac, mac + 32);
    put_be(b, s, 2);
    return b;
}

bool parse(const Bytes &b, const uint8_t *key, Frame *out)
{
    // 64 bytes is a frame with an empty payload (30 header, 32 HMAC, 2 sum), so the fixed header
    // reads below stay in bounds.
    if (b.size() < 64 || b[0] != 0x55 || b[1] != 0xAA) {
        return false;
    }
    const uint32_t len = (uint32_t(b[3]) << 24) | (uint32_t(b[4]) << 16) | (uint32_t(b[5]) << 8) | b[6];
    // The 41 bytes outside the length are the 7 before the sequence and the 34 of HMAC and sum.
    // Trailing bytes are refused as well as short frames.
    if (len < 23 || len + 41 != b.size()) {
        return false;
    }
    const size_t covered = 7 + len;
    if (sum16(b.data(), covered) != ((b[covered + 32] << 8) | b[covered + 33])) {
        return false;
    }
    if (key != nullptr) {
        uint8_t mac[32];
        hmac(key, b.data(), covered, mac);
        if (memcmp(mac, b.data() + covered, 32) != 0) {
            return false;
        }
    }
    // The output is written only after the checks pass, so a rejected frame leaves it unchanged.
    out->seq = static_cast<uint16_t>((b[7] << 8) | b[8]);
    out->type = b[9];
    out->payload.assign(b.begin() + 30, b.begin() + static_cast<long>(covered));
    return true;
}

Bytes encrypt(const std::string &text, const uint8_t key[16])
{
    Bytes plain = bytes_of(text);
    // Padding is 1 to 16 bytes, never none: 5 bytes of text get 11, and 16 bytes get a further
    // full block, so decrypt() can always read a count from the last byte.
    const size_t pad = 16 - plain.size() % 16;
    plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
    Bytes out(plain.size());
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, key, 128);
    for (size_t i = 0; i < plain.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, plain.data() + i, out.data() + i);
    }
    mbedtls_aes_free(&ctx);
    return out;
}

bool decrypt(const Bytes &cipher, const uint8_t key[16], std::string *text)
{
    if (cipher.empty() || cipher.size() % 16 != 0) {
        return false;
    }
    Bytes out(cipher.size());
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_dec(&ctx, key, 128);
    for (size_t i = 0; i < cipher.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, cipher.data() + i, out.data() + i);
    }
    mbedtls_aes_free(&ctx);
    const uint8_t pad = out.back();
    if (pad == 0 || pad > 16 || pad > out.size()) {
        return false;
    }
    // A pad of 16 in a single block yields the empty text, which is still a success.
    text->assign(out.begin(), out.end() - pad);
    return true;
}

Udp::Udp(const char *addr, uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
        return;
    }
    // With port 0 the kernel picks the port at bind, so the real number has to be read back.
    socklen_t sl = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &sl);
    port_ = ntohs(sa.sin_port);
}

Udp::~Udp()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool Udp::send_to(const Bytes &data, const char *addr, uint16_t port) const
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) ==
           static_cast<ssize_t>(data.size());
}

bool Udp::recv(Bytes *data, std::string *from_addr, uint16_t *from_port, int timeout_ms) const
{
    pollfd p = {fd_, POLLIN, 0};
    // A time-out (0) and a poll error (-1) both end here, with the outputs untouched.
    if (poll(&p, 1, timeout_ms) != 1) {
        return false;
    }
    uint8_t buf[65536];
    sockaddr_in sa = {};
    socklen_t sl = sizeof(sa);
    const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&sa), &sl);
    if (n < 0) {
        return false;
    }
    data->assign(buf, buf + n);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
    if (from_addr != nullptr) {
        *from_addr = text;
    }
    if (from_port != nullptr) {
        *from_port = ntohs(sa.sin_port);
    }
    return true;
}

bool answer_one(const Udp &udp, const uint8_t *key, const std::string &result, std::string *request_text,
                int timeout_ms)
{
    Bytes in;
    std::string from;
    uint16_t port = 0;
    Frame f;
    if (!udp.recv(&in, &from, &port, timeout_ms)) {
        return false;
    }
    std::string text(f.payload.begin(), f.payload.end());
    // The order matters: parse() fills the frame that the type test and decrypt() then read.
    if (!parse(in, key, &f) || f.type != 0 || (key != nullptr && !decrypt(f.payload, key, &text))) {
        if (request_text != nullptr) {
            *request_text = "<bad frame>";
        }
        return false;
    }
    if (key == nullptr) {
        text.assign(f.payload.begin(), f.payload.end());
    }
    if (request_text != nullptr) {
        *request_text = text;
    }
    cJSON *req = cJSON_Parse(text.c_str());
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(req, "id");
    // A missing or non-numeric id, or text that is not JSON, is answered with id 0. The result is
    // pasted in unquoted, so it must already be valid JSON.
    const std::string reply = "{\"json_rpc\":\"2.0\",\"id\":" + std::to_string(cJSON_IsNumber(id) ? id->valueint : 0) +
                              ",\"result\":" + result + "}";
    // The id points into this tree, so it is freed only once the reply text is built.
    cJSON_Delete(req);
    const Bytes payload = key != nullptr ? encrypt(reply, key) : bytes_of(reply);
    return udp.send_to(frame(f.seq, 1, payload, key), from.c_str(), port);
}

}  // namespace lan_peer
