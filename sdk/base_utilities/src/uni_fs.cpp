// File-system functions over the platform's file-system table, with the
// failure logs the host relies on. The existence test and the creation in
// uni_mkdir are two platform calls: two threads making one directory at once
// can see the platform's failure.
#include "uni_fs.h"

#include "mem_pool.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

// The existence test shared by the functions below; logs a failing query
// (uni_mkdir's line has no space after the comma, the others have one).
enum class QueryLog { Mkdir, Other };

i32 query_exists(const char *path, bool *exists, QueryLog log)
{
    *exists = false;
    const i32 rc = vexo_hal_fs_is_exist(path, exists);
    if (rc != OPRT_OK) {
        if (log == QueryLog::Mkdir) {
            PR_ERR("fs path:%s,ret:%d", path, rc);
        } else {
            PR_ERR("fs path:%s, ret:%d", path, rc);
        }
    }
    return rc;
}

i32 mode_bit_set(const char *path, u32 bit)
{
    u32 mode = 0;
    return path != nullptr && vexo_hal_fs_mode(path, &mode) == OPRT_OK && (mode & bit) != 0 ? 1 : 0;
}

}  // namespace

extern "C" {

VEXO_API i32 uni_mkdir(const char *path)
{
    if (path == nullptr) {
        return OPRT_INVALID_PARM;
    }
    bool exists = false;
    i32 rc = query_exists(path, &exists, QueryLog::Mkdir);
    if (rc != OPRT_OK || exists) {
        return rc;
    }
    rc = vexo_hal_fs_mkdir(path);
    if (rc != OPRT_OK) {
        PR_ERR("mkdir fail:%d, path:%s", rc, path);
    }
    return rc;
}

VEXO_API i32 uni_mkdir_all(const char *path)
{
    if (path == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("mkdir_all:%s", path);
    char *copy = mm_strdup(path);
    if (copy == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    i32 rc = OPRT_OK;
    // Every '/' after the first character, and the end, closes a prefix.
    for (size_t i = 1; copy[i - 1] != '\0' && rc == OPRT_OK; ++i) {
        const char c = copy[i];
        if (c == '/' || c == '\0') {
            copy[i] = '\0';
            rc = uni_mkdir(copy);
            copy[i] = c;
        }
    }
    Free(copy);
    return rc;
}

VEXO_API i32 uni_remove(const char *path)
{
    if (path == nullptr) {
        return OPRT_INVALID_PARM;
    }
    bool exists = false;
    i32 rc = query_exists(path, &exists, QueryLog::Other);
    if (rc != OPRT_OK || !exists) {
        return rc;
    }
    rc = vexo_hal_fs_remove(path);
    if (rc != OPRT_OK) {
        PR_ERR("fs_rmv fail:%d, path:%s", rc, path);
    }
    return rc;
}

VEXO_API i32 uni_is_exist(const char *path)
{
    bool exists = false;
    return path != nullptr && query_exists(path, &exists, QueryLog::Other) == OPRT_OK && exists ? 1 : 0;
}

VEXO_API i32 uni_is_readable(const char *path)
{
    return mode_bit_set(path, UNI_FS_MODE_OWNER_READ);
}

VEXO_API i32 uni_is_writable(const char *path)
{
    return mode_bit_set(path, UNI_FS_MODE_OWNER_WRITE);
}

}  // extern "C"
