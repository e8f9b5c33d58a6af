// A stand-in for the carrier's device-management server, written from the
// CoAP wire format (RFC 7252) alone: it records every request, answers
// each as its script says (a code and Location-Path segments, silence, a
// delay, or held back for the test to release in any order), and can send
// a GET to the device and read the answer.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace coap_dm_sim
{

constexpr uint16_t kUriPath = 11;
constexpr uint16_t kContentFormat = 12;
constexpr uint16_t kUriQuery = 15;
constexpr uint16_t kLocationPath = 8;
constexpr uint16_t kBlock2 = 23;
constexpr uint8_t kCon = 0, kNon = 1, kAck = 2, kRst = 3;

constexpr uint8_t code(int cls, int detail)
{
    return static_cast<uint8_t>((cls << 5) | detail);
}

struct Pdu {
    uint8_t type = kCon;
    uint8_t code = 0;
    uint16_t mid = 0;
    std::vector<uint8_t> token;
    std::vector<std::pair<uint16_t, std::string>> options;  // in wire order
    std::string payload;
    std::vector<uint8_t> raw;  // the datagram as received
    sockaddr_in from{};

    std::vector<std::string> all(uint16_t number) const;
};

// false when the datagram is not a well-formed CoAP message.
bool parse(const uint8_t *data, size_t len, Pdu *out);
// Options are sorted by number (stable) before they are written.
std::vector<uint8_t> build(const Pdu &pdu);

struct Reply {
    enum Kind { kAnswer, kSilent, kHold } kind = kAnswer;
    uint8_t code = 0x41;  // 2.01
    std::vector<std::string> location;  // Location-Path segments
    int delay_ms = 0;
};

class Server
{
   public:
    Server() = default;
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds 127.0.0.1:port (0: any free port). false when it cannot.
    bool start(uint16_t port = 0);
    void stop();
    uint16_t port() const { return port_; }

    // Decides the answer of each request (default: 2.01, no location).
    void script(std::function<Reply(const Pdu &)> fn);
    std::vector<Pdu> requests() const;
    size_t request_count() const;
    bool wait_requests(size_t n, int timeout_ms) const;
    void clear();
    // Sends the held answers in the given order of holding (0 = first).
    void release_held(const std::vector<size_t> &order);
    size_t held_count() const;

    // A confirmable GET to path on the device, optionally for Block2 block
    // num of 2^(szx+4) bytes; false when no answer comes in timeout_ms.
    bool get(uint16_t device_port, const std::string &path, Pdu *answer, int block_num = -1, int szx = 0,
             int timeout_ms = 5000);

   private:
    void loop();
    void send_to(const std::vector<uint8_t> &bytes, const sockaddr_in &to);

    int fd_ = -1;
    uint16_t port_ = 0;
    bool quit_ = false;
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::function<Reply(const Pdu &)> script_;
    std::vector<Pdu> requests_;
    std::vector<std::pair<std::vector<uint8_t>, sockaddr_in>> held_;
    std::vector<Pdu> answers_;  // responses to our own GETs
    uint16_t next_mid_ = 0x4000;
};

}  // namespace coap_dm_sim
