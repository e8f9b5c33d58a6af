// Filling the credentials a pairing method hands to its finish callback.
#pragma once

#include <string.h>

#include "netcfg_module.h"

namespace vexo::netcfg
{

// Copies text into a credential field of size bytes and its length; false
// for no text or one that does not fit (a cut passphrase never works, a cut
// name is another network).
inline bool put_cred_text(char *field, size_t size, u8 *len, const char *text)
{
    if (text == nullptr) {
        return false;
    }
    const size_t n = strnlen(text, size);
    if (n >= size) {
        return false;
    }
    memcpy(field, text, n);
    field[n] = '\0';
    *len = static_cast<u8>(n);
    return true;
}

}  // namespace vexo::netcfg
