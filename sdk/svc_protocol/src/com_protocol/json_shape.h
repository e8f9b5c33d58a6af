// A check that a text is one JSON object, made without building it: the
// codec decides with it whether a decrypted payload is a message at all
// before it lets the payload's sequence count, and leaves building the
// object to whoever handles the message.
#pragma once

#include <cstddef>

namespace vexo::protocol {

// Whether text[0, len) is a JSON object (RFC 8259), with white space around
// it allowed, nested at most kMaxJsonDepth deep.
constexpr unsigned kMaxJsonDepth = 64;
bool is_json_object(const char *text, size_t len);

}  // namespace vexo::protocol
