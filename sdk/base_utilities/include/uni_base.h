/* Small functions that many components share: strings and hex, version and
 * MAC texts, a byte sort, random numbers and hex strings, and
 * reference-counted buffers; and the start-up of the base utilities. */
#ifndef UNI_BASE_H
#define UNI_BASE_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* A Malloc copy of text; NULL for NULL or no memory. */
VEXO_API char *mm_strdup(const char *text);

VEXO_EXTERN_C_END

#endif
