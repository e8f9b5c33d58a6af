// The handler may run while the crashing thread holds the allocator's or
// stdio's locks, so it formats into buffers on its own stack and writes
// with open/read/write only; nothing it calls takes a lock.
#include "crash_dump.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "uni_log.h"

namespace
{

// Arms a handler for a fixed set of fatal signals and, when one arrives, writes a text report
// before the process dies. Set-up runs in ordinary context: crash_dump_init fixes the path, makes
// or trims the directory and installs the handler last. sig_proc then runs in the crashing thread:
// it calls the callback, opens a file named by thread and time, and lets dump_stack and
// dump_text_section fill it. Text builds the lines, LineReader supplies the process's mappings.
// The path buffer and the callback pointer are the state the two sides share.
constexpr size_t kPathLen = 256;
constexpr size_t kLineLen = 256;
constexpr size_t kNameLen = 64;
constexpr uintptr_t kStackSpan = 3072;
constexpr int kSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGBUS};
// Matched as substrings of the whole maps line, so "libc-" skips a versioned file name but leaves
// "libc.so.6" in the report.
constexpr const char *kLibSkip[] = {"uClibc", "ld-", "stdc++", "pthread", "libm-",
                                    "libgcc", "libc-", "libdl-", "vdso", "vsyscall"};

char crash_dump_file_path[kPathLen] = "/vexo/crash/";
// Atomic because one thread may set or remove the callback while another crashes; sig_proc loads
// it once and calls the value it tested.
std::atomic<crash_dump_cb> s_crash_cb{nullptr};

// ---- async-signal-safe text building ----

struct Text {
    char *buf;
    size_t cap;
    // Characters so far without the terminator; stays below cap, so buf[len] can take the '\0'.
    size_t len = 0;

    Text(char *b, size_t c) : buf(b), cap(c) { buf[0] = '\0'; }
    // Stops with one byte left for the terminator: with cap 4, "abcdef" becomes "abc". Text that
    // does not fit is cut without notice, here and in dec and hex.
    Text &str(const char *s)
    {
        while (*s != '\0' && len + 1 < cap) {
            buf[len++] = *s++;
        }
        buf[len] = '\0';
        return *this;
    }
    Text &dec(unsigned long v)
    {
        // Digits come out lowest first and are copied back from the end: 405 is held as 5, 0, 4. A
        // 64-bit value needs 20 places at most.
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0 && len + 1 < cap) {
            buf[len++] = tmp[--n];
        }
        buf[len] = '\0';
        return *this;
    }
    // Lowercase hex, at least width digits.
    Text &hex(unsigned long v, int width)
    {
        char tmp[24];
        int n = 0;
        do {
            const unsigned d = static_cast<unsigned>(v & 0xF);
            tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
            v >>= 4;
        } while (v != 0);
        // The padding follows the digits because tmp is reversed: 0x1a with width 8 gives
        // 0000001a. width must not exceed the 24 places of tmp.
        while (n < width) {
            tmp[n++] = '0';
        }
        while (n > 0 && len + 1 < cap) {
            buf[len++] = tmp[--n];
        }
        buf[len] = '\0';
        return *this;
    }
    Text &ptr(uintptr_t p) { return str("0x").hex(p, 1); }
};

