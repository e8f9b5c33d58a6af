// The in-memory file system of the storage tests (see fake_fs.h).
#include "fake_fs.h"

#include <algorithm>
#include <random>

namespace kvs_test {
namespace {

// Failures are negative results, which keeps them apart from byte counts and descriptors.
constexpr i32 kEio = -5;
constexpr i32 kNoent = -2;
constexpr i32 kNospc = -28;

// The entries go by position. Several share a signature (flush, fsync, close and datasync), so
// swapping two of them would still compile.
constexpr vexo::dbio::FileOps kTable = {
    FakeFs::op_open,  FakeFs::op_read,   FakeFs::op_write,  FakeFs::op_seek,
    FakeFs::op_flush, FakeFs::op_fsync,  FakeFs::op_close,  FakeFs::op_rename,
    FakeFs::op_remove, FakeFs::op_exists, FakeFs::op_sync_dir, FakeFs::op_datasync,
    FakeFs::op_pread, nullptr,
};

// Each page of the file as written or as last synced, and one of the two
// sizes.
std::vector<u8> mix_pages(const std::vector<u8> &synced, const std::vector<u8> &data, std::mt19937 &rng)
{
    constexpr size_t kPage = 4096;
    // The size is drawn on its own, apart from the pages, so old bytes can meet the new size and
    // the other way round.
    std::vector<u8> out((rng() & 1) != 0 ? data.size() : synced.size(), 0);
    for (size_t at = 0; at < out.size(); at += kPage) {
        const bool take_new = (rng() & 1) != 0;
        const std::vector<u8> &first = take_new ? data : synced;
        const std::vector<u8> &second = take_new ? synced : data;
        for (size_t i = at; i < out.size() && i < at + kPage; ++i) {
            // Where the drawn version is too short, the other one fills in. With 5000 synced and
            // 9000 written bytes and the new size, the page at 8192 has no old bytes and takes the
            // new ones whichever way the draw goes.
            out[i] = i < first.size() ? first[i] : i < second.size() ? second[i] : 0;
        }
    }
    return out;
}

}  // namespace

// Holds only the current bytes by path; what was synced at that moment is not kept apart.
struct FakeFs::Snapshot {
    std::map<std::string, std::vector<u8>> files;
};

FakeFs &FakeFs::get()
{
    // The table's functions are static and get no context, so they all reach their state through
    // this one instance.
    static FakeFs fs;
    return fs;
}

void FakeFs::install()
{
    {
        // next_fd_ is left alone, so a descriptor from before an install never names a new file.
        // fail_short_ needs no reset, as it is read only once fail_at() has set it.
        std::lock_guard<std::mutex> lock(mu_);
        names_.clear();
        durable_names_.clear();
        handles_.clear();
        denied_.clear();
        unreadable_.reset();
        calls_ = syncs_ = cut_at_ = fail_at_ = full_from_ = 0;
        dead_ = false;
    }
    vexo::dbio::set_ops(&kTable);
}

void FakeFs::uninstall() { vexo::dbio::set_ops(nullptr); }

void FakeFs::cut_at(u64 n)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Stored as an absolute call number: after 10 calls, n = 3 gives 13, so calls 11 and 12 still
    // work. Zero means not armed.
    cut_at_ = calls_ + n;
}

void FakeFs::fail_at(u64 n, bool short_write)
{
    std::lock_guard<std::mutex> lock(mu_);
    fail_at_ = calls_ + n;
    fail_short_ = short_write;
}

void FakeFs::full_from(u64 n)
{
    std::lock_guard<std::mutex> lock(mu_);
    full_from_ = calls_ + n;
}

void FakeFs::disarm()
{
    std::lock_guard<std::mutex> lock(mu_);
    // A cut that has already struck stays: dead_ is ended only by reboot(), restore() or
    // install().
    cut_at_ = fail_at_ = full_from_ = 0;
}

u64 FakeFs::mutating_calls() const
{
    std::lock_guard<std::mutex> lock(mu_);
    // Counts attempts, including those that were made to fail and those after the cut.
    return calls_;
}

size_t FakeFs::open_handles() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return handles_.size();
}

