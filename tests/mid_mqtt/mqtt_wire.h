// MQTT's string field as the tests write it out by hand, apart from the
// library's codec: a two-byte big-endian length, then the bytes.
#pragma once

#include <string>
#include <vector>

#include "vexo_types.h"

namespace vexo_test::mqtt_wire
{

inline std::vector<u8> text(const std::string &s)
{
    std::vector<u8> b{static_cast<u8>(s.size() >> 8), static_cast<u8>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

}  // namespace vexo_test::mqtt_wire
