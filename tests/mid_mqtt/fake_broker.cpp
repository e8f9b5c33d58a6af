/*
 * Plays the broker's end of one MQTT connection at a time over a loopback listener. A test accepts
 * a client, then alternates between reading whole packets and sending raw bytes, and accepting
 * again drops the connection held so far. The login helpers chain these steps: they wait for
 * CONNECT and acknowledge it, and the full handshake also answers the SUBSCRIBE that follows.
 * Waits are bounded by time-outs, and failures come back as false.
 */
#include "fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mosquitto_peer.h"

namespace vexo_test
{
namespace
{

bool wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

bool read_exact(int fd, u8 *buf, size_t len, int timeout_ms)
{
    size_t have = 0;
    // The time-out applies to each wait, not to the whole, so bytes that trickle in can take
    // longer than timeout_ms altogether.
    while (have < len) {
        if (!wait_readable(fd, timeout_ms)) {
            return false;
        }
        const ssize_t n = ::recv(fd, buf + have, len - have, 0);
        if (n <= 0) {
            return false;
        }
        have += static_cast<size_t>(n);
    }
    return true;
}

void put_rem_len(Bytes *out, size_t rem)
{
    // Seven bits a byte, lowest first, with the top bit set while more follow: 321 becomes 0xC1
    // 0x02. Testing at the end makes a length of 0 still write one byte.
    do {
        u8 digit = rem % 128;
        rem /= 128;
        if (rem > 0) {
            digit |= 0x80;
        }
        out->push_back(digit);
    } while (rem > 0);
}

}  // namespace

FakeBroker::FakeBroker()
{
    // Never a port of the client's own local range.
    for (int attempt = 0; attempt < 20 && listener_.fd() < 0; ++attempt) {
        port_ = free_loopback_port();
        Socket s(::socket(AF_INET, SOCK_STREAM, 0));
        const int one = 1;
        setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 && listen(s.fd(), 8) == 0) {
            listener_ = std::move(s);
        }
    }
}

bool FakeBroker::accept(int timeout_ms)
{
    conn_.reset();
    if (!wait_readable(listener_.fd(), timeout_ms)) {
        return false;
    }
    conn_.reset(::accept(listener_.fd(), nullptr, nullptr));
    return conn_.fd() >= 0;
}

bool FakeBroker::read_packet(Bytes *out, int timeout_ms)
{
    out->clear();
    u8 b = 0;
    if (conn_.fd() < 0 || !read_exact(conn_.fd(), &b, 1, timeout_ms)) {
        return false;
    }
    out->push_back(b);
    size_t rem = 0;
    size_t shift = 0;
    do {
        if (!read_exact(conn_.fd(), &b, 1, timeout_ms)) {
            return false;
        }
        out->push_back(b);
        // Undoes the same coding: 0xC1 0x02 gives 65 + 2 * 128 = 321. The loop gives up after four
        // length bytes, when shift reaches 28.
        rem |= static_cast<size_t>(b & 0x7F) << shift;
        shift += 7;
    } while ((b & 0x80) != 0 && shift < 28);
    const size_t start = out->size();
    out->resize(start + rem);
    return rem == 0 || read_exact(conn_.fd(), out->data() + start, rem, timeout_ms);
}

bool FakeBroker::expect(u8 type, Bytes *out, int timeout_ms)
{
    Bytes pkt;
    while (read_packet(&pkt, timeout_ms)) {
        // Packets of other types are dropped, and each one starts the time-out anew.
        if ((pkt[0] >> 4) == type) {
            if (out != nullptr) {
                *out = pkt;
            }
            return true;
        }
    }
    return false;
}

bool FakeBroker::send(const Bytes &bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    return conn_.fd() >= 0 &&
           ::send(conn_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool FakeBroker::wait_closed(int timeout_ms)
{
    u8 buf[256];
    for (;;) {
        if (conn_.fd() < 0) {
            return true;
        }
        if (!wait_readable(conn_.fd(), timeout_ms)) {
            return false;
        }
        const ssize_t n = ::recv(conn_.fd(), buf, sizeof(buf), 0);
        // Unread data is discarded on the way here, and a reset counts as closed just like an
        // orderly end.
        if (n <= 0) {
            conn_.reset();
            return true;
        }
    }
}

bool FakeBroker::accept_login(Bytes *connect)
{
    Bytes pkt;
    if (!accept() || !expect(1, &pkt) || !send({0x20, 0x02, 0x00, 0x00})) {
        return false;
    }
    if (connect != nullptr) {
        *connect = pkt;
    }
    return true;
}

bool FakeBroker::handshake(Bytes *connect)
{
    Bytes pkt;
    if (!accept_login(connect) || !expect(8, &pkt)) {
        return false;
    }
    // SUBSCRIBE: 0x82, remaining length, id (2), topic, QoS.
    size_t off = 1;
    // Steps over the length bytes that have a successor. With a single length byte, off ends at 2,
    // where the packet id starts.
    while (pkt[off] & 0x80) {
        ++off;
    }
    ++off;
    return send({0x90, 0x03, pkt[off], pkt[off + 1], 0x00});
}

Bytes publish_packet(const std::string &topic, const std::string &payload, u8 qos, u16 id)
{
    Bytes out{static_cast<u8>(0x30 | (qos << 1))};
    // For topic "a/b", payload "hi" and QoS 1 this is 2 + 3 + 2 + 2 = 9. At QoS 0 the id is left
    // out and the argument ignored.
    put_rem_len(&out, 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size());
    out.push_back(static_cast<u8>(topic.size() >> 8));
    out.push_back(static_cast<u8>(topic.size()));
    out.insert(out.end(), topic.begin(), topic.end());
    if (qos > 0) {
        out.push_back(static_cast<u8>(id >> 8));
        out.push_back(static_cast<u8>(id));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace vexo_test
