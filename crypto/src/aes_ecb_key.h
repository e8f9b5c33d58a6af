// An AES-128 key prepared once for many ECB calls: the key schedules of both
// directions are made when the key is set, not at every call as the raw
// functions must. A registered platform slot still serves every call (it
// takes the key bytes), so a platform's AES is never bypassed.
//
// A plain struct so that it can live inside zeroed C-style records: zeroed,
// it holds no key. Not to be copied once prepared (the schedules point into
// themselves); wipe() before the memory is released.
#pragma once

#include <mbedtls/aes.h>

#include "vexo_aes.h"

namespace vexo {

struct AesEcbKey {
    mbedtls_aes_context enc;
    mbedtls_aes_context dec;
    u8 key[16];
    bool ready;

    // 0, or -1 (nothing held) when the schedule cannot be made.
    i32 prepare(const u8 *key16);
    // Whether it holds exactly this key.
    bool holds(const u8 *key16) const;
    // As aes128_ecb_encode_raw / aes128_ecb_decode_raw under the held key;
    // -1 when no key is held.
    i32 encrypt(const u8 *input, u32 len, u8 *output);
    i32 decrypt(const u8 *input, u32 len, u8 *output);
    // Forgets the key and its schedules.
    void wipe();

private:
    i32 run(const u8 *input, u32 len, u8 *output, bool encrypting);
};

}  // namespace vexo
