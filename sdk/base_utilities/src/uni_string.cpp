// String, hex and text-format helpers shared across the library.
#include <string.h>

#include "mem_pool.h"
#include "uni_base.h"

extern "C" {

VEXO_API char *mm_strdup(const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    const size_t len = strlen(text);
    auto *copy = static_cast<char *>(Malloc(static_cast<u32>(len + 1)));
    if (copy != nullptr) {
        memcpy(copy, text, len + 1);
    }
    return copy;
}

}  // extern "C"
