/*
 * Plays the other side of a gateway's LAN cluster protocols. KxInitiator runs a three-message key
 * exchange over TCP: it sends its random, checks the peer's proof and random, then returns its own
 * proof; session_key mixes both randoms into a key. ScriptedMaster answers encrypted JSON requests
 * over UDP on its own thread, with its script and request log shared under one mutex, and call is
 * the matching requester. The remaining functions build the texts and frames these exchanges
 * carry.
 */
#include "cluster_peer.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "lan_client.h"

namespace lan_peer
{

std::string confirm_text(const std::string &id, int cap, int seq)
{
    return "{\"id\":\"" + id + "\",\"cap\":" + std::to_string(cap) + ",\"seq\":" + std::to_string(seq) + "}";
}

Bytes confirm_frame(const std::string &text, const std::string &key2_text)
{
    Bytes plain(text.begin(), text.end());
    // The terminating NUL is part of the encrypted text, so it is added before the padding.
    plain.push_back(0);
    const lan_client::Key key = lan_client::md5_key(key2_text);
    return lan_client::gw_frame(0, 19, 0, lan_client::encrypt(key, plain));
}

namespace
{
void put32(Bytes &b, uint32_t v)
{
    for (int i = 3; i >= 0; --i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void ecb(const Key16 &key, const uint8_t *in, uint8_t *out, size_t blocks, bool enc)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    if (enc) {
        mbedtls_aes_setkey_enc(&ctx, key.data(), 128);
    } else {
        mbedtls_aes_setkey_dec(&ctx, key.data(), 128);
    }
    for (size_t i = 0; i < blocks; ++i) {
        mbedtls_aes_crypt_ecb(&ctx, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in + 16 * i, out + 16 * i);
    }
    mbedtls_aes_free(&ctx);
}

void hmac(const Key16 &key, const uint8_t *data, size_t len, uint8_t out[32])
{
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), 16, data, len, out);
}
}  // namespace

Bytes kx_frame(uint8_t type, const Bytes &plain, const Key16 &psk, bool hmac_over_header)
{
    // PKCS#7 padding as the sender's encryption adds it, then cut.
    Bytes padded = plain;
    const size_t pad = 16 - plain.size() % 16;
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    Bytes cipher(padded.size());
    // ECB encrypts each block on its own, so cutting the padded cipher back to the plain length
    // leaves the first blocks intact. A 16-byte random becomes 32 cipher bytes, of which 16 are
    // sent; the receiver can decrypt it only because the length is a multiple of 16.
    ecb(psk, padded.data(), cipher.data(), padded.size() / 16, true);
    Bytes b = {0x55, 0xAA, 0x00, type};
    // The length counts the body plus 34 bytes: the 32-byte HMAC and the 2-byte trailer.
    put32(b, static_cast<uint32_t>(plain.size() + 34));
    put32(b, 0);
    b.insert(b.end(), cipher.begin(), cipher.begin() + static_cast<long>(plain.size()));
    uint8_t mac[32];
    // The HMAC covers either the 12-byte header and the cipher, or the cipher alone, which is the
    // form answer() checks on the peer's frame.
    if (hmac_over_header) {
        hmac(psk, b.data(), b.size(), mac);
    } else {
        hmac(psk, b.data() + 12, plain.size(), mac);
    }
    b.insert(b.end(), mac, mac + 32);
    b.push_back(0xAA);
    b.push_back(0x55);
    return b;
}

// Returns the first 16 bytes of the HMAC-SHA256 as a key; full32, when given, receives all 32, the
// length the exchange uses as proof.
Key16 hmac16(const Key16 &psk, const uint8_t *data, size_t len, Bytes *full32)
{
    uint8_t mac[32];
    hmac(psk, data, len, mac);
    if (full32 != nullptr) {
        full32->assign(mac, mac + 32);
    }
    Key16 k;
    memcpy(k.data(), mac, 16);
    return k;
}