u64 FakeFs::file_syncs() const
{
    std::lock_guard<std::mutex> lock(mu_);
    // Unlike calls_, this count is not reset by restore(), so tests compare differences. Directory
    // syncs are not in it.
    return syncs_;
}

bool FakeFs::dead() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return dead_;
}

void FakeFs::reboot(Loss loss, unsigned seed)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The same seed over the same files gives the same losses, since the map is walked in path
    // order.
    std::mt19937 rng(seed);
    handles_.clear();
    dead_ = false;
    cut_at_ = fail_at_ = full_from_ = 0;
    // One draw decides for all names together: KeepAll keeps them, DropUnsynced does not, and both
    // random modes toss for it.
    const bool keep_names = loss == Loss::KeepAll || (loss != Loss::DropUnsynced && (rng() & 1) != 0);
    if (!keep_names) {
        // Unsynced creations vanish, and removed or renamed files are back under their old names.
        // The inodes are shared, so the bytes are still decided below.
        names_ = durable_names_;
    }
    for (auto &entry : names_) {
        Inode &node = *entry.second;
        if (loss == Loss::RandomPages) {
            node.data = mix_pages(node.synced, node.data, rng);
        } else if (loss != Loss::KeepAll && !(loss == Loss::Random && (rng() & 1) != 0)) {
            // Reached for every file under DropUnsynced, and under Random for each file whose own
            // draw came out even.
            node.data = node.synced;
        }
        // What survived is on the medium now, so a second reboot cannot lose it.
        node.synced = node.data;
    }
    durable_names_ = names_;
}

std::shared_ptr<FakeFs::Snapshot> FakeFs::snapshot() const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto snap = std::make_shared<Snapshot>();
    for (const auto &entry : names_) {
        snap->files[entry.first] = entry.second->data;
    }
    return snap;
}

void FakeFs::restore(const std::shared_ptr<Snapshot> &snap)
{
    std::lock_guard<std::mutex> lock(mu_);
    names_.clear();
    handles_.clear();
    for (const auto &file : snap->files) {
        // Fresh inodes, all synced. A file marked by fail_reads() before is therefore readable
        // again, while denied paths stay denied.
        auto node = std::make_shared<Inode>();
        node->data = file.second;
        node->synced = file.second;
        names_[file.first] = node;
    }
    durable_names_ = names_;
    dead_ = false;
    calls_ = cut_at_ = fail_at_ = full_from_ = 0;
}

bool FakeFs::exists(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return names_.count(path) != 0;
}

std::vector<u8> FakeFs::content(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = names_.find(path);
    // A missing file and an empty one both give an empty vector; exists() tells them apart.
    return it == names_.end() ? std::vector<u8>{} : it->second->data;
}

void FakeFs::put(const std::string &path, const std::vector<u8> &bytes)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto node = std::make_shared<Inode>();
    node->data = bytes;
    node->synced = bytes;
    // The path gets a new inode, so handles already open keep the old bytes; patch() is the call
    // that changes them under an open handle.
    names_[path] = node;
    durable_names_[path] = node;
}

void FakeFs::flip(const std::string &path, u64 offset, u8 mask)
{
    std::lock_guard<std::mutex> lock(mu_);
    Inode &node = *names_.at(path);
    // Both at() calls throw for a missing path or an offset past the end. The sync below covers
    // the whole file, earlier unsynced writes included.
    node.data.at(offset) ^= mask;
    node.synced = node.data;
}

void FakeFs::patch(const std::string &path, u64 offset, const std::vector<u8> &bytes)
{
    std::lock_guard<std::mutex> lock(mu_);
    Inode &node = *names_.at(path);
    // The range must lie within the file, as nothing here grows it.
    std::copy(bytes.begin(), bytes.end(), node.data.begin() + static_cast<std::ptrdiff_t>(offset));
    node.synced = node.data;
}

void FakeFs::erase(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Only the names go; open handles still own the inode.
    names_.erase(path);
    durable_names_.erase(path);
}

