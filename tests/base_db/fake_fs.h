// An in-memory file system behind the storage components' file table, for
// fault injection. It keeps, per file, the bytes written and the bytes last
// forced to the medium, and per name the entries last made durable by a
// directory sync, so that a simulated power cut can drop exactly what a
// real one may drop.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db_file_io.h"

namespace kvs_test {

class FakeFs {
public:
    // What survives a power cut of what was written but not synced: all of
    // it, none of it, per file all or none, or per 4 KiB page of a file
    // (and its old or new size), as a disk writing pages back in any order.
    enum class Loss { KeepAll, DropUnsynced, Random, RandomPages };

    static FakeFs &get();
    // Empties the file system and puts it behind the file table.
    void install();
    // Puts the POSIX table back.
    void uninstall();

    // Counting from this call, mutating call number n (1 = the next; writes,
    // renames, removals, creating opens) is cut by a power loss: a write
    // stores only its first half. From then on every call fails.
    void cut_at(u64 n);
    // Mutating call number n fails; with short_write a write stores half of
    // its bytes and reports that count instead. The calls after it work.
    void fail_at(u64 n, bool short_write);
    // Every write from mutating call number n on fails (a full disk).
    void full_from(u64 n);
    void disarm();
    u64 mutating_calls() const;
    // Handles open now.
    size_t open_handles() const;
    // File syncs (fsync and datasync) so far.
    u64 file_syncs() const;
    bool dead() const;
    // The machine comes back: open handles are gone, and unsynced bytes and
    // entries survive as loss says.
    void reboot(Loss loss, unsigned seed = 0);

    // A copy of the whole state, and its return (handles are not kept).
    struct Snapshot;
    std::shared_ptr<Snapshot> snapshot() const;
    void restore(const std::shared_ptr<Snapshot> &snap);

    // Test access by path (durable at once).
    bool exists(const std::string &path) const;
    std::vector<u8> content(const std::string &path) const;
    void put(const std::string &path, const std::vector<u8> &bytes);
    void flip(const std::string &path, u64 offset, u8 mask = 0xFF);
    // Overwrites bytes in place (open handles see them).
    void patch(const std::string &path, u64 offset, const std::vector<u8> &bytes);
    void erase(const std::string &path);
    // Opens of this path fail (as a file without permission).
    void deny(const std::string &path);
    // Reads of the file now at this path fail (an I/O error); "" ends it.
    void fail_reads(const std::string &path);

    // The table.
    static i32 op_open(const char *path, u32 flags);
    static i32 op_read(i32 fd, void *buf, u32 len);
    static i32 op_pread(i32 fd, void *buf, u32 len, u64 offset);
    static i32 op_write(i32 fd, const void *buf, u32 len);
    static i64 op_seek(i32 fd, i64 offset, i32 whence);
    static i32 op_flush(i32 fd);
    static i32 op_fsync(i32 fd);
    static i32 op_close(i32 fd);
    static i32 op_rename(const char *from, const char *to);
    static i32 op_remove(const char *path);
    static i32 op_exists(const char *path);
    static i32 op_sync_dir(const char *dir);
    static i32 op_datasync(i32 fd);

private:
    struct Inode {
        std::vector<u8> data;
        std::vector<u8> synced;
    };
    struct Handle {
        std::shared_ptr<Inode> inode;
        u64 pos = 0;
        bool writable = false;
    };
    enum class Fault { None, Cut, Fail, Short, Full };

    // The fault for the next mutating call (and counts it).
    Fault next_mutation();

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Inode>> names_;
    std::map<std::string, std::shared_ptr<Inode>> durable_names_;
    std::map<i32, Handle> handles_;
    std::vector<std::string> denied_;
    std::shared_ptr<Inode> unreadable_;
    i32 next_fd_ = 3;
    u64 calls_ = 0;
    u64 syncs_ = 0;
    u64 cut_at_ = 0;
    u64 fail_at_ = 0;
    bool fail_short_ = false;
    u64 full_from_ = 0;
    bool dead_ = false;
};

}  // namespace kvs_test
