// Packets from a broker whose lengths contradict themselves: topic or
// message id beyond the remaining length, an id of 0, a fifth length byte,
// an acknowledgement without its id. Neither the parsers nor the session
// may read past them or deliver anything.
#pragma once

#include <vector>

#include "vexo_types.h"

namespace vexo_test
{

struct MalformedPacket {
    const char *name;
    std::vector<u8> bytes;
};

inline const std::vector<MalformedPacket> &malformed_packets()
{
    static const std::vector<MalformedPacket> cases = {
        {"topic beyond packet", {0x30, 0x04, 0x00, 0x10, 'a', 'b'}},
        {"no topic length", {0x30, 0x01, 0x00}},
        {"qos1 without id", {0x32, 0x03, 0x00, 0x01, 'a'}},
        {"qos1 id cut", {0x32, 0x04, 0x00, 0x01, 'a', 0x01}},
        {"qos1 id zero", {0x32, 0x06, 0x00, 0x01, 's', 0x00, 0x00, 'x'}},
        {"topic fills packet before id", {0x32, 0x05, 0x00, 0x03, 'a', 'b', 'c'}},
        {"five length bytes", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"puback too short", {0x40, 0x01, 0x00}},
    };
    return cases;
}

}  // namespace vexo_test