Key16 session_key(const Key16 &psk, const Key16 &a, const Key16 &b)
{
    Key16 x;
    for (int i = 0; i < 16; ++i) {
        // XOR is symmetric, so both ends derive the same key whichever random they pass first.
        x[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    }
    Key16 out;
    ecb(psk, x.data(), out.data(), 1, true);
    return out;
}

KxInitiator::KxInitiator(const Key16 &psk, const char *addr, uint16_t port) : psk_(psk)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        // On failure fd_ becomes -1, and from then on send_raw returns false and recv_raw returns
        // nothing.
        close(fd_);
        fd_ = -1;
    }
    std::random_device rd;
    for (auto &v : rand_a_) {
        v = static_cast<uint8_t>(rd());
    }
}

KxInitiator::~KxInitiator()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool KxInitiator::send_raw(const Bytes &b)
{
    return fd_ >= 0 && ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// Returns what a single read delivers, up to 256 bytes. Empty means either a time-out or the end
// of the connection; only closed tells them apart, and a receive error sets it too.
Bytes KxInitiator::recv_raw(int timeout_ms, bool *closed)
{
    if (closed != nullptr) {
        *closed = false;
    }
    pollfd p = {fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, timeout_ms) != 1) {
        return {};
    }
    uint8_t buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
        if (closed != nullptr) {
            *closed = true;
        }
        return {};
    }
    return Bytes(buf, buf + n);
}

bool KxInitiator::send_rand_a() { return send_raw(kx_frame(3, Bytes(rand_a_.begin(), rand_a_.end()), psk_)); }

bool KxInitiator::answer(bool wrong_proof)
{
    const Bytes f = recv_raw();
    // The expected frame is 94 bytes: 12 of header, 48 of cipher, the HMAC at 60 and the trailer
    // at 92.
    if (f.size() != 48 + 46 || f[0] != 0x55 || f[1] != 0xAA || f[3] != 4) {
        return false;
    }
    uint8_t mac[32];
    hmac(psk_, f.data() + 12, 48, mac);
    if (memcmp(mac, f.data() + 60, 32) != 0 || f[92] != 0xAA || f[93] != 0x55) {
        return false;
    }
    uint8_t plain[48];
    // The 48 bytes are three unpadded blocks: the peer's random in the first 16, then its 32-byte
    // HMAC over our random.
    ecb(psk_, f.data() + 12, plain, 3, false);
    Bytes proof;
    hmac16(psk_, rand_a_.data(), 16, &proof);
    if (memcmp(proof.data(), plain + 16, 32) != 0) {
        return false;
    }
    // The peer's random is stored only after its proof matched, so a failed exchange leaves
    // rand_b_ untouched.
    memcpy(rand_b_.data(), plain, 16);
    Bytes mine;
    hmac16(psk_, rand_b_.data(), 16, &mine);
    if (wrong_proof) {
        // Only the proof is spoiled. kx_frame computes the frame's HMAC afterwards, so the frame
        // itself still verifies and the peer must reject it by its content.
        mine[0] ^= 0xFF;
    }
    return send_raw(kx_frame(5, mine, psk_));
}

bool KxInitiator::closed(int timeout_ms)
{
    bool c = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!c && std::chrono::steady_clock::now() < deadline) {
        // Data still arriving is read and dropped, because the end of the stream shows up only
        // after everything queued before it.
        const Bytes b = recv_raw(50, &c);
        (void)b;
    }
    return c;
}

ScriptedMaster::ScriptedMaster(const Udp &udp, const uint8_t key[16]) : udp_(udp)
{
    memcpy(key_, key, 16);
    fn_ = [](const Request &) { return Action{}; };
    // Started last, since run() uses key_ and fn_ at once.
    thread_ = std::thread([this] { run(); });
}

ScriptedMaster::~ScriptedMaster()
{
    // Set before the join: run() tests it between receives, which wait 50 ms at a time.
    stop_ = true;
    thread_.join();
}

void ScriptedMaster::script(std::function<Action(const Request &)> fn)
{
    std::lock_guard<std::mutex> l(mu_);
    fn_ = std::move(fn);
}

std::vector<Request> ScriptedMaster::requests() const
{
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
}

size_t ScriptedMaster::count() const
{
    std::lock_guard<std::mutex> l(mu_);
    return seen_.size();
}

