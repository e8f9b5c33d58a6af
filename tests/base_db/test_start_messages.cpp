// What a failed or mended start-up tells: one line naming the cause, never
// a line per value, and a storage path that names a directory.
#include <sys/stat.h>

#include <string>

#include "kvs_test_util.h"
#include "log_capture.h"
#include "platform_tables.h"
#include "temp_dir.h"
#include "uni_log.h"
#include "vexo_ws_db.h"

using namespace kvs_test;

namespace {

class StartMessages : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        CreateLogManageAndInit(LOG_LEVEL_TRACE, 1024, [](const char *) {});
        SetLogManageAttr(LOG_LEVEL_TRACE);
    }

    // A store of many values, closed.
    void fill()
    {
        ASSERT_EQ(open_store(), 0);
        for (int i = 0; i < 12; ++i) {
            ASSERT_EQ(write_kv("key" + std::to_string(i), "value " + std::to_string(i)), 0);
        }
        ASSERT_EQ(simplekv_deinit(), 0);
    }

    static int error_lines(const vexo_test::LogCapture &capture, const std::string &text)
    {
        int n = 0;
        for (const std::string &line : capture.lines()) {
            n += line.find(text) != std::string::npos && line.find(" Err]") != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

struct KeyFileCase {
    const char *name;
    bool erase;  // else a key file of 8 bytes
};

class LostKeyFile : public StartMessages, public ::testing::WithParamInterface<KeyFileCase> {};

// Without its key file the store cannot read its values: the start fails
// with -9 and one line blames the key file, none calls a value damaged.
TEST_P(LostKeyFile, OneLineNamesTheKeyFile)
{
    fill();
    if (GetParam().erase) {
        FakeFs::get().erase(kKeyFile);
    } else {
        FakeFs::get().put(kKeyFile, std::vector<u8>(8, 0x42));
    }
    vexo_test::LogCapture capture;
    EXPECT_EQ(open_store(), -9);
    EXPECT_EQ(capture.count("is damaged"), 0);
    EXPECT_EQ(error_lines(capture, kKeyFile), 1);
    int errors = 0;
    for (const std::string &line : capture.lines()) {
        errors += line.find(" Err]") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(errors, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostKeyFile,
                         ::testing::Values(KeyFileCase{"missing", true}, KeyFileCase{"short", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A journal that cannot be read is passed over: the store opens from its
// data file and says so once.
TEST_F(StartMessages, UnreadableJournalIsToldOnceAndTheDataFileServes)
{
    fill();
    ASSERT_GT(FakeFs::get().content(kJournal).size(), 0u);
    FakeFs::get().fail_reads(kJournal);
    vexo_test::LogCapture capture;
    ASSERT_EQ(open_store(), 0);
    FakeFs::get().fail_reads("");
    EXPECT_EQ(error_lines(capture, kJournal), 1);
    EXPECT_EQ(capture.count("starting from the data file"), 1);
    std::vector<u8> v;
    ASSERT_EQ(read_kv("key11", &v), 0);
    EXPECT_EQ(v, bytes("value 11"));
}

// Storage that cannot be written refuses the start with -3, and the lines
// say which file and why.
TEST_F(StartMessages, ReadOnlyStorageNamesTheCause)
{
    fill();
    FakeFs::get().deny(kData);
    vexo_test::LogCapture capture;
    EXPECT_EQ(ws_db_init(kDir.c_str(), nullptr), -3);
    EXPECT_EQ(error_lines(capture, kData + " cannot be opened for writing: no permission"), 1);
    EXPECT_NE(capture.find_regex("db init fails -3: .*read-only storage or no permission"), "");
}

// A path naming a directory without its "/" puts the files inside it; any
// other path stays a prefix of the file names.
TEST(StoragePath, DirectoryWithoutSlashHoldsTheFiles)
{
    vexo_test::ensure_platform();
    ManualSched::install();
    vexo_test::TempDir tmp;
    const std::string dir = tmp.path() + "/store";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(simplekv_init(dir.c_str(), kCallerKey, 16), 0);
    EXPECT_EQ(write_kv("k", "v"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    struct stat st {};
    EXPECT_EQ(stat((dir + "/vexo_user.db").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/vexo_enckey.db").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "vexo_user.db").c_str(), &st), 0);

    const std::string prefix = tmp.path() + "/pre_";
    ASSERT_EQ(simplekv_init(prefix.c_str(), kCallerKey, 16), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    EXPECT_EQ(stat((prefix + "vexo_user.db").c_str(), &st), 0);
    ManualSched::uninstall();
}

}  // namespace
