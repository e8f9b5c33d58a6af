// The one-file-per-key store on real files, and its failures on the
// in-memory file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fake_fs.h"
#include "mem_pool.h"
#include "platform_tables.h"
#include "temp_dir.h"
#include "vexo_uf_db.h"

using kvs_test::FakeFs;

namespace {

void put_file(const std::string &path, const std::string &content)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller reads it.
    std::ofstream(path, std::ios::binary) << content;
}

// The length handed back counts the terminator that uf_kv_read adds, so the string ends in a NUL.
// On a failing result the data pointer is neither read nor freed, and the string is empty.
std::string read_back(const std::string &path, i32 *len_out, i32 *rc_out)
{
    u8 *data = nullptr;
    *rc_out = uf_kv_read(path.c_str(), &data, len_out);
    if (*rc_out != 0) {
        return {};
    }
    const std::string out(reinterpret_cast<char *>(data), static_cast<size_t>(*len_out));
    Free(data);
    return out;
}

class UfDb : public ::testing::Test {
protected:
    void SetUp() override { vexo_test::ensure_platform(); }
    vexo_test::TempDir dir_;
};

TEST_F(UfDb, WriteAndReadAsText)
{
    const std::string path = dir_.join("v");
    ASSERT_EQ(uf_kv_write(path.c_str(), reinterpret_cast<const u8 *>("hello"), 5), 0);
    i32 len = 0, rc = 0;
    // Five bytes went in and six come out. The explicit count keeps the NUL inside the expected
    // string.
    EXPECT_EQ(read_back(path, &len, &rc), std::string("hello\0", 6));
    EXPECT_EQ(len, 6);
    EXPECT_FALSE(access((path + ".tmp").c_str(), F_OK) == 0);

    // The length still follows the file size, 5 + 1 = 6, but everything after the first NUL comes
    // back as zeros, so "cd" is lost.
    put_file(path, std::string("ab\0cd", 5));
    EXPECT_EQ(read_back(path, &len, &rc), std::string("ab\0\0\0\0", 6));
}

TEST_F(UfDb, MissingEmptyAndLongFiles)
{
    i32 len = 0, rc = 0;
    read_back(dir_.join("none"), &len, &rc);
    EXPECT_EQ(rc, -18);
    put_file(dir_.join("empty"), "");
    read_back(dir_.join("empty"), &len, &rc);
    EXPECT_EQ(rc, -18);
    // Exactly 4096 bytes without a NUL, and more: cut at 4096, terminated.
    for (const size_t size : {4096u, 5000u}) {
        put_file(dir_.join("big"), std::string(size, 'x'));
        const std::string got = read_back(dir_.join("big"), &len, &rc);
        ASSERT_EQ(rc, 0);
        // 4096 bytes of content plus the terminator; the 5000-byte file loses its last 904 bytes.
        EXPECT_EQ(len, 4097);
        EXPECT_EQ(got, std::string(4096, 'x') + '\0');
    }
}

TEST_F(UfDb, ArgumentsAndZeroLength)
{
    const std::string path = dir_.join("z");
    put_file(path, "old");
    EXPECT_EQ(uf_kv_write(nullptr, reinterpret_cast<const u8 *>("x"), 1), -2);
    EXPECT_EQ(uf_kv_write(path.c_str(), nullptr, 1), -2);
    // An error here does not mean the file was left alone: the three bytes of "old" are gone and
    // the size is 0.
    EXPECT_EQ(uf_kv_write(path.c_str(), reinterpret_cast<const u8 *>("x"), 0), -1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(uf_db_user_param_write(reinterpret_cast<const u8 *>("x"), 0), -2);
    i32 len = 0;
    EXPECT_EQ(uf_db_user_param_read(nullptr, &len), -2);
}

TEST_F(UfDb, UserParamFileLiesInTheWorkingDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process, so it is put back at the end. The checks
    // in between are EXPECTs, which let the test go on to that step.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    EXPECT_EQ(uf_db_user_param_write(reinterpret_cast<const u8 *>("p=1"), 3), 0);
    u8 *data = nullptr;
    i32 len = 0;
    EXPECT_EQ(uf_db_user_param_read(&data, &len), 0);
    EXPECT_EQ(len, 4);
    Free(data);
    EXPECT_EQ(access(dir_.join("user_param_key").c_str(), F_OK), 0);
    ASSERT_EQ(chdir(cwd), 0);
}

// A write that fails anywhere, short or not, or is cut by a power loss,
// leaves the old content whole.
TEST_F(UfDb, FailedOrCutWritesKeepTheOldValue)
{
    FakeFs &fs = FakeFs::get();
    const std::string path = "/uf/value";
    const std::string fresh(100, 'n');
    for (u64 n = 1; n <= 4; ++n) {
        for (int mode = 0; mode < 3; ++mode) {
            SCOPED_TRACE(::testing::Message() << "call " << n << " mode " << mode);
            fs.install();
            fs.put(path, std::vector<u8>(50, 'o'));
            if (mode == 2) {
                fs.cut_at(n);
            } else {
                fs.fail_at(n, mode == 1);
            }
            // Modes 0 and 1 make call n fail, and mode 2 cuts the power there; four calls by three
            // modes give 12 rounds.
            const i32 rc = uf_kv_write(path.c_str(), reinterpret_cast<const u8 *>(fresh.data()), 100);
            if (mode == 2) {
                // What was not synced must be dropped before the content is judged, otherwise a
                // missing sync would go unnoticed.
                fs.reboot(FakeFs::Loss::DropUnsynced);
            }
            const std::vector<u8> now = fs.content(path);
            if (rc == 0) {
                EXPECT_EQ(now, std::vector<u8>(fresh.begin(), fresh.end()));
            } else {
                // A failed write may leave either value but no mixture. Old and new differ in both
                // letter and length, 50 against 100, so a torn file equals neither.
                EXPECT_TRUE(now == std::vector<u8>(50, 'o') || now == std::vector<u8>(fresh.begin(), fresh.end()));
            }
            fs.uninstall();
        }
    }
}

}  // namespace
