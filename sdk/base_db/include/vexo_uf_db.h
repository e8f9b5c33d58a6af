/* The one-file-per-key store: each value is the whole content of one file
 * whose path is the key, used as given (relative paths lie in the working
 * directory). Nothing is encrypted or checked; a write replaces the file
 * whole, so a reader sees the old or the new content, never a mixture. */
#ifndef VEXO_UF_DB_H
#define VEXO_UF_DB_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

VEXO_API i32 uf_db_init(void);
/* 0; -2 NULL path or data; -1 the file could not be written whole (the old
 * content stays), or a length of 0 or less (the file is left empty). */
VEXO_API i32 uf_kv_write(const char *path, const u8 *data, i32 len);
/* Reads at most 4096 bytes into a new buffer (Malloc; release with Free)
 * that holds the bytes up to the first NUL, zeros after them and a final
 * NUL; *len is the count read plus one. 0; -2 NULL argument; -3 no memory;
 * -18 no such file, or an empty one. */
VEXO_API i32 uf_kv_read(const char *path, u8 **data, i32 *len);
/* The host's blob in "user_param_key": -2 for no data, length 0 or a
 * missing out pointer; else the result above. */
VEXO_API i32 uf_db_user_param_write(const u8 *data, i32 len);
VEXO_API i32 uf_db_user_param_read(u8 **data, i32 *len);

VEXO_EXTERN_C_END

#endif
