// The POSIX file table of the storage components: unbuffered descriptors,
// so a write that returns has reached the system and flush has nothing to
// do; fsync forces it to the medium. Kept apart from the platform headers
// (see db_file_io.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db_file_io.h"

namespace vexo::dbio {
namespace {

// Turns POSIX descriptor and path calls into functions that give a non-negative result on success
// and a negated errno on failure, gathered in one constant table that posix_ops hands out. Read,
// write and seek share the kernel's file offset, while pread takes its own and leaves that one
// alone. Each failure is built from errno, so failure() must run before another call can overwrite
// it; an errno of 0 still yields -1.
i32 failure() { return errno > 0 ? -errno : -1; }

i32 posix_open(const char *path, u32 flags)
{
    int oflags = O_CLOEXEC;
    oflags |= (flags & kOpenReadWrite) != 0 ? O_RDWR : O_RDONLY;
    if ((flags & kOpenCreate) != 0) {
        oflags |= O_CREAT;
    }
    if ((flags & kOpenTruncate) != 0) {
        oflags |= O_TRUNC;
    }
    int fd;
    do {
        fd = ::open(path, oflags, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : failure();
}

// Reads until len bytes, the end of the file or a failure; step reads at
// most n bytes at buf after the done already read.
template <typename Step>
i32 read_fully(void *buf, u32 len, Step step)
{
    auto *p = static_cast<unsigned char *>(buf);
    u32 done = 0;
    while (done < len) {
        // The step gets the running count because pread must advance its offset itself: offset
        // 28700 with 100 bytes done reads on at 28800.
        const ssize_t n = step(p + done, len - done, done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Bytes already read win over the error, so a short count does not prove the end of
            // the file.
            return done > 0 ? static_cast<i32>(done) : failure();
        }
        if (n == 0) {
            break;
        }
        done += static_cast<u32>(n);
    }
    return static_cast<i32>(done);
}

i32 posix_read(i32 fd, void *buf, u32 len)
{
    return read_fully(buf, len, [fd](void *at, u32 n, u32) { return ::read(fd, at, n); });
}

i32 posix_pread(i32 fd, void *buf, u32 len, u64 offset)
{
    return read_fully(buf, len, [fd, offset](void *at, u32 n, u32 done) {
        return ::pread(fd, at, n, static_cast<off_t>(offset + done));
    });
}

i32 posix_write(i32 fd, const void *buf, u32 len)
{
    const auto *p = static_cast<const unsigned char *>(buf);
    u32 done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes stops the loop too; retrying it could spin for ever.
        if (n <= 0) {
            return done > 0 ? static_cast<i32>(done) : failure();
        }
        done += static_cast<u32>(n);
    }
    return static_cast<i32>(done);
}

i64 posix_seek(i32 fd, i64 offset, i32 whence)
{
    const off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence == kSeekEnd ? SEEK_END : SEEK_SET);
    return pos >= 0 ? static_cast<i64>(pos) : failure();
}

i32 posix_flush(i32) { return 0; }

i32 posix_fsync(i32 fd) { return ::fsync(fd) == 0 ? 0 : failure(); }

i32 posix_datasync(i32 fd) { return ::fdatasync(fd) == 0 ? 0 : failure(); }

// Not retried on EINTR: Linux has released the descriptor by then, and its number may already
// belong to another thread's file.
i32 posix_close(i32 fd) { return ::close(fd) == 0 ? 0 : failure(); }

i32 posix_rename(const char *from, const char *to) { return ::rename(from, to) == 0 ? 0 : failure(); }

i32 posix_remove(const char *path) { return ::unlink(path) == 0 ? 0 : failure(); }

i32 posix_exists(const char *path)
{
    struct stat st {};
    if (::stat(path, &st) == 0) {
        return 1;
    }
    // Only a missing path answers 0; a refused lookup such as EACCES stays negative, so callers
    // must not read non-zero as present.
    return errno == ENOENT || errno == ENOTDIR ? 0 : failure();
}

i32 posix_is_dir(const char *path)
{
    struct stat st {};
    if (::stat(path, &st) == 0) {
        return S_ISDIR(st.st_mode) ? 1 : 0;
    }
    return errno == ENOENT || errno == ENOTDIR ? 0 : failure();
}

// Makes created, renamed or removed names in dir durable, which fsync on the file alone does not
// promise.
i32 posix_sync_dir(const char *dir)
{
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return failure();
    }
    // Taken before the close, which may change errno.
    const i32 rc = ::fsync(fd) == 0 ? 0 : failure();
    ::close(fd);
    return rc;
}

// Filled by position: flush, fsync, close and datasync share one signature, so a swapped pair
// would still compile.
constexpr FileOps kPosixOps = {
    posix_open,  posix_read,  posix_write,  posix_seek,   posix_flush,    posix_fsync,
    posix_close, posix_rename, posix_remove, posix_exists, posix_sync_dir, posix_datasync, posix_pread,
    posix_is_dir,
};

}  // namespace

const FileOps &posix_ops() { return kPosixOps; }

}  // namespace vexo::dbio
