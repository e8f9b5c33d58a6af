// The uf file API on real files in a temporary directory, and the
// file-system functions over a POSIX file-system table that counts its calls
// and can fail its existence query.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "failing_heap.h"
#include "uni_fs.h"
#include "uni_log.h"
#include "uni_uf.h"
#include "vexo_hal.h"

namespace
{

// Checks the stream functions and the path functions against real files, with the path functions
// reaching the disk through a table of thin POSIX wrappers. The fixture registers that table,
// sends log lines to g_fs_log, zeroes the shared counters and enters a fresh directory, so
// relative paths in the tests resolve there. Tests then compare return codes with the disk, the
// log and the counters, which show whether the platform was asked at all. A test may set
// g_exist_failure or swap the table out; the next SetUp puts both back.
std::atomic<int> g_mkdirs{0};
std::atomic<int> g_removes{0};
std::atomic<i32> g_exist_failure{0};  // non-zero: the existence query fails with it

// Has to run straight after the failed call, before another library call can change errno. The
// offset keeps platform errors below -100, apart from small codes such as -2 and -3: ENOENT, 2 on
// Linux, becomes -102.
i32 posix_error()
{
    return -(errno + 100);
}

i32 fs_mkdir(const char *path)
{
    // Counted before the call, so a refused attempt counts as well.
    ++g_mkdirs;
    return mkdir(path, 0755) == 0 ? 0 : posix_error();
}

i32 fs_remove(const char *path)
{
    ++g_removes;
    return remove(path) == 0 ? 0 : posix_error();
}

i32 fs_mode(const char *path, u32 *mode)
{
    struct stat st {
    };
    if (stat(path, &st) != 0) {
        return posix_error();
    }
    *mode = st.st_mode;
    return 0;
}

i32 fs_is_exist(const char *path, bool *exists)
{
    // The injected failure returns before *exists is written; an absent path, by contrast, is a
    // success that stores false.
    if (g_exist_failure.load() != 0) {
        return g_exist_failure.load();
    }
    *exists = access(path, F_OK) == 0;
    return 0;
}

os_fs_intf_s make_table()
{
    // Value-initialised, so entries not assigned below are zero rather than garbage.
    os_fs_intf_s t{};
    t.fs_mkdir = fs_mkdir;
    t.fs_remove = fs_remove;
    t.fs_mode = fs_mode;
    t.fs_is_exist = fs_is_exist;
    return t;
}

const os_fs_intf_s kPosixFs = make_table();

std::vector<std::string> g_fs_log;
void capture(const char *line)
{
    // Copies the text, so the entry stays valid whatever becomes of the caller's buffer.
    g_fs_log.emplace_back(line);
}

// Matches a substring, so anything the logger puts around the message does not matter.
bool fs_logged(const std::string &text)
{
    for (const std::string &line : g_fs_log) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Asks stat directly instead of the functions under test, which gives an independent answer.
bool is_dir(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs each test in a fresh empty directory, which is also the working one.
class Files : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        ASSERT_EQ(vexo_os_intf_init(), 0);
        // The table has static storage, so the registered pointer outlives the test. The cast only
        // fits the parameter type: writing through it would be undefined, as the object is const.
        vexo_os_adapt_reg_intf(INTF_FILE_SYSTEM, const_cast<os_fs_intf_s *>(&kPosixFs));
        vexo_os_fs_intf_init();
        ReleaseLogManage();
        ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture), 0);
        g_fs_log.clear();
        g_mkdirs = 0;
        g_removes = 0;
        g_exist_failure = 0;
        // mkdtemp fills in the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/vexo_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        // Leave the directory before it is deleted, so the next test does not start in a removed
        // one.
        EXPECT_EQ(chdir(old_cwd_), 0);
        const std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        ReleaseLogManage();
        vexo_os_intf_init();
    }
    // The ASSERT macros return from this helper only; the calling test goes on. Size 0 still
    // creates the file, because opening with "wb" does.
    static void write_file(const char *path, size_t size)
    {
        uf_file_t f = ufopen(path, "wb");
        ASSERT_NE(f, nullptr);
        const std::string data(size, 'd');
        ASSERT_EQ(ufwrite(f, data.data(), static_cast<i32>(size)), static_cast<i32>(size));
        ASSERT_EQ(ufclose(f), 0);
    }
    std::string dir_;
    char old_cwd_[4096] = {};
};