// write may take part of the data, so the loop goes on from where it stopped. Any error but an
// interruption drops the rest, and the handler still gets to end the process.
void put(int fd, const char *s, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

// To the crash file and standard output.
void both(int fd, const char *s, size_t n)
{
    put(fd, s, n);
    put(STDOUT_FILENO, s, n);
}

void both(int fd, const Text &t)
{
    both(fd, t.buf, t.len);
}

// Reads a file line by line through read(); a line longer than the buffer
// is cut to it.
class LineReader
{
   public:
    explicit LineReader(const char *path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~LineReader()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    // The next line with its "\n" (when it had one) in out; false at the end.
    bool next(char *out, size_t cap)
    {
        size_t n = 0;
        // Tells the end of the file from a last line without "\n", which is still returned as a
        // line.
        bool any = false;
        for (;;) {
            if (pos_ == have_) {
                const ssize_t r = read(fd_, chunk_, sizeof(chunk_));
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                if (r <= 0) {
                    break;
                }
                have_ = static_cast<size_t>(r);
                pos_ = 0;
            }
            const char c = chunk_[pos_++];
            any = true;
            // The rest of an overlong line is read and dropped, so the next call starts at the
            // next line and not in the middle of this one.
            if (n + 1 < cap) {
                out[n++] = c;
            }
            if (c == '\n') {
                break;
            }
        }
        out[n] = '\0';
        return any;
    }

   private:
    int fd_;
    char chunk_[512];
    size_t pos_ = 0;
    size_t have_ = 0;
};

void maps_path(char *out, size_t cap)
{
    Text(out, cap).str("/proc/").dec(static_cast<unsigned long>(getpid())).str("/maps");
}

// Stops at the first character that is no hex digit and returns its place in end: "1000-3000"
// gives 0x1000 with end at the "-". Without digits the result is 0 and end equals s.
unsigned long parse_hex(const char *s, const char **end)
{
    unsigned long v = 0;
    int digits = 0;
    for (; digits < 63; ++s, ++digits) {
        const char c = *s;
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        v = (v << 4) | d;
    }
    *end = s;
    return v;
}

// The end of the writable mapping holding addr; 0 when none.
uintptr_t get_stack_start(uintptr_t addr)
{
    char path[64];
    maps_path(path, sizeof(path));
    LineReader in(path);
    if (!in.ok()) {
        return 0;
    }
    char line[kLineLen];
    while (in.next(line, sizeof(line))) {
        if (strstr(line, "rw") == nullptr) {
            continue;
        }
        const char *p = line;
        const unsigned long start = parse_hex(p, &p);
        if (*p != '-') {
            continue;
        }
        const unsigned long end = parse_hex(p + 1, &p);
        if (start <= addr && addr <= end) {
            // Stacks grow downward here, so the end of the mapping is the upper bound for the walk
            // in dump_stack.
            return end;
        }
    }
    return 0;
}

// The dump reads the frames above its own, redzones included, which the
// address sanitizer would otherwise take for an overflow.
__attribute__((no_sanitize_address)) u32 read_word(uintptr_t p)
{
    return *reinterpret_cast<const volatile u32 *>(p);
}

void dump_stack(int fd)
{
    // The address of a local stands in for the stack pointer. Going up from it leads through the
    // handler's own frames toward those of the interrupted code.
    volatile int marker = 0;
    const uintptr_t addr = reinterpret_cast<uintptr_t>(&marker);
    char lb[kLineLen];
    {
        Text t(lb, sizeof(lb));
        t.str("stack_addr=").ptr(addr).str(" \n");
        put(fd, t.buf, t.len);
    }
    const uintptr_t end = get_stack_start(addr);
    {
        Text t(lb, sizeof(lb));
        if (end != 0) {
            t.str("stack_addr_start=").ptr(end).str(" \n");
        } else {
            t.str("stack_addr_start not find \n");
        }
        put(fd, t.buf, t.len);
    }
    both(fd, "stack dump: \n", 13);
    if (end != 0) {
        const uintptr_t limit = addr + kStackSpan;
        // Rows begin at the 16-byte boundary at or below the marker (0x...28 starts at 0x...20)
        // and stop before either bound, so no read passes the end of the mapping. 3072 bytes make
        // at most 192 rows.
        for (uintptr_t p = addr & ~static_cast<uintptr_t>(15); p + 16 <= limit && p + 16 <= end; p += 16) {
            Text t(lb, sizeof(lb));
            // On a 64-bit little-endian machine a pointer fills two neighbouring words, low half
            // first.
            t.hex(read_word(p), 8).str(" ").hex(read_word(p + 4), 8).str(" ");
            t.hex(read_word(p + 8), 8).str(" ").hex(read_word(p + 12), 8).str("\n");
            both(fd, t);
        }
    }
    both(fd, "stack dump End\n", 15);
}

void dump_text_section(int fd)
{
    both(fd, "dump text section \n", 19);
    char path[64];
    maps_path(path, sizeof(path));
    LineReader in(path);
    if (!in.ok()) {
        return;
    }
    char line[kLineLen];
    while (in.next(line, sizeof(line))) {
        // The whole line is kept, since the start address and file offset are needed to turn a
        // code address from the stack rows into a place in a binary.
        if (strstr(line, "r-xp") == nullptr) {
            continue;
        }
        bool skip = false;
        for (const char *lib : kLibSkip) {
            if (strstr(line, lib) != nullptr) {
                skip = true;
                break;
            }
        }
        if (!skip) {
            both(fd, line, strlen(line));
        }
    }
}

// The thread's name from its stat file ("unkown" when unreadable), with
// "/" made "_" so that it cannot leave the crash directory.
void get_thread_name(unsigned tid, char *out, size_t cap)
{
    // The default goes in first, so each early return below leaves a name that sig_proc can use.
    Text(out, cap).str("unkown");
    char path[64];
    Text(path, sizeof(path)).str("/proc/").dec(tid).str("/stat");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
        return;
    }
    buf[n] = '\0';
    // The name may hold spaces and parentheses itself, hence the first "(" after the id and the
    // last ")" of the text: "77 (a/b) c) S" gives "a_b) c".
    const char *sp = strchr(buf, ' ');
    const char *open_paren = sp != nullptr ? strchr(sp, '(') : nullptr;
    const char *close_paren = open_paren != nullptr ? strrchr(open_paren, ')') : nullptr;
    if (close_paren == nullptr) {
        return;
    }
    size_t len = static_cast<size_t>(close_paren - open_paren - 1);
    len = std::min(len, std::min(cap - 1, kNameLen - 1));
    for (size_t i = 0; i < len; ++i) {
        const char c = open_paren[1 + i];
        out[i] = c == '/' ? '_' : c;
    }
    out[len] = '\0';
}

bool dumps(int sig)
{
    for (int s : kSignals) {
        if (s == sig) {
            return true;
        }
    }
    return false;
}

void sig_proc(int sig)
{
    if (sig == 0) {
        return;
    }
    const int saved_errno = errno;
    // The callback runs in signal context and is bound by the same limits as this code: no locks,
    // no allocation, no stdio. If it does not return, no file is written.
    if (auto cb = s_crash_cb.load()) {
        cb(sig);
    }
    const unsigned tid = static_cast<unsigned>(syscall(SYS_gettid));
    char name[kNameLen];
    get_thread_name(tid, name, sizeof(name));
    char path[kPathLen];
    Text(path, sizeof(path))
        .str(crash_dump_file_path)
        .str("/")
        .dec(tid)
        .str("_")
        .str(name)
        .str("_")
        .dec(static_cast<unsigned long>(time(nullptr)));
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
        char lb[kLineLen];
        Text t(lb, sizeof(lb));
        t.str("tid ").dec(tid).str(", signal recv:").dec(static_cast<unsigned>(sig)).str(" \n");
        put(STDOUT_FILENO, t.buf, t.len);
        Text f(lb, sizeof(lb));
        f.str("signal recv:").dec(static_cast<unsigned>(sig)).str("\n");
        put(fd, f.buf, f.len);
        if (dumps(sig)) {
            dump_stack(fd);
            dump_text_section(fd);
        }
        fsync(fd);
        close(fd);
    }
    errno = saved_errno;
    // The signal is blocked while its handler runs, so raise leaves it pending until the return,
    // when the default action ends the process. Without the reset the handler would be entered
    // again.
    signal(sig, SIG_DFL);
    raise(sig);
}

