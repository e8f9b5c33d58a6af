// Random numbers and hex strings from the platform's random source. Every
// draw covers a whole byte (range 256), so no value is left out and the hex
// digits come out evenly.
#include "uni_base.h"
#include "vexo_hal.h"

namespace
{

constexpr u32 kByteRange = 256;
constexpr char kHexAlphabet[] = "0123456789abcdef";

u32 random_byte()
{
    return vexo_hal_get_random_data(kByteRange) & 0xFFu;
}

}  // namespace

extern "C" {

VEXO_API u32 uni_random(void)
{
    u32 value = 0;
    for (int i = 0; i < 4; ++i) {
        value = value << 8 | random_byte();
    }
    return value;
}

VEXO_API i32 uni_random_string(char *buffer, i32 length)
{
    if (buffer == nullptr) {
        return OPRT_INVALID_PARM;
    }
    for (i32 i = 0; i < length; ++i) {
        buffer[i] = kHexAlphabet[random_byte() % 16];
    }
    return OPRT_OK;
}

}  // extern "C"
