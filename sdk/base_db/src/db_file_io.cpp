// Helpers over the storage file table: whole reads and writes at an offset,
// and the durable replacement of a file (temporary name, sync, rename).
#include "db_file_io.h"

#include <limits.h>
#include <string.h>

#include <atomic>

#include "mem_pool.h"

namespace vexo::dbio {
namespace {

std::atomic<const FileOps *> g_ops{nullptr};

constexpr u32 kCopyChunk = 4096;

}  // namespace

const FileOps &ops()
{
    const FileOps *table = g_ops.load(std::memory_order_acquire);
    return table != nullptr ? *table : posix_ops();
}

void set_ops(const FileOps *table) { g_ops.store(table, std::memory_order_release); }

namespace {

// Seeks to offset and moves len bytes with step (the table's read or
// write); 0 when all moved, `short_rc` when fewer did.
template <typename Buf>
i32 move_at(i32 fd, u64 offset, Buf buf, u32 len, i32 (*step)(i32, Buf, u32), i32 short_rc)
{
    const i64 pos = ops().seek(fd, static_cast<i64>(offset), kSeekSet);
    if (pos < 0) {
        return static_cast<i32>(pos);
    }
    if (len == 0) {
        return 0;
    }
    const i32 n = step(fd, buf, len);
    if (n < 0) {
        return n;
    }
    return static_cast<u32>(n) == len ? 0 : short_rc;
}

}  // namespace

i32 write_at(i32 fd, u64 offset, const void *buf, u32 len)
{
    return move_at(fd, offset, buf, len, ops().write, -1);
}

i32 read_at(i32 fd, u64 offset, void *buf, u32 len)
{
    const FileOps &io = ops();
    if (io.pread == nullptr) {
        return move_at(fd, offset, buf, len, io.read, kShortRead);
    }
    if (len == 0) {
        return 0;
    }
    const i32 n = io.pread(fd, buf, len, offset);
    if (n < 0) {
        return n;
    }
    return static_cast<u32>(n) == len ? 0 : kShortRead;
}

bool is_dir(const char *path)
{
    const FileOps &io = ops();
    return io.is_dir != nullptr && io.is_dir(path) == 1;
}

i64 file_size(i32 fd) { return ops().seek(fd, 0, kSeekEnd); }

i32 sync_file(i32 fd)
{
    const FileOps &io = ops();
    const i32 rc = io.flush(fd);
    return rc != 0 ? rc : io.fsync(fd);
}

i32 sync_data(i32 fd)
{
    const FileOps &io = ops();
    const i32 rc = io.flush(fd);
    if (rc != 0) {
        return rc;
    }
    // A table made before datasync existed syncs in full.
    return io.datasync != nullptr ? io.datasync(fd) : io.fsync(fd);
}

bool dir_of(const char *path, char *out, u32 out_size)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        if (out_size < 2) {
            return false;
        }
        memcpy(out, ".", 2);
        return true;
    }
    // "/name" lies in "/".
    const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len + 1 > out_size) {
        return false;
    }
    memcpy(out, path, len);
    out[len] = '\0';
    return true;
}

i32 write_zeros_at(i32 fd, u64 offset, u32 len)
{
    // A page at a time: files grow by a run of zeros (the journal). Never
    // written; not const, so that it takes no page of the image's text.
    static u8 zeros[4096];
    while (len > 0) {
        const u32 n = len < sizeof(zeros) ? len : static_cast<u32>(sizeof(zeros));
        const i32 rc = write_at(fd, offset, zeros, n);
        if (rc != 0) {
            return rc;
        }
        offset += n;
        len -= n;
    }
    return 0;
}

i32 replace_file_with(const char *path, const char *tmp_path, FillFn fill, void *ctx)
{
    const FileOps &io = ops();
    const i32 fd = io.open(tmp_path, kOpenReadWrite | kOpenCreate | kOpenTruncate);
    if (fd < 0) {
        return fd;
    }
    i32 rc = fill(fd, ctx);
    if (rc == 0) {
        rc = sync_file(fd);
    }
    const i32 closed = io.close(fd);
    if (rc == 0) {
        rc = closed;
    }
    if (rc == 0) {
        rc = io.rename(tmp_path, path);
    }
    if (rc != 0) {
        io.remove(tmp_path);
        return rc;
    }
    return sync_dir_of(path);
}

i32 sync_dir_of(const char *path)
{
    // Kept off the stack: the backup copy runs on a worker with a small one.
    auto *dir = static_cast<char *>(Malloc(PATH_MAX));
    if (dir == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    const i32 rc = dir_of(path, dir, PATH_MAX) ? ops().sync_dir(dir) : -1;
    Free(dir);
    return rc;
}

i32 replace_file(const char *path, const char *tmp_path, const void *buf, u32 len)
{
    struct Bytes {
        const void *buf;
        u32 len;
    } bytes{buf, len};
    return replace_file_with(
        path, tmp_path,
        [](i32 fd, void *ctx) {
            const auto *b = static_cast<const Bytes *>(ctx);
            return write_at(fd, 0, b->buf, b->len);
        },
        &bytes);
}

i32 replace_file_from(const char *path, const char *tmp_path, i32 src_fd)
{
    auto *chunk = static_cast<u8 *>(Malloc(kCopyChunk));
    if (chunk == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    struct Copy {
        u8 *chunk;
        i32 src;
    } copy{chunk, src_fd};
    const i32 rc = replace_file_with(
        path, tmp_path,
        [](i32 fd, void *ctx) {
            const auto *c = static_cast<const Copy *>(ctx);
            const FileOps &io = ops();
            if (io.seek(c->src, 0, kSeekSet) < 0 || io.seek(fd, 0, kSeekSet) < 0) {
                return -1;
            }
            for (;;) {
                const i32 n = io.read(c->src, c->chunk, kCopyChunk);
                if (n <= 0) {
                    return n;
                }
                const i32 w = io.write(fd, c->chunk, static_cast<u32>(n));
                if (w != n) {
                    return w < 0 ? w : -1;
                }
            }
        },
        &copy);
    Free(chunk);
    return rc;
}

}  // namespace vexo::dbio
