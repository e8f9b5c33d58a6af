#include "ct_equal.h"

// The header, unlike the library's others, declares no C linkage.
extern "C" {
#include <mbedtls/constant_time.h>
}

bool vexo::ct_equal(const void *a, const void *b, size_t n)
{
    return mbedtls_ct_memcmp(a, b, n) == 0;
}
