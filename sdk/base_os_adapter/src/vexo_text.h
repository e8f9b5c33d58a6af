// Copying text into the fixed character arrays of the library's records.
#ifndef VEXO_TEXT_H
#define VEXO_TEXT_H

#include <stddef.h>
#include <string.h>

namespace vexo
{

// Copies at most N-1 characters of src (NULL gives "") and terminates.
template <size_t N>
void copy_text(char (&dst)[N], const char *src)
{
    const size_t n = src == nullptr ? 0 : strnlen(src, N - 1);
    if (n > 0) {
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
}

// Fills a binary key of N bytes from the first N characters of a text key,
// zero-filled where the text is shorter; no terminator is kept.
template <size_t N>
void copy_key_text(unsigned char (&dst)[N], const char *src)
{
    memset(dst, 0, N);
    const size_t n = src == nullptr ? 0 : strnlen(src, N);
    if (n > 0) {
        memcpy(dst, src, n);
    }
}

}  // namespace vexo

#endif
