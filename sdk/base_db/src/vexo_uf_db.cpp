// The one-file-per-key store. A write goes to "<path>.tmp", is synced and
// renamed over the file, so a power cut or a full disk never leaves a half
// value behind; a short write is a failure. Values are the host's: only
// their lengths are logged.
#include "vexo_uf_db.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "db_file_io.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_uf.h"

namespace {

constexpr u32 kReadMax = 4096;
constexpr i32 kNoFile = -18;
constexpr char kUserParamFile[] = "user_param_key";

// "<path>.tmp" in a new buffer, or nullptr.
char *tmp_path_of(const char *path)
{
    const size_t len = strlen(path) + sizeof(".tmp");
    if (len > PATH_MAX) {
        return nullptr;
    }
    auto *tmp = static_cast<char *>(Malloc(static_cast<u32>(len)));
    if (tmp != nullptr) {
        snprintf(tmp, len, "%s.tmp", path);
    }
    return tmp;
}

// Reads at most kReadMax bytes of the file into a new buffer (released by
// the caller also when nothing was read): the count (0 when the file cannot
// be opened or read), or -3 when no buffer could be had.
i32 read_file(const char *path, u8 **buf)
{
    const vexo::dbio::FileOps &io = vexo::dbio::ops();
    const i32 fd = io.open(path, vexo::dbio::kOpenRead);
    if (fd < 0) {
        PR_ERR("cannot open file");
        return 0;
    }
    *buf = static_cast<u8 *>(Malloc(kReadMax));
    if (*buf == nullptr) {
        PR_ERR("malloc fail");
        io.close(fd);
        return OPRT_MALLOC_FAILED;
    }
    const i32 n = io.read(fd, *buf, kReadMax);
    io.close(fd);
    return n > 0 ? n : 0;
}

}  // namespace

extern "C" {

VEXO_API i32 uf_db_init(void) { return ufinit(); }

VEXO_API i32 uf_kv_write(const char *path, const u8 *data, i32 len)
{
    if (path == nullptr || data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("open:%s", path);
    char *tmp = tmp_path_of(path);
    if (tmp == nullptr) {
        PR_ERR("write to file error");
        return OPRT_COM_ERROR;
    }
    const u32 count = len > 0 ? static_cast<u32>(len) : 0;
    const i32 rc = vexo::dbio::replace_file(path, tmp, data, count);
    Free(tmp);
    if (rc != 0 || count == 0) {
        PR_ERR("uf_kv_write fail %d", rc);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("uf_kv_write ok %u", count);
    return OPRT_OK;
}

VEXO_API i32 uf_kv_read(const char *path, u8 **data, i32 *len)
{
    if (path == nullptr || data == nullptr || len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    u8 *buf = nullptr;
    const i32 n = read_file(path, &buf);
    if (n == OPRT_MALLOC_FAILED) {
        return OPRT_MALLOC_FAILED;
    }
    if (n == 0) {
        if (buf != nullptr) {
            Free(buf);
            PR_ERR("uf read error %d", n);
        }
        PR_NOTICE("uf_kv_read err!");
        return kNoFile;
    }
    auto *out = static_cast<u8 *>(Malloc(static_cast<u32>(n) + 1));
    if (out == nullptr) {
        Free(buf);
        return OPRT_MALLOC_FAILED;
    }
    // Read as text: the bytes up to the first NUL, then zeros.
    const size_t text = strnlen(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
    memcpy(out, buf, text);
    memset(out + text, 0, static_cast<size_t>(n) + 1 - text);
    Free(buf);
    PR_DEBUG("uf_kv_read ok: %d bytes", n);
    *data = out;
    *len = n + 1;
    return OPRT_OK;
}

VEXO_API i32 uf_db_user_param_write(const u8 *data, i32 len)
{
    if (data == nullptr || len == 0) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = uf_kv_write(kUserParamFile, data, len);
    if (rc != OPRT_OK) {
        PR_ERR("uf_kv_write err %d", rc);
    }
    return rc;
}

VEXO_API i32 uf_db_user_param_read(u8 **data, i32 *len)
{
    if (data == nullptr || len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = uf_kv_read(kUserParamFile, data, len);
    if (rc != OPRT_OK) {
        PR_ERR("uf_kv_read err %d", rc);
    }
    return rc;
}

}  // extern "C"