void FakeFs::fail_reads(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = names_.find(path);
    // The inode is remembered, not the path: the failure follows the file through a rename, and a
    // new file put at the path reads normally. Null matches no handle.
    unreadable_ = path.empty() || it == names_.end() ? nullptr : it->second;
}

void FakeFs::deny(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mu_);
    denied_.push_back(path);
}

FakeFs::Fault FakeFs::next_mutation()
{
    // The caller holds mu_, which is not recursive. Counting comes first so that the numbers set
    // by the arming calls match; then a cut wins over a single failure, and that over a full disk.
    ++calls_;
    if (dead_) {
        return Fault::Cut;
    }
    if (cut_at_ != 0 && calls_ >= cut_at_) {
        dead_ = true;
        return Fault::Cut;
    }
    // Equality makes this strike once, whereas the cut and the full disk use >= and last.
    if (fail_at_ != 0 && calls_ == fail_at_) {
        return fail_short_ ? Fault::Short : Fault::Fail;
    }
    if (full_from_ != 0 && calls_ >= full_from_) {
        return Fault::Full;
    }
    return Fault::None;
}

i32 FakeFs::op_open(const char *path, u32 flags)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    if (fs.dead_) {
        return kEio;
    }
    if (std::find(fs.denied_.begin(), fs.denied_.end(), path) != fs.denied_.end()) {
        return -13;
    }
    auto it = fs.names_.find(path);
    // Only an open that creates or empties a file is a mutating call; any other open neither
    // counts nor meets an armed fault.
    const bool creates = (flags & vexo::dbio::kOpenCreate) != 0 && it == fs.names_.end();
    const bool truncates = (flags & vexo::dbio::kOpenTruncate) != 0 && it != fs.names_.end();
    if (creates || truncates) {
        const Fault f = fs.next_mutation();
        // Full is let through: a full disk refuses writes, not new or emptied files.
        if (f == Fault::Cut || f == Fault::Fail || f == Fault::Short) {
            return kEio;
        }
    }
    if (it == fs.names_.end()) {
        if ((flags & vexo::dbio::kOpenCreate) == 0) {
            return kNoent;
        }
        // The entry is in names_ alone until a directory sync, so a power cut may drop it.
        it = fs.names_.emplace(path, std::make_shared<Inode>()).first;
    } else if (truncates) {
        // synced keeps the old bytes, which can return after a power cut.
        it->second->data.clear();
    }
    const i32 fd = fs.next_fd_++;
    fs.handles_[fd] = Handle{it->second, 0, (flags & vexo::dbio::kOpenReadWrite) != 0};
    return fd;
}

i32 FakeFs::op_read(i32 fd, void *buf, u32 len)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    const auto it = fs.handles_.find(fd);
    if (fs.dead_ || it == fs.handles_.end()) {
        return kEio;
    }
    Handle &h = it->second;
    if (h.inode == fs.unreadable_) {
        return kEio;
    }
    const auto &data = h.inode->data;
    if (h.pos >= data.size()) {
        return 0;
    }
    // Near the end the count is short: with 10 bytes, position 8 and len 4, two are read. At the
    // end it is 0.
    const u64 n = std::min<u64>(len, data.size() - h.pos);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(h.pos), n, static_cast<u8 *>(buf));
    h.pos += n;
    return static_cast<i32>(n);
}

// Reads at the given offset and leaves the handle's position untouched.
i32 FakeFs::op_pread(i32 fd, void *buf, u32 len, u64 offset)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    const auto it = fs.handles_.find(fd);
    if (fs.dead_ || it == fs.handles_.end()) {
        return kEio;
    }
    if (it->second.inode == fs.unreadable_) {
        return kEio;
    }
    const auto &data = it->second.inode->data;
    if (offset >= data.size()) {
        return 0;
    }
    const u64 n = std::min<u64>(len, data.size() - offset);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, static_cast<u8 *>(buf));
    return static_cast<i32>(n);
}

