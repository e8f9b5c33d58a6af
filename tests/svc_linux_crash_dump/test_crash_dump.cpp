// Crash files, each made by a forked child that really crashes: one file per
// fatal signal and death by that signal, signals left alone, a crash while
// another thread holds the stdio lock, trimming to the newest 16, and names
// and mappings with awkward characters.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crash_dump.h"
#include "file_text.h"
#include "temp_dir.h"

namespace
{

namespace fs = std::filesystem;

// Runs body in a forked child (stdout to /dev/null) and returns its wait
// status; a child still alive after 30 s is killed and counts as a failure.
int run_child(const std::function<void()> &body)
{
    // The child gets a copy of the test's memory, so a body may capture locals by reference, but
    // nothing it changes reaches the parent. Results come back through the wait status and files
    // alone.
    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel kills the child if the thread that forked it ends first, so a hanging child
        // does not outlive an aborted run.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        body();
        // _exit skips atexit handlers and does not flush stdio buffers copied from the parent,
        // which would otherwise print twice. A body that returns therefore shows up as a normal
        // exit with code 0.
        _exit(0);
    }
    EXPECT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, which leaves room for the
    // deadline check between polls.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child hung";
            // On Linux a status of -1 satisfies neither WIFEXITED nor WIFSIGNALED, so the caller's
            // own assertion fails too.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// A missing directory gives an empty list, so "no crash file" holds whether or not the directory
// was made. Subdirectories are not counted, and the order is unspecified, so sort before comparing
// by position.
std::vector<fs::path> files_in(const fs::path &dir)
{
    std::vector<fs::path> out;
    if (!fs::exists(dir)) {
        return out;
    }
    for (const auto &e : fs::directory_iterator(dir)) {
        if (e.is_regular_file()) {
            out.push_back(e.path());
        }
    }
    return out;
}

std::string read_file(const fs::path &path)
{
    return vexo_test::file_text(path.string());
}

// A real invalid access: a write into a page that allows none.
void fault_write()
{
    // PROT_NONE makes the store below raise SIGSEGV, and volatile keeps the compiler from dropping
    // a store nobody reads.
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int *>(page) = 1;
}

// The name becomes the test's suffix and must be unique: SegvFault and Segv share one signal
// number and differ only in real_fault.
struct SignalCase {
    const char *name;
    int sig;
    bool real_fault;
};

class CrashSignal : public ::testing::TestWithParam<SignalCase>
{
};

TEST_P(CrashSignal, LeavesOneFileAndTheProcessDiesByIt)
{
    vexo_test::TempDir dir;
    const int sig = GetParam().sig;
    const bool real = GetParam().real_fault;
    const int status = run_child([&] {
        crash_dump_init(dir.path().c_str());
        // Here the signal comes from the kernel in the middle of an instruction rather than from a
        // raise() call.
        if (real) {
            fault_write();
        }
        raise(sig);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    const auto files = files_in(fs::path(dir.path()) / "crash");
    // This has to be an ASSERT, because files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    const std::string text = read_file(files[0]);
    // rfind with position 0 can match only at the start, so this is a prefix test. For SIGSEGV the
    // file must begin with "signal recv:11", and the newline ends the number so that a longer one
    // does not pass.
    EXPECT_EQ(text.rfind("signal recv:" + std::to_string(sig) + "\n", 0), 0u) << text.substr(0, 40);
    EXPECT_NE(text.find("stack_addr=0x"), std::string::npos);
    EXPECT_NE(text.find("stack_addr_start=0x"), std::string::npos);
    EXPECT_NE(text.find("stack dump: \n"), std::string::npos);
    EXPECT_NE(text.find("stack dump End\n"), std::string::npos);
    EXPECT_NE(text.find("dump text section \n"), std::string::npos);
    // The test executable's own code is a mapping worth listing.
    EXPECT_NE(text.find("r-xp"), std::string::npos);
    EXPECT_NE(text.find("test_svc_linux_crash_dump"), std::string::npos);
    EXPECT_EQ(text.find("libc-"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fatal, CrashSignal,
                         ::testing::Values(SignalCase{"SegvFault", SIGSEGV, true},
                                           SignalCase{"Segv", SIGSEGV, false}, SignalCase{"Fpe", SIGFPE, false},
                                           SignalCase{"Ill", SIGILL, false}, SignalCase{"Abrt", SIGABRT, false},
                                           SignalCase{"Bus", SIGBUS, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Both signals end a process by default, so the child dies by them either way and only the absence
// of a file tells the cases apart. Each signal has its own directory, so one cannot affect the
// other's result.
TEST(CrashDump, OtherSignalsAreLeftAlone)
{
    for (int sig : {SIGUSR1, SIGPIPE}) {
        vexo_test::TempDir dir;
        const int status = run_child([&] {
            crash_dump_init(dir.path().c_str());
            raise(sig);
        });
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(files_in(fs::path(dir.path()) / "crash").empty()) << sig;
    }
}

TEST(CrashDump, TheCallbackRunsWithTheSignalBeforeTheFile)
{
    vexo_test::TempDir dir;
    // Static storage lets the callback below reach the path without a capture. It is set before
    // the fork, so the child's copy already holds it.
    static std::string marker;
    marker = dir.join("cb");
    const int status = run_child([&] {
        crash_dump_init(dir.path().c_str());
        // The callback runs during a crash and keeps to open, write and close, which are
        // async-signal-safe. SIGILL is 4, so the marker file holds the character 4.
        register_crash_dump_cb([](int s) {
            const int fd = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
            const char c = static_cast<char>('0' + s);
            (void)write(fd, &c, 1);
            close(fd);
        });
        raise(SIGILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read_file(marker), std::string(1, static_cast<char>('0' + SIGILL)));
}

TEST(CrashDump, ACrashWhileAnotherThreadHoldsStdioStillWritesItsFile)
{
    vexo_test::TempDir dir;
    const int status = run_child([&] {
        crash_dump_init(dir.path().c_str());
        std::atomic<bool> held{false};
        std::thread holder([&] {
            // The lock is never released, so a crash path that touched stdout through stdio would
            // block until run_child gives up.
            flockfile(stdout);
            held = true;
            for (;;) {
                pause();
            }
        });
        holder.detach();
        // Waiting here ensures the lock is taken before the fault. The thread refers to held on
        // this stack frame, which works because the fault ends the process before the frame goes
        // away.
        while (!held.load()) {
        }
        fault_write();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const auto files = files_in(fs::path(dir.path()) / "crash");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(read_file(files[0]).find("dump text section \n"), std::string::npos);
}

TEST(CrashDump, StartKeepsTheSixteenNewestFiles)
{
    vexo_test::TempDir dir;
    const fs::path crash = fs::path(dir.path()) / "crash";
    fs::create_directories(crash / "sub");
    for (int i = 0; i < 20; ++i) {
        const fs::path f = crash / ("f" + std::to_string(100 + i));
        // The temporary stream closes at the end of this statement, so its write is on the file
        // before utimensat sets the time; a later flush would replace that time.
        std::ofstream(f) << i;
        // Times one second apart give a definite age order, which files written in quick
        // succession might lack: f100 is the oldest and f119 the newest.
        struct timespec times[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    }
    std::ofstream(crash / ".keep") << "x";
    const int status = run_child([&] { crash_dump_init(dir.path().c_str()); });
    ASSERT_TRUE(WIFEXITED(status));
    std::vector<std::string> left;
    for (const auto &f : files_in(crash)) {
        left.push_back(f.filename().string());
    }
    std::sort(left.begin(), left.end());
    // Of the twenty numbered files f100 to f103 go and sixteen stay; .keep makes seventeen. It is
    // newer than all of them, so had it counted towards the sixteen, f104 would be gone too.
    ASSERT_EQ(left.size(), 17u);
    EXPECT_EQ(left[0], ".keep");
    EXPECT_EQ(left[1], "f104");
    EXPECT_EQ(left[16], "f119");
    EXPECT_TRUE(fs::is_directory(crash / "sub"));
}

TEST(CrashDump, SpacesPercentsAndSlashesStayHarmless)
{
    vexo_test::TempDir dir;
    const fs::path base = fs::path(dir.path()) / "with space";
    fs::create_directories(base);
    // Used as a printf format, this name would read arguments that do not exist, and %n would even
    // write to memory.
    const fs::path odd = base / "lib%s%n%x.so";
    {
        std::ofstream(odd, std::ios::binary) << std::string(4096, '\0');
    }
    const int status = run_child([&] {
        crash_dump_init(base.c_str());
        // A private mapping with read and execute rights appears as r-xp in the process's maps,
        // like the code mappings the dump lists.
        const int fd = open(odd.c_str(), O_RDONLY);
        (void)mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
        raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const auto files = files_in(base / "crash");
    ASSERT_EQ(files.size(), 1u);
    const std::string text = read_file(files[0]);
    // The newline after the path shows that it came through whole; splitting the line at blanks
    // would cut it at "with".
    EXPECT_NE(text.find(odd.string() + "\n"), std::string::npos);
}

// Whether a process's stat file shows the name its thread gave itself:
// under user-mode emulation (qemu) it shows the program's name instead.
bool stat_shows_thread_names()
{
    // The static runs the probe once and keeps the answer for later calls.
    static const bool shows = [] {
        const int status = run_child([] {
            // PR_SET_NAME names the calling thread. After fork that is the child's only thread, so
            // its name is the one expected in the stat file. Names are cut at 15 characters; this
            // one has 10.
            prctl(PR_SET_NAME, "probe/name");
            const std::string stat = read_file("/proc/" + std::to_string(getpid()) + "/stat");
            _exit(stat.find("(probe/name)") != std::string::npos ? 0 : 1);
        });
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return shows;
}

TEST(CrashDump, AThreadNameWithASlashStaysInTheDirectory)
{
    if (!stat_shows_thread_names()) {
        GTEST_SKIP() << "the process's stat file does not show thread names here (user-mode emulation shows "
                        "the program's name)";
    }
    vexo_test::TempDir dir;
    const int status = run_child([&] {
        crash_dump_init(dir.path().c_str());
        // Left as it is, the slash would turn the file name into a path through a subdirectory.
        // The check below expects an underscore in its place.
        prctl(PR_SET_NAME, "net/worker");
        raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const auto files = files_in(fs::path(dir.path()) / "crash");
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_NE(name.find("_net_worker_"), std::string::npos) << name;
}

}  // namespace
