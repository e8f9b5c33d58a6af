// The cluster's peers for tests, written from the wire formats with mbedtls
// and cJSON: master confirms (type-19 frames built with the LAN app
// stand-in's own frame code under the key text from the settings), a
// session-key initiator on TCP, and a scripted master that answers LAN RPC
// requests, stays silent or fails, and sends requests of its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan_peer.h"

namespace lan_peer
{

// The confirm text, as a master formats it.
std::string confirm_text(const std::string &id, int cap, int seq);
// The type-19 frame carrying text and its NUL, encrypted under MD5 of the
// key text (the LAN control protocol's second key).
Bytes confirm_frame(const std::string &text, const std::string &key2_text);

// ---- session-key exchange, initiator side ----

using Key16 = std::array<uint8_t, 16>;

// One frame: header 55 AA 00 type, length n + 34, return code 0, the
// plaintext's ECB blocks cut to n, HMAC-SHA-256 over them (or, to test the
// responder's check, over header and data), AA 55.
Bytes kx_frame(uint8_t type, const Bytes &plain, const Key16 &psk, bool hmac_over_header = false);
Key16 hmac16(const Key16 &psk, const uint8_t *data, size_t len, Bytes *full32 = nullptr);
Key16 session_key(const Key16 &psk, const Key16 &rand_a, const Key16 &rand_b);

class KxInitiator
{
   public:
    KxInitiator(const Key16 &psk, const char *addr, uint16_t port);
    ~KxInitiator();
    KxInitiator(const KxInitiator &) = delete;
    KxInitiator &operator=(const KxInitiator &) = delete;
    bool connected() const { return fd_ >= 0; }
    bool send_raw(const Bytes &b);
    // The next read within timeout_ms (empty on close or time-out).
    Bytes recv_raw(int timeout_ms = 5000, bool *closed = nullptr);
    bool send_rand_a();
    // Reads type 4, checks the proof over randA, sends the proof over randB
    // (wrong when asked); false when the answer is not a valid type 4.
    bool answer(bool wrong_proof = false);
    // True when the responder closed the connection within timeout_ms.
    bool closed(int timeout_ms = 5000);
    Key16 key() const { return session_key(psk_, rand_a_, rand_b_); }
    const Key16 &rand_a() const { return rand_a_; }
    const Key16 &rand_b() const { return rand_b_; }

   private:
    int fd_ = -1;
    Key16 psk_{};
    Key16 rand_a_{};
    Key16 rand_b_{};
};

// ---- scripted master for reliable messaging and the simple queue ----

struct Request {
    std::string method;
    std::string param;
    int seq = -1;
    std::string text;
};

// What the master does with one request: answer with result (a JSON
// value), or stay silent.
struct Action {
    bool answer = true;
    std::string result = "{\"param\":0}";
};

class ScriptedMaster
{
   public:
    // Serves requests arriving at udp under key on its own thread.
    ScriptedMaster(const Udp &udp, const uint8_t key[16]);
    ~ScriptedMaster();
    void script(std::function<Action(const Request &)> fn);
    std::vector<Request> requests() const;
    size_t count() const;
    void clear();

   private:
    void run();
    const Udp &udp_;
    uint8_t key_[16];
    mutable std::mutex mu_;
    std::function<Action(const Request &)> fn_;
    std::vector<Request> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends a JSON-RPC request text (type 0 frame under key) from udp to
// addr:port and waits for the reply's text (decrypted); "" on time-out.
std::string call(const Udp &udp, const uint8_t key[16], const std::string &request, const char *addr,
                 uint16_t port, uint16_t seq, int timeout_ms = 5000);
// The request of a simple-queue message.
std::string smq_request(const std::string &method, const std::string &param, int seq, int id = 1);
std::string smq_request_without_seq(const std::string &method, const std::string &param, int id = 1);

}  // namespace lan_peer
