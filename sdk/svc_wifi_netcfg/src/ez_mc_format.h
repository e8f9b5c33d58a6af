// The multicast credential format, shared by the decoder and the sender:
// packets of three bytes b1 b2 b3, each sent to the group 226.b1.b2.b3.
#pragma once

#include <string.h>

#include "settings.h"
#include "vexo_types.h"

namespace vexo
{
namespace netcfg
{
namespace mc
{

// Head packet s is (kHeadBase | s, head[2s + 1], head[2s]).
constexpr u8 kHeadBase = 0x78;
constexpr char kHead[] = "VXST01";
// Section types: b1 = type << 5 | part index.
constexpr u8 kSectionPassword = 0;
constexpr u8 kSectionToken = 1;
constexpr u8 kSectionSsid = 2;
constexpr u32 kMaxSsid = 32;
constexpr u32 kMaxToken = 16;
// The password buffer; the format itself carries at most 48 cipher bytes.
constexpr u32 kMaxCipher = 64;
// Five bits of part index, three of them for the length and the CRC.
constexpr u32 kMaxSectionBytes = 58;

// The AES-128 key of the password section: the setting's first 16 bytes.
inline void multicast_key(u8 (&key)[16])
{
    memset(key, 0, sizeof(key));
    const char *text = vexo::settings::str(vexo::settings::Key::NetcfgMcKey);
    memcpy(key, text, strnlen(text, sizeof(key)));
}

}  // namespace mc
}  // namespace netcfg
}  // namespace vexo