TEST_F(Files, SeekTellAndSize)
{
    write_file("hundred", 100);
    uf_file_t f = ufopen("hundred", "rb");
    ASSERT_NE(f, nullptr);
    // The result is the new position, not the 0 of fseek, so a further 5 from here gives 15.
    EXPECT_EQ(ufseek(f, 10, UF_SEEK_SET), 10);
    EXPECT_EQ(uftell(f), 10);
    EXPECT_EQ(ufseek(f, 5, UF_SEEK_CUR), 15);
    EXPECT_EQ(ufseek(f, -20, UF_SEEK_SET), -1);  // before the start
    EXPECT_EQ(ufseek(f, 0, UF_SEEK_END), 100);
    EXPECT_EQ(ufseek(f, 0, 3), -1);
    // Moving to the end does not raise the end-of-file flag; the failed read below does.
    EXPECT_EQ(ufeof(f), 0);
    EXPECT_EQ(ufgetc(f), EOF);
    EXPECT_NE(ufeof(f), 0);
    EXPECT_EQ(ufclose(f), 0);

    EXPECT_EQ(ufgetsize("hundred"), 100);
    write_file("empty", 0);
    EXPECT_EQ(ufgetsize("empty"), 0);
    EXPECT_EQ(ufgetsize("missing"), -1);
    EXPECT_EQ(ufinit(), 0);
}

TEST_F(Files, ReadWriteFormatAndDelete)
{
    uf_file_t f = ufopen("text", "w+");
    ASSERT_NE(f, nullptr);
    // "count " is 6 characters, "42 " 3, "name " 5, "gw" 2 and the newline 1, together 17.
    EXPECT_EQ(ufprintf(f, "count %d name %s\n", 42, "gw"), 17);
    EXPECT_EQ(ufwrite(f, "line two\n", 9), 9);
    EXPECT_EQ(ufwrite(f, "x", -1), 0);
    EXPECT_EQ(ufflush(f), 0);
    EXPECT_GE(ufileno(f), 0);
    EXPECT_EQ(ufsync(ufileno(f)), 0);
    // C requires a reposition or flush between writing and reading on an update stream.
    EXPECT_EQ(ufseek(f, 0, UF_SEEK_SET), 0);
    int count = 0;
    char name[8] = {};
    // %7s leaves the eighth byte of name for the terminator. Scanning stops before the newline,
    // which ufgetc then returns.
    EXPECT_EQ(ufscanf(f, "ignored", "count %d name %7s", &count, name), 2);
    EXPECT_EQ(count, 42);
    EXPECT_STREQ(name, "gw");
    EXPECT_EQ(ufgetc(f), '\n');
    char line[32];
    EXPECT_EQ(ufgets(line, sizeof(line), f), line);
    EXPECT_STREQ(line, "line two\n");
    EXPECT_EQ(ufgets(line, sizeof(line), f), nullptr);
    EXPECT_EQ(ufseek(f, 6, UF_SEEK_SET), 6);
    char two[2];
    EXPECT_EQ(ufread(f, two, 2), 2);
    // Offset 6 skips "count ". The two bytes carry no terminator, hence the explicit length.
    EXPECT_EQ(std::string(two, 2), "42");
    EXPECT_EQ(ufclose(f), 0);

    EXPECT_EQ(ufaccess("text", R_OK), 0);
    EXPECT_EQ(ufdelete("text"), 0);
    EXPECT_EQ(ufaccess("text", F_OK), -1);
    EXPECT_EQ(ufdelete("text"), -1);
    EXPECT_EQ(ufopen("no/such/dir/file", "r"), nullptr);
    EXPECT_EQ(ufclose(nullptr), EOF);
    EXPECT_EQ(ufread(nullptr, two, 2), 0);
}

TEST_F(Files, ExistQuietlyTellsPresence)
{
    EXPECT_EQ(ufexist("missing"), 0);
    EXPECT_TRUE(g_fs_log.empty());
    ASSERT_EQ(mkdir("sub", 0755), 0);
    EXPECT_EQ(ufexist("sub"), 1);
    EXPECT_EQ(uni_is_exist("sub"), 1);

    // A failed query also reads as 0, so only the log line tells it from an absent path.
    g_exist_failure = -105;
    EXPECT_EQ(uni_is_exist("sub"), 0);
    EXPECT_TRUE(fs_logged("fs path:sub, ret:-105\r\n"));
}