struct Entry {
    std::string path;
    struct timespec mtime;
};

// dir must end in "/", as names are appended directly. Called from crash_dump_init and not from
// the handler, so allocating is allowed here.
void check_file_cnt_limit(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr) {
        return;
    }
    std::vector<Entry> files;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string path = std::string(dir) + e->d_name;
        struct stat st {};
        // lstat does not follow links, so links and subdirectories are neither counted nor
        // removed.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files.push_back({std::move(path), st.st_mtim});
        }
    }
    closedir(d);
    if (files.size() <= CRASH_DUMP_KEEP_FILES) {
        return;
    }
    std::sort(files.begin(), files.end(), [](const Entry &a, const Entry &b) {
        return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    // The newest come first after the sort: of 20 files, indexes 16 to 19 go, the four oldest.
    for (size_t i = CRASH_DUMP_KEEP_FILES; i < files.size(); ++i) {
        (void)unlink(files[i].path.c_str());
    }
}

}  // namespace

extern "C" {

VEXO_API void crash_dump_init(const char *dir)
{
    PR_NOTICE("init_dump_info");
    if (dir != nullptr) {
        snprintf(crash_dump_file_path, sizeof(crash_dump_file_path), "%s/crash/", dir);
    } else {
        snprintf(crash_dump_file_path, sizeof(crash_dump_file_path), "%s", "/vexo/crash/");
    }
    struct stat st {};
    if (stat(crash_dump_file_path, &st) != 0) {
        (void)mkdir(crash_dump_file_path, 0777);
    } else {
        check_file_cnt_limit(crash_dump_file_path);
    }
    struct sigaction sa {};
    // The flags stay 0, without SA_NODEFER, so the signal is blocked inside sig_proc, whose ending
    // relies on it.
    sa.sa_handler = sig_proc;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) {
        (void)sigaction(sig, &sa, nullptr);
    }
}

VEXO_API void register_crash_dump_cb(crash_dump_cb cb)
{
    s_crash_cb.store(cb);
}

}  // extern "C"
