// Pieces shared by the AES sources: PKCS#7 padding over unsigned lengths (the
// hardware path takes u32 lengths).
#pragma once

#include "vexo_aes.h"

namespace vexo {

// Appends the padding to buf[0, len) and returns the padded length; the
// caller has made sure that len + 16 neither overflows nor exceeds buf.
inline u32 aes_pkcs7_pad(u8 *buf, u32 len)
{
    const u32 pad = AES_BLOCK_LEN - len % AES_BLOCK_LEN;
    for (u32 i = 0; i < pad; ++i) {
        buf[len + i] = static_cast<u8>(pad);
    }
    return len + pad;
}

}  // namespace vexo
