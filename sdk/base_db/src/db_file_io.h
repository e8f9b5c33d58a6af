// The storage components' one door to files. Every open, read, write, seek,
// flush, sync, rename and removal of the file stores goes through the table
// below, so a test can put a table of its own in its place and inject short
// writes, failures or a power cut after any number of bytes.
//
// This header must stay free of the platform headers: the POSIX table is
// built beside <fcntl.h>, whose struct file_handle clashes with the
// platform's handle type in C++.
#pragma once

#include "vexo_types.h"

namespace vexo::dbio {

// Open flags. Files are created with owner-only permissions (0600).
constexpr u32 kOpenRead = 0x0;
constexpr u32 kOpenReadWrite = 0x1;
constexpr u32 kOpenCreate = 0x2;    // create when missing (needs kOpenReadWrite)
constexpr u32 kOpenTruncate = 0x4;  // empty an existing file (needs kOpenReadWrite)

constexpr i32 kSeekSet = 0;
constexpr i32 kSeekEnd = 2;

struct FileOps {
    // A handle of 0 or above, or a negative failure.
    i32 (*open)(const char *path, u32 flags);
    // Bytes moved (reads give 0 at the end of the file, writes may fall
    // short), or a negative failure.
    i32 (*read)(i32 fd, void *buf, u32 len);
    i32 (*write)(i32 fd, const void *buf, u32 len);
    // The new position, or a negative failure.
    i64 (*seek)(i32 fd, i64 offset, i32 whence);
    // Hands buffered bytes to the system; forces them to the medium.
    i32 (*flush)(i32 fd);
    i32 (*fsync)(i32 fd);
    i32 (*close)(i32 fd);
    // Atomic replacement of `to` (as rename(2)); negative on failure.
    i32 (*rename)(const char *from, const char *to);
    // 0, or negative (also when the file does not exist).
    i32 (*remove)(const char *path);
    // 1 the path exists, 0 it does not, negative when that cannot be told.
    i32 (*exists)(const char *path);
    // Forces a directory's entries (creations, renames) to the medium.
    i32 (*sync_dir)(const char *dir);
    // As fsync, but for the file's bytes and what reading them needs (its
    // size), not its times: cheaper where a file is rewritten in place.
    i32 (*datasync)(i32 fd);
    // Reads as read does, at offset, leaving the file position alone: one
    // system call where seek + read take two. A table without it (nullptr)
    // is served by seek + read.
    i32 (*pread)(i32 fd, void *buf, u32 len, u64 offset);
    // 1 the path names a directory, 0 it does not (or does not exist),
    // negative when that cannot be told. nullptr: no path is a directory.
    i32 (*is_dir)(const char *path);
};

// The table in use: the POSIX one unless a test replaced it.
const FileOps &ops();
// nullptr puts the POSIX table back. Not for use while a store works.
void set_ops(const FileOps *table);
const FileOps &posix_ops();

// ---- helpers over the table ------------------------------------------------

// 0 when all len bytes were written at offset; a short write is a failure.
i32 write_at(i32 fd, u64 offset, const void *buf, u32 len);
// 0 when len zero bytes were written at offset.
i32 write_zeros_at(i32 fd, u64 offset, u32 len);
// 0 when all len bytes were read at offset; kShortRead for a short read
// (the file ends earlier), another negative value for a failure. kShortRead
// lies outside the -errno range the file table fails with, so that an I/O
// error (-5) is never taken for the end of a file.
constexpr i32 kShortRead = -10005;
i32 read_at(i32 fd, u64 offset, void *buf, u32 len);
// Whether path names an existing directory (through the table's is_dir).
bool is_dir(const char *path);
// Size of an open file, or negative.
i64 file_size(i32 fd);
// flush + fsync: 0 when the file's bytes are on the medium.
i32 sync_file(i32 fd);
// flush + datasync: 0 when the file's bytes and size are on the medium.
i32 sync_data(i32 fd);

// The directory that holds path ("." when path names none), written into
// out; false when it does not fit.
bool dir_of(const char *path, char *out, u32 out_size);
// Syncs the directory that holds path (its creations and renames); 0 or
// negative.
i32 sync_dir_of(const char *path);

// Fills an open, empty file; 0 or negative.
using FillFn = i32 (*)(i32 fd, void *ctx);
// Replaces the file at path with what fill writes, so that after a power
// cut at any moment it holds either its old or its new content: written to
// tmp_path, synced, renamed over path, directory synced. 0 or negative.
i32 replace_file_with(const char *path, const char *tmp_path, FillFn fill, void *ctx);
// Replaces the file at path with len bytes, the same way.
i32 replace_file(const char *path, const char *tmp_path, const void *buf, u32 len);
// The same with the content of the open file src (read from its start).
i32 replace_file_from(const char *path, const char *tmp_path, i32 src_fd);

}  // namespace vexo::dbio
