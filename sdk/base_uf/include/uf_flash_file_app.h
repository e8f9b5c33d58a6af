/* The host's file API over the flash file system: one file system mounted
 * over the areas the platform describes (storage-table slot get_uf_desc),
 * fopen-style mode texts, and 0 / -1 results (NULL from open) with the core's
 * code in the log. No lock: call from one thread at a time. */
#ifndef UF_FLASH_FILE_APP_H
#define UF_FLASH_FILE_APP_H

#include "uf_flash_file.h"

VEXO_EXTERN_C_BEGIN

/* 0 also when already mounted; -1 without a usable description or when the
 * mount fails. Only the first three areas of a description are used. */
VEXO_API i32 uf_file_app_init(void);
/* Every handle must be closed first. */
VEXO_API void uf_file_app_uninit(void);

/* mode: "w", "r", "a" or "x", then optionally "+", then optionally "b" or
 * "t" (which change nothing). */
VEXO_API uf_file_s *uf_file_open(const char *name, const char *mode);
/* 0, or -2 for NULL. */
VEXO_API i32 uf_file_close(uf_file_s *file);
VEXO_API i32 uf_file_read(uf_file_s *file, u8 *buf, u32 len, u32 *read_len);
VEXO_API i32 uf_file_write(uf_file_s *file, const u8 *data, u32 len, u32 *written);
/* origin 0 start, 1 current, 2 end; the new position is held within
 * 0..size. Returns it, or -2 for a NULL file or an origin above 2. */
VEXO_API i32 uf_file_lseek(uf_file_s *file, i32 offset, u8 origin);
/* 1 at the end of the file, else 0; -2 for NULL. */
VEXO_API i32 uf_file_eof(uf_file_s *file);
/* The position, or -2 for NULL. */
VEXO_API i32 uf_file_tell(uf_file_s *file);
VEXO_API i32 uf_file_delete(const char *name);
VEXO_API i32 uf_file_get_file_size(const char *name, u32 *size);

VEXO_EXTERN_C_END

#endif
