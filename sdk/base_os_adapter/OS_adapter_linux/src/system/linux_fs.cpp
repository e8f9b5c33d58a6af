// Linux port of the file-system table: thin forwards to the POSIX file and
// directory calls and to C streams. Results are the system's own; nothing
// here logs, so the file functions above decide what a failure means.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_intf_register.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace {

constexpr i32 kFailed = -1;

FILE *stream(file_handle fp) { return static_cast<FILE *>(fp); }

// A negative length would become a huge size_t: it transfers nothing.
size_t byte_count(i32 len) { return len > 0 ? static_cast<size_t>(len) : 0; }

// Entry types come from the directory stream itself; a file system that does
// not record them (DT_UNKNOWN) reads as neither a directory nor a file.
i32 entry_has_type(dir_entry entry, unsigned char type, bool *out)
{
    if (out == nullptr) {
        return kFailed;
    }
    *out = entry != nullptr && static_cast<const dirent *>(entry)->d_type == type;
    return OPRT_OK;
}

constexpr os_fs_intf_s m_vexo_os_fs_intfs = {
    vexo_os_adapt_fs_mkdir,     vexo_os_adapt_fs_remove,        vexo_os_adapt_fs_mode,
    vexo_os_adapt_fs_is_exist,  vexo_os_adapt_fs_rename,        vexo_os_adapt_dir_open,
    vexo_os_adapt_dir_close,    vexo_os_adapt_dir_read,         vexo_os_adapt_dir_name,
    vexo_os_adapt_dir_is_directory, vexo_os_adapt_dir_is_regular, vexo_os_adapt_fopen,
    vexo_os_adapt_fclose,       vexo_os_adapt_fread,            vexo_os_adapt_fwrite,
    vexo_os_adapt_fsync,        vexo_os_adapt_fgets,            vexo_os_adapt_feof,
    vexo_os_adapt_fseek,        vexo_os_adapt_ftell,
};

}  // namespace

extern "C" {

VEXO_API i32 vexo_os_adapt_reg_fs_intf(void)
{
    return vexo::hal::register_table(INTF_FILE_SYSTEM, m_vexo_os_fs_intfs);
}

VEXO_API i32 vexo_os_adapt_fs_mkdir(const char *path) { return mkdir(path, 0755); }

VEXO_API i32 vexo_os_adapt_fs_remove(const char *path) { return remove(path); }

// The mode of the path itself: a final symbolic link is not followed.
VEXO_API i32 vexo_os_adapt_fs_mode(const char *path, u32 *mode)
{
    if (mode == nullptr) {
        return kFailed;
    }
    struct stat st {};
    const int rc = lstat(path, &st);
    if (rc != 0) {
        return rc;
    }
    *mode = st.st_mode;
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_fs_is_exist(const char *path, bool *is_exist)
{
    if (is_exist == nullptr) {
        return kFailed;
    }
    *is_exist = access(path, F_OK) == 0;
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_fs_rename(const char *path_old, const char *path_new)
{
    return rename(path_old, path_new);
}

VEXO_API i32 vexo_os_adapt_dir_open(const char *path, dir_handle *dir)
{
    if (dir == nullptr) {
        return kFailed;
    }
    DIR *d = opendir(path);
    if (d == nullptr) {
        return kFailed;
    }
    *dir = d;
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_dir_close(dir_handle dir) { return closedir(static_cast<DIR *>(dir)); }

// The entry lives inside the directory stream until its next read or close.
VEXO_API i32 vexo_os_adapt_dir_read(dir_handle dir, dir_entry *entry)
{
    if (entry == nullptr) {
        return kFailed;
    }
    dirent *e = readdir(static_cast<DIR *>(dir));
    if (e == nullptr) {
        return kFailed;
    }
    *entry = e;
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_dir_name(dir_entry entry, const char **name)
{
    if (entry == nullptr || name == nullptr) {
        return kFailed;
    }
    *name = static_cast<const dirent *>(entry)->d_name;
    return OPRT_OK;
}

VEXO_API i32 vexo_os_adapt_dir_is_directory(dir_entry entry, bool *is_dir)
{
    return entry_has_type(entry, DT_DIR, is_dir);
}

VEXO_API i32 vexo_os_adapt_dir_is_regular(dir_entry entry, bool *is_regular)
{
    return entry_has_type(entry, DT_REG, is_regular);
}

VEXO_API file_handle vexo_os_adapt_fopen(const char *path, const char *mode) { return fopen(path, mode); }

VEXO_API i32 vexo_os_adapt_fclose(file_handle fp) { return fclose(stream(fp)); }

VEXO_API i32 vexo_os_adapt_fread(void *buf, i32 len, file_handle fp)
{
    return static_cast<i32>(fread(buf, 1, byte_count(len), stream(fp)));
}

VEXO_API i32 vexo_os_adapt_fwrite(const void *buf, i32 len, file_handle fp)
{
    return static_cast<i32>(fwrite(buf, 1, byte_count(len), stream(fp)));
}

VEXO_API i32 vexo_os_adapt_fsync(file_handle fp)
{
    if (fflush(stream(fp)) != 0) {
        return -errno;
    }
    const int fd = fileno(stream(fp));
    if (fd < 0) {
        return fd;
    }
    if (fsync(fd) != 0) {
        return -errno;
    }
    sync();
    return OPRT_OK;
}

VEXO_API char *vexo_os_adapt_fgets(char *buf, i32 len, file_handle fp) { return fgets(buf, len, stream(fp)); }

VEXO_API i32 vexo_os_adapt_feof(file_handle fp) { return feof(stream(fp)); }

VEXO_API i32 vexo_os_adapt_fseek(file_handle fp, i64 offs, i32 whence)
{
    return fseeko(stream(fp), static_cast<off_t>(offs), whence);
}

VEXO_API i64 vexo_os_adapt_ftell(file_handle fp) { return static_cast<i64>(ftello(stream(fp))); }

}  // extern "C"
