// What the LAN control server remembers against replays: the digests of the
// cipher texts it sent under the command key (pushes, replies) and of the
// commands it ran. Commands travel under a clear header that no key covers,
// so only their cipher text tells one command from another.
#pragma once

#include "vexo_types.h"

namespace vexo::lan
{

// The seconds a command's "t" may lie from the gateway's clock (once the
// clock was set from the cloud).
constexpr u32 kCommandWindowS = 120;

struct CipherDigest {
    u8 b[8];
};

// The digest of cipher bytes under the current command key.
CipherDigest cipher_digest(const u8 *cipher, u32 len);
// The cipher text of a versioned LAN payload (the part the clear sequence
// and source do not touch); false when there is none.
bool sealed_part(const u8 *payload, u32 len, const u8 **part, u32 *part_len);
// Records a cipher text the gateway produced.
void remember_sent(const CipherDigest &d);
// Records a command's cipher text unless it is known already; false for a
// cipher text the gateway produced or a command it ran before.
bool admit_command(const CipherDigest &d);
// True when a command's "t" (seconds) may still be valid now.
bool command_time_valid(double t);

}  // namespace vexo::lan
