// The device-management stand-in: CoAP framing by hand (RFC 7252, section
// 3), one UDP socket, one receiving thread.
#include "coap_dm_sim.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace coap_dm_sim
{

// Gives the values in the order they stand in options, which matters for repeatable options such
// as path segments.
std::vector<std::string> Pdu::all(uint16_t number) const
{
    std::vector<std::string> out;
    for (const auto &o : options) {
        if (o.first == number) {
            out.push_back(o.second);
        }
    }
    return out;
}

namespace
{

// An option delta or length nibble and its extension bytes.
bool read_ext(uint32_t nibble, const uint8_t *&p, const uint8_t *end, uint32_t *out)
{
    // Values below 13 stand in the nibble itself. Nibble 13 adds one byte, so byte 7 means 20;
    // nibble 14 adds two, so bytes 01 00 mean 269 + 256 = 525. Nibble 15 is refused. p moves past
    // the bytes used.
    if (nibble < 13) {
        *out = nibble;
        return true;
    }
    if (nibble == 13) {
        if (p + 1 > end) {
            return false;
        }
        *out = 13u + *p++;
        return true;
    }
    if (nibble == 14) {
        if (p + 2 > end) {
            return false;
        }
        *out = 269u + ((static_cast<uint32_t>(p[0]) << 8) | p[1]);
        p += 2;
        return true;
    }
    return false;
}

// The inverse of read_ext, choosing the shortest form: 20 becomes nibble 13 and byte 7, 300
// becomes nibble 14 and bytes 00 1F. The bytes go to a separate buffer because the head byte, made
// of two nibbles, must be written first.
void write_ext(uint32_t v, uint8_t *nibble, std::vector<uint8_t> *ext)
{
    if (v < 13) {
        *nibble = static_cast<uint8_t>(v);
    } else if (v < 269) {
        *nibble = 13;
        ext->push_back(static_cast<uint8_t>(v - 13));
    } else {
        *nibble = 14;
        ext->push_back(static_cast<uint8_t>((v - 269) >> 8));
        ext->push_back(static_cast<uint8_t>((v - 269) & 0xFF));
    }
}

}  // namespace

// Reads a datagram from front to back and refuses it at the first part that does not fit. On false
// *out may be partly filled, so it must not be used.
bool parse(const uint8_t *data, size_t len, Pdu *out)
{
    // The fixed header takes four bytes, and the top two bits hold the protocol version, which
    // must be 1.
    if (len < 4 || (data[0] >> 6) != 1) {
        return false;
    }
    const size_t tkl = data[0] & 0x0F;
    if (tkl > 8 || len < 4 + tkl) {
        return false;
    }
    out->type = (data[0] >> 4) & 0x03;
    out->code = data[1];
    out->mid = static_cast<uint16_t>((data[2] << 8) | data[3]);
    out->token.assign(data + 4, data + 4 + tkl);
    out->options.clear();
    out->payload.clear();
    out->raw.assign(data, data + len);
    const uint8_t *p = data + 4 + tkl;
    const uint8_t *end = data + len;
    uint32_t number = 0;
    while (p < end) {
        // The marker has to be tested before the byte is taken as an option head, as 0xFF would
        // otherwise read as two nibbles of 15.
        if (*p == 0xFF) {
            ++p;
            if (p == end) {
                return false;  // a marker without payload
            }
            out->payload.assign(reinterpret_cast<const char *>(p), end - p);
            return true;
        }
        const uint8_t head = *p++;
        uint32_t delta = 0;
        uint32_t olen = 0;
        // The order counts: the extension bytes of the delta come before those of the length, and
        // both calls advance the same p.
        if (!read_ext(head >> 4, p, end, &delta) || !read_ext(head & 0x0F, p, end, &olen)) {
            return false;
        }
        if (static_cast<size_t>(end - p) < olen) {
            return false;
        }
        // Each option carries only its distance from the one before. Deltas 11, 0 and 12 give the
        // numbers 11, 11 and 23.
        number += delta;
        out->options.emplace_back(static_cast<uint16_t>(number), std::string(reinterpret_cast<const char *>(p), olen));
        p += olen;
    }
    return true;
}

std::vector<uint8_t> build(const Pdu &pdu)
{
    std::vector<uint8_t> out;
    // Version 1, type and token length share this byte: type 2 with a 4-byte token gives 0x64. The
    // token must be at most 8 bytes, or parse() would refuse the result.
    out.push_back(static_cast<uint8_t>(0x40 | (pdu.type << 4) | pdu.token.size()));
    out.push_back(pdu.code);
    out.push_back(static_cast<uint8_t>(pdu.mid >> 8));
    out.push_back(static_cast<uint8_t>(pdu.mid & 0xFF));
    out.insert(out.end(), pdu.token.begin(), pdu.token.end());
    auto options = pdu.options;
    // Deltas cannot be negative, so options must ascend by number. The sort is stable because
    // equal numbers, such as the segments of a path, must keep their order.
    std::stable_sort(options.begin(), options.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    uint32_t last = 0;
    for (const auto &o : options) {
        uint8_t dn = 0;
        uint8_t ln = 0;
        std::vector<uint8_t> dext;
        std::vector<uint8_t> lext;
        write_ext(o.first - last, &dn, &dext);
        write_ext(static_cast<uint32_t>(o.second.size()), &ln, &lext);
        out.push_back(static_cast<uint8_t>((dn << 4) | ln));
        out.insert(out.end(), dext.begin(), dext.end());
        out.insert(out.end(), lext.begin(), lext.end());
        out.insert(out.end(), o.second.begin(), o.second.end());
        last = o.first;
    }
    // The marker is written only with a payload, since a marker with nothing after it is
    // malformed.
    if (!pdu.payload.empty()) {
        out.push_back(0xFF);
        out.insert(out.end(), pdu.payload.begin(), pdu.payload.end());
    }
    return out;
}

Server::~Server()
{
    stop();
}

// Binds to the loopback address and starts the receiving thread. A running server must be stopped
// before it is started again, because assigning to a joinable std::thread ends the program.
bool Server::start(uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    socklen_t n = sizeof(a);
    // For port 0 the system picks a free port, so the real number is read back.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Cleared before the thread starts, or a restarted loop would see the old flag and return at
    // once.
    quit_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

// Sets the flag, joins, then closes, so that the loop never polls a closed descriptor. The lock is
// dropped before the join because the loop needs it to read the flag. A second call does nothing
// more. It must not be called from the script, which runs on the thread being joined.
void Server::stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// The function is later called with mu_ held, so it must not call the methods of this server that
// take the lock.
void Server::script(std::function<Reply(const Pdu &)> fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(fn);
}

std::vector<Pdu> Server::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

size_t Server::request_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
}

bool Server::wait_requests(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // Returns at once if enough requests are already recorded. The count runs since the last
    // clear(), and a request sent again counts again.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

void Server::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
    held_.clear();
}

size_t Server::held_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
}

// Sends held answers in the order given by their indices: {1, 0} swaps two answers and {0, 0}
// sends the first twice. Indices out of range are skipped, and answers not named are dropped,
// since the list is emptied first. Sending happens outside the lock.
void Server::release_held(const std::vector<size_t> &order)
{
    std::vector<std::pair<std::vector<uint8_t>, sockaddr_in>> held;
    {
        std::lock_guard<std::mutex> lock(mu_);
        held = held_;
        held_.clear();
    }
    for (size_t i : order) {
        if (i < held.size()) {
            send_to(held[i].first, held[i].second);
        }
    }
}

void Server::send_to(const std::vector<uint8_t> &bytes, const sockaddr_in &to)
{
    (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
}

// Sends a GET to a device on this host and waits for the receiving thread to store an answer with
// the same message id. The server must be running. Calls must not overlap, as each one empties
// answers_ at its start.
bool Server::get(uint16_t device_port, const std::string &path, Pdu *answer, int block_num, int szx, int timeout_ms)
{
    Pdu req;
    req.type = kCon;
    req.code = code(0, 1);
    {
        std::lock_guard<std::mutex> lock(mu_);
        req.mid = next_mid_++;
        answers_.clear();
    }
    size_t start = 0;
    // Each segment becomes its own option: "a/b" gives "a" and "b". Because of <=, an empty path
    // or a trailing slash adds an empty segment.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t stop = slash == std::string::npos ? path.size() : slash;
        req.options.emplace_back(kUriPath, path.substr(start, stop - start));
        start = stop + 1;
    }
    if (block_num >= 0) {
        // The block number sits above four low bits, of which szx takes the lower three. Block 20
        // with szx 6 is 0x146 and is sent as 01 46; leading zero bytes are left out, so 0 becomes
        // an empty value. A negative block_num omits the option.
        const uint32_t v = (static_cast<uint32_t>(block_num) << 4) | static_cast<uint32_t>(szx);
        std::string b;
        if (v > 0xFFFF) {
            b.push_back(static_cast<char>(v >> 16));
        }
        if (v > 0xFF) {
            b.push_back(static_cast<char>((v >> 8) & 0xFF));
        }
        if (v > 0) {
            b.push_back(static_cast<char>(v & 0xFF));
        }
        req.options.emplace_back(kBlock2, b);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(device_port);
    // A confirmable request is sent again, under its message id, until it
    // is answered (as a CoAP client does after its ACK time-out): a
    // datagram lost on the way costs one interval, not the request.
    const std::vector<uint8_t> bytes = build(req);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < deadline) {
        // Released while sending so that the receiving thread can store an answer. One that
        // arrives before the lock is taken again is not missed, because the wait tests answers_
        // before sleeping.
        lock.unlock();
        send_to(bytes, to);
        lock.lock();
        // With a time-out of 2500 ms the request goes out at about 0, 1000 and 2000 ms, and the
        // last wait ends at the deadline.
        const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1000));
        got = cv_.wait_until(lock, next, [&] {
            return std::any_of(answers_.begin(), answers_.end(), [&](const Pdu &p) { return p.mid == req.mid; });
        });
    }
    if (got) {
        // Repeated sends can bring several answers under one id; the last one stored is returned.
        for (const Pdu &p : answers_) {
            if (p.mid == req.mid) {
                *answer = p;
            }
        }
    }
    return got;
}