TEST_F(Files, MkdirAllCreatesEachLevelOnce)
{
    EXPECT_EQ(uni_mkdir_all("d1/d2/d3"), 0);
    EXPECT_TRUE(is_dir("d1/d2/d3"));
    EXPECT_EQ(g_mkdirs, 3);
    EXPECT_TRUE(fs_logged("mkdir_all:d1/d2/d3\r\n"));
    EXPECT_EQ(uni_mkdir_all("d1/d2/d3"), 0);
    EXPECT_EQ(g_mkdirs, 3);  // everything exists

    EXPECT_EQ(uni_mkdir_all("t1/t2/"), 0);  // the trailing slash asks for t1/t2/ again
    EXPECT_EQ(g_mkdirs, 5);
    EXPECT_EQ(uni_mkdir_all(""), 0);
    EXPECT_EQ(g_mkdirs, 5);

    const std::string abs = dir_ + "/x/y";  // a leading '/' is not a cut of its own
    // Only x and y are missing here, so the count goes from 5 to 7.
    EXPECT_EQ(uni_mkdir_all(abs.c_str()), 0);
    EXPECT_TRUE(is_dir(abs));
    EXPECT_EQ(g_mkdirs, 7);
    EXPECT_EQ(uni_mkdir_all(nullptr), -2);
}

TEST_F(Files, MkdirAndRemoveReportThePlatform)
{
    const i32 rc = uni_mkdir("no_parent/child");
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(fs_logged("mkdir fail:" + std::to_string(rc) + ", path:no_parent/child\r\n"));

    EXPECT_EQ(uni_mkdir("solo"), 0);
    EXPECT_EQ(uni_mkdir("solo"), 0);  // exists
    ASSERT_EQ(mkdir("full", 0755), 0);
    write_file("full/inside", 1);
    const i32 rm_rc = uni_remove("full");  // not empty
    EXPECT_LT(rm_rc, 0);
    EXPECT_TRUE(fs_logged("fs_rmv fail:" + std::to_string(rm_rc) + ", path:full\r\n"));
    EXPECT_EQ(uni_remove("missing"), 0);
    // The one counted attempt is the refused removal of "full".
    EXPECT_EQ(g_removes, 1);  // nothing was asked to remove a missing path
    EXPECT_EQ(uni_remove("solo"), 0);
    EXPECT_FALSE(is_dir("solo"));

    g_exist_failure = -7;
    EXPECT_EQ(uni_mkdir("other"), -7);
    // This message and the one from uni_remove differ by a space after the comma, so neither
    // search can match the other's line.
    EXPECT_TRUE(fs_logged("fs path:other,ret:-7\r\n"));
    EXPECT_EQ(uni_remove("other"), -7);
    EXPECT_TRUE(fs_logged("fs path:other, ret:-7\r\n"));
    EXPECT_EQ(uni_mkdir_all("p/q"), -7);  // the first failure ends the walk
}

TEST_F(Files, OwnerPermissionBits)
{
    write_file("ro", 1);
    write_file("wo", 1);
    ASSERT_EQ(chmod("ro", 0400), 0);
    ASSERT_EQ(chmod("wo", 0200), 0);
    EXPECT_EQ(uni_is_readable("ro"), 1);
    EXPECT_EQ(uni_is_writable("ro"), 0);
    EXPECT_EQ(uni_is_readable("wo"), 0);
    EXPECT_EQ(uni_is_writable("wo"), 1);
    EXPECT_EQ(uni_is_readable("missing"), 0);
    EXPECT_EQ(uni_is_writable(nullptr), 0);
    EXPECT_TRUE(g_fs_log.empty());  // a failing mode query is not logged
}

TEST_F(Files, WithoutAFileSystemTable)
{
    vexo_os_adapt_reg_intf(INTF_FILE_SYSTEM, nullptr);
    vexo_os_fs_intf_init();
    EXPECT_EQ(uni_mkdir("x"), -256);
    EXPECT_EQ(uni_is_exist("x"), 0);
    EXPECT_EQ(uni_remove("x"), -256);
    EXPECT_EQ(ufexist("x"), 0);

    // Not even one allocation may succeed. Getting -3 rather than -256 shows that the copy is made
    // before the missing table is noticed.
    vexo_test::failing_heap_install(0);
    EXPECT_EQ(uni_mkdir_all("x/y"), -3);  // the path could not be copied
    vexo_test::failing_heap_uninstall();
}

}  // namespace
