// The store on real files: owner-only permissions, and a writer killed at
// random moments (SIGKILL) whose committed values all survive.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "kvs_test_util.h"
#include "platform_tables.h"
#include "temp_dir.h"

using namespace kvs_test;

namespace {

class RealFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        vexo_test::ensure_platform();
        ManualSched::install();
        dir_ = tmp_.path() + "/";
    }
    void TearDown() override
    {
        simplekv_deinit();
        ManualSched::uninstall();
    }
    vexo_test::TempDir tmp_;
    std::string dir_;
};

TEST_F(RealFiles, FilesAreCreatedOwnerOnly)
{
    const mode_t old_mask = umask(0);
    ASSERT_EQ(simplekv_init(dir_.c_str(), kCallerKey, 16), 0);
    umask(old_mask);
    ASSERT_EQ(write_kv("k", "v"), 0);
    ManualSched::fire();
    ASSERT_EQ(ManualSched::run_jobs(), 1);
    for (const char *name : {"vexo_user.db", "vexo_user.db_bak", "vexo_enckey.db", "vexo_user.db_jnl"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir_ + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

// A backup falls due after its directory was removed (a test cleaning up,
// an unmounted card): the copy fails and nothing brings the directory back.
TEST_F(RealFiles, BackupAfterItsDirectoryWentCreatesNothing)
{
    const std::string sub = dir_ + "store/";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(simplekv_init(sub.c_str(), kCallerKey, 16), 0);
    ASSERT_EQ(write_kv("k", "v"), 0);
    ASSERT_TRUE(ManualSched::armed());
    std::filesystem::remove_all(sub);
    ManualSched::fire();
    ASSERT_EQ(ManualSched::run_jobs(), 1);
    EXPECT_FALSE(std::filesystem::exists(sub));
    std::vector<u8> v;
    EXPECT_EQ(read_kv("k", &v), 0) << "the open store still answers";
    EXPECT_EQ(v, bytes("v"));
}

// A backup job already queued when its store closes copies nothing.
TEST_F(RealFiles, BackupQueuedBeforeTheCloseWritesNothing)
{
    ASSERT_EQ(simplekv_init(dir_.c_str(), kCallerKey, 16), 0);
    ASSERT_EQ(write_kv("k", "v"), 0);
    ManualSched::fire();
    ASSERT_EQ(simplekv_deinit(), 0);
    ASSERT_EQ(ManualSched::run_jobs(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "vexo_user.db_bak"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "vexo_user.db_bak.tmp"));
}

// The child writes and deletes, telling the parent through a pipe what it
// is about to do ("?key value") and what it has done ("!"). The parent kills
// it at a random moment, reopens the store and checks every key: each holds
// its last committed value, or the one in flight.
TEST_F(RealFiles, KilledWriterLosesNoCommittedValue)
{
    std::map<std::string, std::string> committed;  // "" = absent
    std::mt19937 rng(20261216);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int rounds = 0;
    for (; rounds < 50 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const unsigned seed = rng();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::mt19937 crng(seed);
            if (simplekv_init(dir_.c_str(), kCallerKey, 16) != 0) {
                _exit(3);
            }
            for (int i = 0;; ++i) {
                const std::string key = "k" + std::to_string(crng() % 12);
                const bool del = crng() % 8 == 0;
                const std::string value =
                    del ? "" : std::to_string(seed) + ":" + std::to_string(i) + std::string(crng() % 300, 'v');
                const std::string intent = "?" + key + " " + value + "\n";
                if (write(fds[1], intent.data(), intent.size()) < 0) {
                    _exit(4);
                }
                const i32 rc = del ? simplekv_delete(key.c_str()) : write_kv(key, value);
                if (rc != 0 || write(fds[1], "!\n", 2) < 0) {
                    _exit(5);
                }
                if (i % 16 == 15) {
                    ManualSched::fire();
                    ManualSched::run_jobs();
                }
            }
        }
        close(fds[1]);
        // Let the child get going, then kill it somewhere in its work.
        char first = 0;
        ASSERT_EQ(read(fds[0], &first, 1), 1);
        usleep(static_cast<useconds_t>(rng() % 40000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped by itself: " << WEXITSTATUS(status);

        std::string log(1, first);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
            log.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        std::string in_flight_key, in_flight_value;
        bool pending = false;
        size_t pos = 0;
        while (pos < log.size()) {
            const size_t end = log.find('\n', pos);
            if (end == std::string::npos) {
                break;  // a line cut by the kill
            }
            const std::string line = log.substr(pos, end - pos);
            pos = end + 1;
            if (line[0] == '?') {
                const size_t space = line.find(' ');
                in_flight_key = line.substr(1, space - 1);
                in_flight_value = line.substr(space + 1);
                pending = true;
            } else if (line == "!") {
                committed[in_flight_key] = in_flight_value;
                pending = false;
            }
        }

        ASSERT_EQ(simplekv_init(dir_.c_str(), kCallerKey, 16), 0) << "round " << rounds;
        for (auto &kv : committed) {
            std::vector<u8> v;
            const i32 rc = read_kv(kv.first, &v);
            ASSERT_TRUE(rc == 0 || rc == -3) << kv.first << " rc " << rc;
            const std::string got = rc == 0 ? std::string(v.begin(), v.end()) : "";
            const bool in_flight = pending && kv.first == in_flight_key;
            EXPECT_TRUE(got == kv.second || (in_flight && got == in_flight_value))
                << "round " << rounds << " key " << kv.first;
            kv.second = got;
        }
        if (pending && committed.count(in_flight_key) == 0) {
            std::vector<u8> v;
            const i32 rc = read_kv(in_flight_key, &v);
            ASSERT_TRUE(rc == 0 || rc == -3);
            committed[in_flight_key] = rc == 0 ? std::string(v.begin(), v.end()) : "";
        }
        ASSERT_EQ(simplekv_deinit(), 0);
    }
    EXPECT_GE(rounds, 10);
}

}  // namespace