// Body of the receiving thread. It sorts each datagram into an answer for get() or a request for
// the script, and drops what parse() refuses.
void Server::loop()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (quit_) {
                return;
            }
        }
        pollfd pfd{fd_, POLLIN, 0};
        // The short time-out lets the loop look at quit_ again about every 50 ms when nothing
        // arrives.
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t n = sizeof(from);
        const ssize_t len = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &n);
        Pdu pdu;
        if (len <= 0 || !parse(buf, static_cast<size_t>(len), &pdu)) {
            continue;
        }
        pdu.from = from;
        // The top three bits of the code are its class: 0x45 is class 2, a response, while 0x02 is
        // class 0, a request.
        if (pdu.code == 0 || (pdu.code >> 5) >= 2) {
            // An answer to our own GET (or an empty message).
            std::lock_guard<std::mutex> lock(mu_);
            answers_.push_back(pdu);
            cv_.notify_all();
            if (pdu.type == kCon) {
                Pdu ack;
                ack.type = kAck;
                ack.mid = pdu.mid;
                send_to(build(ack), from);
            }
            continue;
        }
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Recorded before the script runs, and whatever the reply is, so silent and held
            // requests count too. Without a script the default Reply is used.
            requests_.push_back(pdu);
            if (script_) {
                reply = script_(pdu);
            }
            cv_.notify_all();
        }
        if (reply.kind == Reply::kSilent) {
            continue;
        }
        Pdu answer;
        // A confirmable request is answered within its acknowledgement, a non-confirmable one by a
        // non-confirmable message. The echoed message id and token let the device match the answer
        // to its request.
        answer.type = pdu.type == kCon ? kAck : kNon;
        answer.code = reply.code;
        answer.mid = pdu.mid;
        answer.token = pdu.token;
        for (const auto &seg : reply.location) {
            answer.options.emplace_back(kLocationPath, seg);
        }
        const auto bytes = build(answer);
        // Keeps the finished bytes with the sender's address until release_held(); delay_ms plays
        // no part here.
        if (reply.kind == Reply::kHold) {
            std::lock_guard<std::mutex> lock(mu_);
            held_.emplace_back(bytes, from);
            continue;
        }
        if (reply.delay_ms > 0) {
            // Sleeps on the receiving thread without the lock: later datagrams wait in the socket
            // and stop() waits for the sleep to end, but the other methods stay usable.
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        }
        send_to(bytes, from);
    }
}

}  // namespace coap_dm_sim
