/* File-system functions over the platform's file-system table. They return
 * the table's error unchanged (-256 when no table is registered) and log
 * their failures; the three tests fold every failure into 0. */
#ifndef UNI_FS_H
#define UNI_FS_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Owner permission bits of a path's mode. */
#define UNI_FS_MODE_OWNER_READ 0x100
#define UNI_FS_MODE_OWNER_WRITE 0x80

/* Creates one directory unless the path exists; 0 when it exists or was made.
 * Each function returns -2 for a NULL path (the tests: 0). */
VEXO_API i32 uni_mkdir(const char *path);
/* Creates every missing directory along the path; 0, the first failing
 * uni_mkdir result, or -3 when the path cannot be copied. */
VEXO_API i32 uni_mkdir_all(const char *path);
/* Removes the path when it exists; 0 when it did not exist or was removed. */
VEXO_API i32 uni_remove(const char *path);
VEXO_API i32 uni_is_exist(const char *path);
VEXO_API i32 uni_is_readable(const char *path);
VEXO_API i32 uni_is_writable(const char *path);

VEXO_EXTERN_C_END

#endif
