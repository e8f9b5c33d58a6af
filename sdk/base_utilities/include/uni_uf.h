/* The uf file API: the stream-file interface of the library's file-based
 * services and of the host. Each call forwards to the C library's call of
 * the same role and reports what it reports; the stream handle is opaque. */
#ifndef UNI_UF_H
#define UNI_UF_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

typedef void *uf_file_t; /* NULL: no stream */

/* Origins of ufseek. */
#define UF_SEEK_SET 0
#define UF_SEEK_CUR 1
#define UF_SEEK_END 2

#if defined(__GNUC__)
#define VEXO_SCANF(fmt_idx, arg_idx) __attribute__((format(scanf, fmt_idx, arg_idx)))
#else
#define VEXO_SCANF(fmt_idx, arg_idx)
#endif

VEXO_API i32 ufinit(void);
VEXO_API uf_file_t ufopen(const char *path, const char *mode);
VEXO_API i32 ufclose(uf_file_t fd);
/* 0, or -1. */
VEXO_API i32 ufdelete(const char *path);
/* Bytes written or read; a negative length moves nothing. */
VEXO_API i32 ufwrite(uf_file_t fd, const void *data, i32 len);
VEXO_API i32 ufread(uf_file_t fd, void *buf, i32 len);
/* The new position, or -1 when the seek fails. */
VEXO_API i32 ufseek(uf_file_t fd, i32 offset, u8 origin);
VEXO_API i32 uftell(uf_file_t fd);
VEXO_API i32 ufeof(uf_file_t fd);
/* The size in bytes (low 32 bits), or -1 when the path cannot be examined. */
VEXO_API i32 ufgetsize(const char *path);
VEXO_API i32 ufprintf(uf_file_t fd, const char *fmt, ...) VEXO_PRINTF(2, 3);
/* The second argument is not used; fmt is the format. */
VEXO_API i32 ufscanf(uf_file_t fd, const char *unused, const char *fmt, ...) VEXO_SCANF(3, 4);
VEXO_API i32 ufaccess(const char *path, i32 mode);
VEXO_API i32 ufflush(uf_file_t fd);
VEXO_API i32 ufsync(i32 fd);
VEXO_API i32 ufileno(uf_file_t fd);
VEXO_API i32 ufgetc(uf_file_t fd);
VEXO_API char *ufgets(char *buf, i32 size, uf_file_t fd);
/* 1 when the path exists, else 0. */
VEXO_API i32 ufexist(const char *path);

VEXO_EXTERN_C_END

#endif
