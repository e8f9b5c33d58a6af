// The Linux file-system table against real files in a temporary directory,
// reached through the dispatch functions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform_tables.h"
#include "temp_dir.h"
#include "vexo_hal.h"

namespace {

// Runs the directory, metadata and stream calls on files in a temporary directory that belongs to
// one test, as GoogleTest builds a new fixture object, and with it dir_, each time. Most input
// files are made with plain C library calls, so they do not depend on the functions under test.
// Results are then compared with 0 or a byte count for success, and with -1, null or a short count
// for failure.
class LinuxFs : public ::testing::Test {
protected:
    void SetUp() override { vexo_test::ensure_platform(); }

    void write_file(const std::string &name, const std::string &text, mode_t mode = 0644)
    {
        FILE *f = fopen(dir_.join(name).c_str(), "w");
        // On failure this returns from the helper only; the calling test goes on.
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        // fopen creates files with 0666 less the umask, so the exact mode has to be set
        // afterwards.
        chmod(dir_.join(name).c_str(), mode);
    }

    vexo_test::TempDir dir_;
};

TEST_F(LinuxFs, MakeRenameRemove)
{
    const std::string d = dir_.join("d");
    EXPECT_EQ(vexo_hal_fs_mkdir(d.c_str()), 0);
    EXPECT_EQ(vexo_hal_fs_mkdir(d.c_str()), -1);  // already there

    u32 mode = 0;
    ASSERT_EQ(vexo_hal_fs_mode(d.c_str(), &mode), 0);
    EXPECT_TRUE(S_ISDIR(mode));

    const std::string moved = dir_.join("moved");
    EXPECT_EQ(vexo_hal_fs_rename(d.c_str(), moved.c_str()), 0);
    // Starts as the opposite of the expected answer, so a call that returned 0 without writing
    // would be caught.
    bool exists = true;
    EXPECT_EQ(vexo_hal_fs_is_exist(d.c_str(), &exists), 0);
    EXPECT_FALSE(exists);
    EXPECT_EQ(vexo_hal_fs_is_exist(moved.c_str(), &exists), 0);
    EXPECT_TRUE(exists);

    EXPECT_EQ(vexo_hal_fs_remove(moved.c_str()), 0);
    EXPECT_EQ(vexo_hal_fs_remove(moved.c_str()), -1);
    EXPECT_EQ(vexo_hal_fs_rename(moved.c_str(), d.c_str()), -1);
}

TEST_F(LinuxFs, ExistenceAndModes)
{
    bool exists = false;
    EXPECT_EQ(vexo_hal_fs_is_exist("/", &exists), 0);
    EXPECT_TRUE(exists);
    // A missing path is an answer and not an error: the call returns 0 with false, even though the
    // parent directory is missing too.
    EXPECT_EQ(vexo_hal_fs_is_exist(dir_.join("missing/file").c_str(), &exists), 0);
    EXPECT_FALSE(exists);
    EXPECT_EQ(vexo_hal_fs_is_exist("/", nullptr), -1);

    write_file("f", "x", 0644);
    u32 mode = 0;
    ASSERT_EQ(vexo_hal_fs_mode(dir_.join("f").c_str(), &mode), 0);
    EXPECT_TRUE(S_ISREG(mode));
    // mode also carries the file type, so the mask keeps just the nine permission bits.
    EXPECT_EQ(mode & 0777, 0644u);
    EXPECT_NE(mode & 0400, 0u);
    EXPECT_NE(mode & 0200, 0u);

    // The link itself, not what it points at.
    ASSERT_EQ(symlink(dir_.join("f").c_str(), dir_.join("link").c_str()), 0);
    ASSERT_EQ(vexo_hal_fs_mode(dir_.join("link").c_str(), &mode), 0);
    EXPECT_TRUE(S_ISLNK(mode));

    // A marker value: the failed call below must leave the output as it was.
    mode = 12345;
    EXPECT_EQ(vexo_hal_fs_mode(dir_.join("missing").c_str(), &mode), -1);
    EXPECT_EQ(mode, 12345u);
    EXPECT_EQ(vexo_hal_fs_mode("/", nullptr), -1);
}

TEST_F(LinuxFs, ListsADirectoryToItsEnd)
{
    write_file("a.txt", "a");
    ASSERT_EQ(mkdir(dir_.join("sub").c_str(), 0755), 0);

    dir_handle d = nullptr;
    ASSERT_EQ(vexo_hal_dir_open(dir_.path().c_str(), &d), 0);
    // Sorted by name, because a directory gives its entries in no promised order.
    std::map<std::string, std::pair<bool, bool>> seen;  // name -> {directory, regular}
    dir_entry e = nullptr;
    while (vexo_hal_dir_read(d, &e) == 0) {
        const char *name = nullptr;
        bool is_dir = false;
        bool is_reg = false;
        ASSERT_EQ(vexo_hal_dir_name(e, &name), 0);
        ASSERT_EQ(vexo_hal_dir_is_directory(e, &is_dir), 0);
        ASSERT_EQ(vexo_hal_dir_is_regular(e, &is_reg), 0);
        seen[name] = {is_dir, is_reg};
    }
    // The loop ended on the first non-zero result; asking again at the end still gives -1.
    EXPECT_EQ(vexo_hal_dir_read(d, &e), -1);
    EXPECT_EQ(vexo_hal_dir_close(d), 0);

    // "." and ".." are handed on like other entries, so a caller that walks a tree has to skip
    // them.
    const std::map<std::string, std::pair<bool, bool>> want = {
        {".", {true, false}}, {"..", {true, false}}, {"a.txt", {false, true}}, {"sub", {true, false}}};
    EXPECT_EQ(seen, want);
}

TEST_F(LinuxFs, DirectoryCallsRefuseMissingOutputs)
{
    dir_handle d = nullptr;
    EXPECT_EQ(vexo_hal_dir_open(dir_.join("missing").c_str(), &d), -1);
    EXPECT_EQ(vexo_hal_dir_open(dir_.path().c_str(), nullptr), -1);
    ASSERT_EQ(vexo_hal_dir_open(dir_.path().c_str(), &d), 0);
    EXPECT_EQ(vexo_hal_dir_read(d, nullptr), -1);
    const char *name = nullptr;
    EXPECT_EQ(vexo_hal_dir_name(nullptr, &name), -1);
    dir_entry e = nullptr;
    // A real entry is needed here, so that each -1 below comes from the null output.
    ASSERT_EQ(vexo_hal_dir_read(d, &e), 0);
    EXPECT_EQ(vexo_hal_dir_name(e, nullptr), -1);
    EXPECT_EQ(vexo_hal_dir_is_directory(e, nullptr), -1);
    EXPECT_EQ(vexo_hal_dir_is_regular(e, nullptr), -1);
    EXPECT_EQ(vexo_hal_dir_close(d), 0);
}

TEST_F(LinuxFs, StreamsReadWriteSeek)
{
    const std::string path = dir_.join("data");
    file_handle f = vexo_hal_fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    // Eight characters, a newline and "xy" make 11 bytes.
    EXPECT_EQ(vexo_hal_fwrite("line one\nxy", 11, f), 11);
    EXPECT_EQ(vexo_hal_fwrite("zz", -1, f), 0);  // a negative length writes nothing
    EXPECT_EQ(vexo_hal_fsync(f), 0);
    EXPECT_EQ(vexo_hal_ftell(f), 11);

    // C requires a seek or flush between writing and reading on a stream opened for both.
    EXPECT_EQ(vexo_hal_fseek(f, 0, 0), 0);
    char line[32] = {};
    ASSERT_NE(vexo_hal_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "line one\n");
    char rest[8] = {};
    // Asks for 8 bytes and gets the 2 left after the 9-byte line, which also sets end-of-file. The
    // zeroed buffer supplies the terminator for the comparison.
    EXPECT_EQ(vexo_hal_fread(rest, sizeof(rest), f), 2);
    EXPECT_STREQ(rest, "xy");
    EXPECT_NE(vexo_hal_feof(f), 0);
    EXPECT_EQ(vexo_hal_fgets(line, sizeof(line), f), nullptr);

    // Two back from the end of 11 is 9, and one on from there is 10. A target before the first
    // byte is refused.
    EXPECT_EQ(vexo_hal_fseek(f, -2, 2), 0);
    EXPECT_EQ(vexo_hal_ftell(f), 9);
    EXPECT_EQ(vexo_hal_fseek(f, 1, 1), 0);
    EXPECT_EQ(vexo_hal_ftell(f), 10);
    EXPECT_EQ(vexo_hal_fseek(f, -100, 0), -1);
    EXPECT_EQ(vexo_hal_fclose(f), 0);
}

TEST_F(LinuxFs, ReadOnlyStreams)
{
    write_file("ten", "0123456789");
    file_handle f = vexo_hal_fopen(dir_.join("ten").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vexo_hal_ftell(f), 0);
    // Seeking to the end and asking for the position gives the file size, here 10.
    EXPECT_EQ(vexo_hal_fseek(f, 0, 2), 0);
    EXPECT_EQ(vexo_hal_ftell(f), 10);
    EXPECT_EQ(vexo_hal_fsync(f), 0);
    // A refused write shows as a count of 0, not as a negative code.
    EXPECT_EQ(vexo_hal_fwrite("x", 1, f), 0);
    EXPECT_EQ(vexo_hal_fclose(f), 0);

    EXPECT_EQ(vexo_hal_fopen(dir_.join("missing").c_str(), "r"), nullptr);
}

}  // namespace