i32 FakeFs::op_write(i32 fd, const void *buf, u32 len)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    const auto it = fs.handles_.find(fd);
    // A bad or read-only handle fails before the call is counted.
    if (it == fs.handles_.end() || !it->second.writable) {
        return kEio;
    }
    // Must be read before next_mutation(), which sets dead_ on the cut itself. Only the call that
    // is cut still stores half; later ones store nothing.
    const bool was_dead = fs.dead_;
    const Fault f = fs.next_mutation();
    u32 n = len;
    if (f == Fault::Cut) {
        if (was_dead) {
            return kEio;
        }
        n = len / 2;
    } else if (f == Fault::Fail || f == Fault::Full) {
        return f == Fault::Full ? kNospc : kEio;
    } else if (f == Fault::Short) {
        n = len / 2;
    }
    Handle &h = it->second;
    auto &data = h.inode->data;
    // Writing after a seek past the end fills the gap with zeros.
    if (data.size() < h.pos + n) {
        data.resize(h.pos + n);
    }
    std::copy_n(static_cast<const u8 *>(buf), n, data.begin() + static_cast<std::ptrdiff_t>(h.pos));
    h.pos += n;
    // The cut write reports an error although half its bytes are stored; a short one reports the
    // half, 4 of 9.
    return f == Fault::Cut ? kEio : static_cast<i32>(n);
}

i64 FakeFs::op_seek(i32 fd, i64 offset, i32 whence)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    const auto it = fs.handles_.find(fd);
    if (fs.dead_ || it == fs.handles_.end()) {
        return kEio;
    }
    const i64 base = whence == vexo::dbio::kSeekEnd ? static_cast<i64>(it->second.inode->data.size()) : 0;
    // A position before the start is refused and the old one kept; one past the end is allowed.
    if (base + offset < 0) {
        return -22;
    }
    it->second.pos = static_cast<u64>(base + offset);
    return base + offset;
}

i32 FakeFs::op_flush(i32 fd)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    // Flushing makes nothing durable, it only checks the handle.
    return fs.dead_ || fs.handles_.count(fd) == 0 ? kEio : 0;
}

i32 FakeFs::op_fsync(i32 fd)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    const auto it = fs.handles_.find(fd);
    if (fs.dead_ || it == fs.handles_.end()) {
        return kEio;
    }
    // Makes the bytes durable but not the name, which needs op_sync_dir(). Syncs are not mutating
    // calls, so of the armed faults only a cut that has happened stops them.
    it->second.inode->synced = it->second.inode->data;
    fs.syncs_ += 1;
    return 0;
}

// The model keeps no file times: a data sync is a sync.
i32 FakeFs::op_datasync(i32 fd) { return op_fsync(fd); }

i32 FakeFs::op_close(i32 fd)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    // Works after a cut too, so a store shutting down can still give back its handles.
    return fs.handles_.erase(fd) == 1 ? 0 : kEio;
}

i32 FakeFs::op_rename(const char *from, const char *to)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    // Counted before the lookup, so renaming a missing file uses up a call number too.
    const Fault f = fs.next_mutation();
    if (f == Fault::Cut || f == Fault::Fail || f == Fault::Short) {
        return kEio;
    }
    const auto it = fs.names_.find(from);
    if (it == fs.names_.end()) {
        return kNoent;
    }
    // An existing target is replaced in one step under the lock. Its old inode lives on in open
    // handles and, until the directory sync, in durable_names_.
    fs.names_[to] = it->second;
    fs.names_.erase(from);
    return 0;
}

i32 FakeFs::op_remove(const char *path)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    const Fault f = fs.next_mutation();
    if (f == Fault::Cut || f == Fault::Fail || f == Fault::Short) {
        return kEio;
    }
    return fs.names_.erase(path) == 1 ? 0 : kNoent;
}

i32 FakeFs::op_exists(const char *path)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    if (fs.dead_) {
        return kEio;
    }
    return fs.names_.count(path) != 0 ? 1 : 0;
}

i32 FakeFs::op_sync_dir(const char *)
{
    FakeFs &fs = get();
    std::lock_guard<std::mutex> lock(fs.mu_);
    if (fs.dead_) {
        return kEio;
    }
    // Saves the names of all directories at once, whatever path is passed. File bytes are
    // untouched, so a durable name may still lead to unsynced contents.
    fs.durable_names_ = fs.names_;
    return 0;
}

}  // namespace kvs_test
