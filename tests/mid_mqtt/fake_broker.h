// A scriptable broker on a loopback socket for what a real broker will not
// do: refuse logins, withhold acknowledgements, split, oversize or corrupt
// packets. The test drives it step by step from its own thread.
#pragma once

#include <string>
#include <vector>

#include "loopback.h"

namespace vexo_test
{

using Bytes = std::vector<u8>;

class FakeBroker
{
   public:
    FakeBroker();
    u16 port() const { return port_; }

    // Waits for the client's next connection (dropping the current one).
    bool accept(int timeout_ms = 10000);
    // Reads one whole MQTT packet; false on time-out or end of stream.
    bool read_packet(Bytes *out, int timeout_ms = 10000);
    // Reads packets until one of this type (high nibble) arrives.
    bool expect(u8 type, Bytes *out = nullptr, int timeout_ms = 10000);
    bool send(const Bytes &bytes);
    // True once the client has closed the connection.
    bool wait_closed(int timeout_ms = 10000);
    void drop() { conn_.reset(); }

    // Accepts and answers the CONNECT with return code 0.
    bool accept_login(Bytes *connect = nullptr);
    // Accepts, answers CONNECT with return code 0 and each SUBSCRIBE with
    // a SUBACK of its id. The CONNECT is kept in *connect when given.
    bool handshake(Bytes *connect = nullptr);

   private:
    Socket listener_;
    Socket conn_;
    u16 port_ = 0;
};

// A PUBLISH packet built here, independent of the library's codec.
Bytes publish_packet(const std::string &topic, const std::string &payload, u8 qos = 0, u16 id = 1);

}  // namespace vexo_test
