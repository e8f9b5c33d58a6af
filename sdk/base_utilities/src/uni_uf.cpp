// The uf file API on Linux: each call is the C library's call of the same
// role, so the stream is the C library's stream. A NULL stream is refused
// with the call's failure value rather than handed to the C library.
#include "uni_uf.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uni_fs.h"

namespace
{

// Every call here passes its handle through this cast, which is valid because ufopen hands out the
// FILE pointer itself as the handle.
FILE *stream(uf_file_t fd)
{
    return static_cast<FILE *>(fd);
}

// Indexed by the uf origin value, so the order must stay begin, current, end.
constexpr int kOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};

}  // namespace

extern "C" {

VEXO_API i32 ufinit(void)
{
    return OPRT_OK;
}

VEXO_API uf_file_t ufopen(const char *path, const char *mode)
{
    return fopen(path, mode);
}

VEXO_API i32 ufclose(uf_file_t fd)
{
    return fd != nullptr ? fclose(stream(fd)) : EOF;
}

VEXO_API i32 ufdelete(const char *path)
{
    // The C library's remove also deletes an empty directory, not just a file.
    return remove(path) == 0 ? OPRT_OK : OPRT_COM_ERROR;
}

VEXO_API i32 ufwrite(uf_file_t fd, const void *data, i32 len)
{
    if (fd == nullptr || len <= 0) {
        return 0;
    }
    // With an item size of 1 the result counts bytes; fewer than len means the write stopped
    // early.
    return static_cast<i32>(fwrite(data, 1, static_cast<size_t>(len), stream(fd)));
}

VEXO_API i32 ufread(uf_file_t fd, void *buf, i32 len)
{
    if (fd == nullptr || len <= 0) {
        return 0;
    }
    // End of file and a read error both show as a short count or 0; ufeof tells the end of file
    // apart.
    return static_cast<i32>(fread(buf, 1, static_cast<size_t>(len), stream(fd)));
}

VEXO_API i32 ufseek(uf_file_t fd, i32 offset, u8 origin)
{
    // The origin is range-checked before it indexes kOrigins, so the order of these tests matters.
    if (fd == nullptr || origin > UF_SEEK_END || fseek(stream(fd), offset, kOrigins[origin]) != 0) {
        return OPRT_COM_ERROR;
    }
    // Success gives the new position rather than fseek's 0: seeking to offset 0 from the end of a
    // 100-byte file returns 100.
    return static_cast<i32>(ftell(stream(fd)));
}

VEXO_API i32 uftell(uf_file_t fd)
{
    return fd != nullptr ? static_cast<i32>(ftell(stream(fd))) : OPRT_COM_ERROR;
}

VEXO_API i32 ufeof(uf_file_t fd)
{
    // A NULL stream counts as ended, so a loop that reads until the end stops. On a real stream
    // this turns nonzero only after a read has hit the end.
    return fd != nullptr ? feof(stream(fd)) : 1;
}

VEXO_API i32 ufgetsize(const char *path)
{
    struct stat st {
    };
    if (path == nullptr || stat(path, &st) != 0) {
        return OPRT_COM_ERROR;
    }
    return static_cast<i32>(static_cast<u32>(st.st_size));
}

VEXO_API i32 ufprintf(uf_file_t fd, const char *fmt, ...)
{
    if (fd == nullptr) {
        return OPRT_COM_ERROR;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = vfprintf(stream(fd), fmt, ap);
    va_end(ap);
    return n;
}

VEXO_API i32 ufscanf(uf_file_t fd, const char * /*unused*/, const char *fmt, ...)
{
    if (fd == nullptr) {
        return EOF;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = vfscanf(stream(fd), fmt, ap);
    va_end(ap);
    return n;
}

VEXO_API i32 ufaccess(const char *path, i32 mode)
{
    return access(path, mode) == 0 ? OPRT_OK : OPRT_COM_ERROR;
}

VEXO_API i32 ufflush(uf_file_t fd)
{
    return fd != nullptr ? fflush(stream(fd)) : EOF;
}

VEXO_API i32 ufsync(i32 fd)
{
    // Takes a descriptor, as ufileno gives, not a stream. Bytes still in the stream's buffer are
    // not covered until ufflush has passed them on.
    return fsync(fd);
}

VEXO_API i32 ufileno(uf_file_t fd)
{
    return fd != nullptr ? fileno(stream(fd)) : OPRT_COM_ERROR;
}

VEXO_API i32 ufgetc(uf_file_t fd)
{
    return fd != nullptr ? fgetc(stream(fd)) : EOF;
}

VEXO_API char *ufgets(char *buf, i32 size, uf_file_t fd)
{
    // On success the result is buf itself; end of file before any character gives nullptr, as a
    // refused argument does.
    return fd != nullptr && size > 0 ? fgets(buf, size, stream(fd)) : nullptr;
}

VEXO_API i32 ufexist(const char *path)
{
    return uni_is_exist(path);
}

}  // extern "C"