void ScriptedMaster::clear()
{
    std::lock_guard<std::mutex> l(mu_);
    seen_.clear();
}

void ScriptedMaster::run()
{
    while (!stop_) {
        Bytes in;
        std::string from;
        uint16_t port = 0;
        if (!udp_.recv(&in, &from, &port, 50)) {
            continue;
        }
        Frame f;
        std::string text;
        // Type 0 is a request and type 1 a reply; anything else, or a frame that does not parse or
        // decrypt, is dropped without being recorded.
        if (!parse(in, key_, &f) || f.type != 0 || !decrypt(f.payload, key_, &text)) {
            continue;
        }
        Request r;
        r.text = text;
        cJSON *req = cJSON_Parse(text.c_str());
        // cJSON's lookups and type tests accept null, so text that is not JSON still yields a
        // request, with empty method and param, seq -1 and id 0.
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(req, "method");
        const cJSON *params = cJSON_GetObjectItemCaseSensitive(req, "params");
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(params, "param");
        const cJSON *s = cJSON_GetObjectItemCaseSensitive(params, "seq");
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(req, "id");
        r.method = cJSON_IsString(m) ? m->valuestring : "";
        r.param = cJSON_IsString(p) ? p->valuestring : "";
        r.seq = cJSON_IsNumber(s) ? s->valueint : -1;
        const int rid = cJSON_IsNumber(id) ? id->valueint : 0;
        // The strings were copied into r above; the pointers into the tree are dead from here on.
        cJSON_Delete(req);
        Action a;
        {
            std::lock_guard<std::mutex> l(mu_);
            seen_.push_back(r);
            // The script runs with mu_ held, so it must not call requests(), count(), clear() or
            // script() on this object, which would lock the mutex again.
            a = fn_(r);
        }
        if (!a.answer) {
            continue;
        }
        // The result is pasted in as it stands, so the script must supply valid JSON text, with
        // quotes if it is a string.
        const std::string reply =
            "{\"json_rpc\":\"2.0\",\"id\":" + std::to_string(rid) + ",\"result\":" + a.result + "}";
        // Echoing the request's frame seq is what lets call() recognise its reply.
        udp_.send_to(frame(f.seq, 1, encrypt(reply, key_), key_), from.c_str(), port);
    }
}

std::string call(const Udp &udp, const uint8_t key[16], const std::string &request, const char *addr,
                 uint16_t port, uint16_t seq, int timeout_ms)
{
    if (!udp.send_to(frame(seq, 0, encrypt(request, key), key), addr, port)) {
        return "";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        Bytes in;
        std::string from;
        uint16_t from_port = 0;
        if (!udp.recv(&in, &from, &from_port, 50)) {
            continue;
        }
        Frame f;
        std::string text;
        // Replies with another seq, such as a late one to an earlier call, are skipped and the
        // wait goes on until the deadline.
        if (parse(in, key, &f) && f.type == 1 && f.seq == seq && decrypt(f.payload, key, &text)) {
            return text;
        }
    }
    return "";
}

std::string smq_request(const std::string &method, const std::string &param, int seq, int id)
{
    cJSON *r = cJSON_CreateObject();
    cJSON_AddStringToObject(r, "json_rpc", "2.0");
    cJSON_AddStringToObject(r, "method", method.c_str());
    cJSON_AddNumberToObject(r, "id", id);
    cJSON *p = cJSON_AddObjectToObject(r, "params");
    cJSON_AddStringToObject(p, "param", param.c_str());
    cJSON_AddNumberToObject(p, "seq", seq);
    char *s = cJSON_PrintUnformatted(r);
    // Copied before the free, because cJSON allocated the printed text.
    std::string out = s;
    cJSON_free(s);
    cJSON_Delete(r);
    return out;
}

std::string smq_request_without_seq(const std::string &method, const std::string &param, int id)
{
    // Unlike smq_request, nothing is escaped here, so method and param must not contain quotes or
    // backslashes.
    return "{\"json_rpc\":\"2.0\",\"method\":\"" + method + "\",\"id\":" + std::to_string(id) +
           ",\"params\":{\"param\":\"" + param + "\"}}";
}

}  // namespace lan_peer
