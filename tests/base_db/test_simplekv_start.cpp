// Opening the file store: the key file, the choice between data file and
// backup, damaged and older files, and the bounds of what is read.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "kvs_test_util.h"

using namespace kvs_test;
using vexo::kvs::HdImage;
using vexo::kvs::kHdSize;

namespace {

using Values = std::map<std::string, std::string>;

Values read_all(const std::vector<std::string> &keys)
{
    Values out;
    for (const std::string &k : keys) {
        std::vector<u8> v;
        const i32 rc = read_kv(k, &v);
        EXPECT_TRUE(rc == 0 || rc == -3) << k << " " << rc;
        if (rc == 0) {
            out[k] = std::string(v.begin(), v.end());
        }
    }
    return out;
}

enum class FileState { Good, DamagedValue, DamagedHeader, Missing };
enum class KeyState { Present, Absent, Short };

const char *name(FileState s)
{
    switch (s) {
    case FileState::Good:
        return "Good";
    case FileState::DamagedValue:
        return "DamagedValue";
    case FileState::DamagedHeader:
        return "DamagedHeader";
    default:
        return "Missing";
    }
}

const char *name(KeyState s)
{
    return s == KeyState::Present ? "KeyPresent" : s == KeyState::Absent ? "KeyAbsent" : "KeyShort";
}

// Offset of the stored bytes of key in a data file image.
u64 value_offset(const std::vector<u8> &file, const std::string &key)
{
    HdImage img{};
    memcpy(&img, file.data(), sizeof(img));
    for (u32 i = 0; i < img.hd.mag_rec_cnt; ++i) {
        if (img.rec[i].valid != 0 && key == img.rec[i].key) {
            return img.rec[i].start;
        }
    }
    ADD_FAILURE() << "no key " << key;
    return 0;
}

void damage(const std::string &path, FileState state, const std::string &key)
{
    FakeFs &fs = FakeFs::get();
    if (state == FileState::Missing) {
        fs.erase(path);
    } else if (state == FileState::DamagedValue) {
        fs.flip(path, value_offset(fs.content(path), key) + 1);
    } else if (state == FileState::DamagedHeader) {
        fs.flip(path, 33);  // inside record 0's key: the header CRC fails
        // The journal holds the last header written: without it, nothing
        // can mend this one.
        fs.erase(kJournal);
    }
}

// Seals img and makes it the data file's header, with no journal left to
// mend it back.
void put_sealed_header(HdImage img)
{
    img.hd.crc32 = vexo::kvs::header_crc(img);
    std::vector<u8> f = FakeFs::get().content(kData);
    memcpy(f.data(), &img, sizeof(img));
    FakeFs::get().put(kData, f);
    FakeFs::get().erase(kJournal);
}

// Opens a store, writes two values, lets the backup copy them and closes.
void write_two_and_back_up(const std::pair<std::string, std::string> &x,
                           const std::pair<std::string, std::string> &y)
{
    ASSERT_EQ(simplekv_init(kDir.c_str(), kCallerKey, 16), 0);
    ASSERT_EQ(write_kv(x.first, x.second), 0);
    ASSERT_EQ(write_kv(y.first, y.second), 0);
    ManualSched::fire();
    ASSERT_EQ(ManualSched::run_jobs(), 1);
    ASSERT_EQ(simplekv_deinit(), 0);
}

using MatrixParam = std::tuple<FileState, FileState, KeyState>;

class RecoveryMatrix : public StoreTest, public ::testing::WithParamInterface<MatrixParam> {};

// The backup holds A=1, B=2; the data file, newer, A=11, B=2, C=3. The data
// file's damaged value is A's, the backup's B's.
TEST_P(RecoveryMatrix, OpensWithEveryValueThatSurvives)
{
    const auto [data, bak, key] = GetParam();
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("A", "1"), 0);
    ASSERT_EQ(write_kv("B", "2"), 0);
    // Undamaged bystanders in both files: a wrong key is told by values that
    // decrypt to bad padding, and one value alone passes by chance once in
    // about 256 tries.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(write_kv("X" + std::to_string(i), "bystander"), 0);
    }
    ManualSched::fire();
    ASSERT_EQ(ManualSched::run_jobs(), 1);
    ASSERT_EQ(write_kv("A", "11"), 0);
    ASSERT_EQ(write_kv("C", "3"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);

    damage(kData, data, "A");
    damage(kBak, bak, "B");
    if (key == KeyState::Absent) {
        FakeFs::get().erase(kKeyFile);
    } else if (key == KeyState::Short) {
        FakeFs::get().put(kKeyFile, std::vector<u8>(8, 0x42));
    }
    const bool any_file = data != FileState::Missing || bak != FileState::Missing;
    auto readable = [](FileState s) { return s == FileState::Good || s == FileState::DamagedValue; };
    const bool any_value = readable(data) || readable(bak);
    const std::vector<u8> data_before = FakeFs::get().content(kData);

    const i32 rc = open_store();
    // A short key file with data beside it is damage; without a key file,
    // values that do not decrypt under the caller's key are refused.
    if ((key == KeyState::Short && any_file) || (key == KeyState::Absent && any_value)) {
        // Without the key file the values cannot be read: refuse, and touch
        // nothing, rather than start over under another key.
        EXPECT_EQ(rc, -9);
        EXPECT_EQ(FakeFs::get().content(kData), data_before);
        return;
    }
    ASSERT_EQ(rc, 0);
    Values expect;
    if (data == FileState::Good) {
        expect = {{"A", "11"}, {"B", "2"}, {"C", "3"}};
    } else if (data == FileState::DamagedValue) {
        expect = {{"B", "2"}, {"C", "3"}};
        if (bak == FileState::Good || bak == FileState::DamagedValue) {
            expect["A"] = "1";
        }
    } else if (bak == FileState::Good) {
        expect = {{"A", "1"}, {"B", "2"}};
    } else if (bak == FileState::DamagedValue) {
        expect = {{"A", "1"}};
    }
    EXPECT_EQ(read_all({"A", "B", "C"}), expect);
    // Damaged files are kept aside, never overwritten.
    const bool data_damaged = data == FileState::DamagedValue || data == FileState::DamagedHeader;
    EXPECT_EQ(FakeFs::get().exists(kData + "_bad"), data_damaged);
    if (data_damaged) {
        EXPECT_EQ(FakeFs::get().content(kData + "_bad"), data_before);
    }
    const bool bak_used = data != FileState::Good;
    const bool bak_damaged = bak == FileState::DamagedValue || bak == FileState::DamagedHeader;
    EXPECT_EQ(FakeFs::get().exists(kBak + "_bad"), bak_used && bak_damaged);
    // What was opened stays: a restart reads the same.
    reopen();
    EXPECT_EQ(read_all({"A", "B", "C"}), expect);
    EXPECT_EQ(write_kv("D", "4"), 0);
}

std::string matrix_name(const ::testing::TestParamInfo<MatrixParam> &info)
{
    return std::string("Data") + name(std::get<0>(info.param)) + "_Bak" + name(std::get<1>(info.param)) + "_" +
           name(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllStates, RecoveryMatrix,
                         ::testing::Combine(::testing::Values(FileState::Good, FileState::DamagedValue,
                                                              FileState::DamagedHeader, FileState::Missing),
                                            ::testing::Values(FileState::Good, FileState::DamagedValue,
                                                              FileState::DamagedHeader, FileState::Missing),
                                            ::testing::Values(KeyState::Present, KeyState::Absent, KeyState::Short)),
                         matrix_name);

// ---- older formats -----------------------------------------------------

struct PlainRecord {
    std::string key;
    std::string value;
    bool live;
};

// A data file of version 0 (header block of hd_size bytes) or 1 with plain
// values.
std::vector<u8> plain_file(u32 version, u32 hd_size, const std::vector<PlainRecord> &records)
{
    std::vector<u8> file(hd_size, 0);
    HdImage img{};
    img.hd.version = version;
    img.hd.data_hd_size = hd_size;
    img.hd.magic = 0x55AA55AA;
    img.hd.mag_rec_max = (hd_size - 28) / 56;
    img.hd.mag_rec_cnt = static_cast<u32>(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        auto &r = img.rec[i];
        r.valid = records[i].live ? 1 : 0;
        strncpy(r.key, records[i].key.c_str(), sizeof(r.key) - 1);
        r.size = vexo::kvs::slot_size_for(static_cast<u32>(records[i].value.size()));
        r.start = static_cast<u32>(file.size());
        r.datalen = static_cast<u16>(records[i].value.size());
        r.crc32 = hash_crc32i_total(records[i].value.data(), r.datalen);
        file.insert(file.end(), records[i].value.begin(), records[i].value.end());
        file.resize(r.start + r.size, 0);
    }
    img.hd.crc32 = vexo::kvs::header_crc(img);
    memcpy(file.data(), &img, std::min<size_t>(hd_size, sizeof(img)));
    return file;
}

class OlderFormats : public StoreTest {};

TEST_F(OlderFormats, Version1OpensEncryptedUnderTheCallersKey)
{
    FakeFs::get().put(kData, plain_file(1, kHdSize,
                                        {{"ssid", "home-net", true},
                                         {"old", "stale-secret", false},
                                         {"pass", std::string(16, 'p'), true}}));
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(read_all({"ssid", "old", "pass"}), (Values{{"ssid", "home-net"}, {"pass", std::string(16, 'p')}}));
    const std::vector<u8> file = FakeFs::get().content(kData);
    EXPECT_EQ(file_header().hd.version, 2u);
    for (const std::string plain : {"home-net", "stale-secret"}) {
        EXPECT_EQ(std::search(file.begin(), file.end(), plain.begin(), plain.end()), file.end()) << plain;
    }
    // The caller's key now lives in the key file: another caller key reads
    // the same values.
    ASSERT_EQ(simplekv_deinit(), 0);
    const u8 other[16] = {9};
    ASSERT_EQ(simplekv_init(kDir.c_str(), other, 16), 0);
    EXPECT_EQ(read_all({"ssid"}), (Values{{"ssid", "home-net"}}));
}

// Data older than key files, opened with a wrong key: the open is refused
// and the wrong key is not kept, so the right key still opens it later.
TEST_F(OlderFormats, AWrongCallersKeyIsNeverWrittenToTheKeyFile)
{
    FakeFs::get().put(kData, plain_file(1, kHdSize, {{"ssid", "home-net", true}}));
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    FakeFs::get().erase(kKeyFile);
    const u8 wrong[16] = {9};
    EXPECT_EQ(simplekv_init(kDir.c_str(), wrong, 16), -9);
    EXPECT_FALSE(FakeFs::get().exists(kKeyFile));
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(read_all({"ssid"}), (Values{{"ssid", "home-net"}}));
    EXPECT_TRUE(FakeFs::get().exists(kKeyFile));
}

TEST_F(OlderFormats, Version1WithEveryRecordFreedOpensEmpty)
{
    FakeFs::get().put(kData, plain_file(1, kHdSize, {{"a", "x", false}, {"b", "y", false}}));
    ASSERT_EQ(open_store(), 0);
    EXPECT_TRUE(read_all({"a", "b"}).empty());
    EXPECT_EQ(file_header().hd.version, 2u);
}

TEST_F(OlderFormats, Version0WithSmallHeaderMovesItsDataArea)
{
    FakeFs::get().put(kData, plain_file(0, 2048, {{"k1", "v1", true}, {"k2", std::string(300, 'z'), true}}));
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(read_all({"k1", "k2"}), (Values{{"k1", "v1"}, {"k2", std::string(300, 'z')}}));
    const HdImage h = file_header();
    EXPECT_EQ(h.hd.version, 2u);
    EXPECT_EQ(h.rec[0].start, kHdSize);
}

// A plain value too long to be stored encrypted is left out alone: the
// others are converted, the old file is kept aside, and the store opens.
TEST_F(OlderFormats, ValueTooLongToConvertIsLeftOutAlone)
{
    const std::vector<u8> old_file =
        plain_file(1, kHdSize, {{"big", std::string(65520, 'b'), true}, {"small", "s", true}});
    FakeFs::get().put(kData, old_file);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(read_all({"big", "small"}), (Values{{"small", "s"}}));
    EXPECT_EQ(FakeFs::get().content(kData + "_bad"), old_file);
    reopen();
    EXPECT_EQ(read_all({"big", "small"}), (Values{{"small", "s"}}));
}

TEST_F(OlderFormats, Version0ValueFailingItsCrcIsDroppedAlone)
{
    std::vector<u8> file = plain_file(0, 2048, {{"k1", "v1", true}, {"k2", "v2", true}});
    file[2048] ^= 0xFF;
    FakeFs::get().put(kData, file);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(read_all({"k1", "k2"}), (Values{{"k2", "v2"}}));
}

// Headers whose fields point outside what they describe are unusable:
// the store starts empty and keeps the file aside.
TEST_F(OlderFormats, HeadersOutOfBoundsAreRefusedNotFollowed)
{
    struct Case {
        const char *what;
        std::function<void(std::vector<u8> &)> spoil;
    };
    auto set_u32 = [](std::vector<u8> &f, size_t off, u32 v) { memcpy(f.data() + off, &v, 4); };
    auto u32_at = [](const std::vector<u8> &f, size_t off) {
        u32 v = 0;
        memcpy(&v, f.data() + off, 4);
        return v;
    };
    auto reseal = [](std::vector<u8> &f) {
        HdImage img{};
        memcpy(&img, f.data(), sizeof(img));
        img.hd.crc32 = vexo::kvs::header_crc(img);
        memcpy(f.data(), &img, sizeof(img));
    };
    const std::vector<Case> cases = {
        {"v0 header beyond the file", [&](std::vector<u8> &f) { f = plain_file(0, 2048, {{"k", "v", true}}); set_u32(f, 12, 4000); f.resize(3000); }},
        {"v0 header below its head", [&](std::vector<u8> &f) { f = plain_file(0, 2048, {{"k", "v", true}}); set_u32(f, 12, 20); }},
        {"v0 count beyond its block", [&](std::vector<u8> &f) { f = plain_file(0, 2048, {{"k", "v", true}}); set_u32(f, 24, 37); }},
        {"v2 count above the maximum", [&](std::vector<u8> &f) { set_u32(f, 24, 600); reseal(f); }},
        {"v2 other header size", [&](std::vector<u8> &f) { set_u32(f, 12, 30000); reseal(f); }},
        {"v2 other maximum", [&](std::vector<u8> &f) { set_u32(f, 20, 1000); reseal(f); }},
        {"v2 key without its end", [&](std::vector<u8> &f) { memset(f.data() + 28 + 4, 'k', 36); reseal(f); }},
        {"v2 slot inside the header", [&](std::vector<u8> &f) { set_u32(f, 28 + 44, 100); reseal(f); }},
        // Record 0's size field at 28 + 40, its start at 28 + 44.
        {"v2 slot of gigabytes", [&](std::vector<u8> &f) { set_u32(f, 28 + 40, 0xF0000000u); reseal(f); }},
        {"v2 slot behind the file's end", [&](std::vector<u8> &f) { set_u32(f, 28 + 44, static_cast<u32>(f.size()) + 64); reseal(f); }},
        {"v2 slot inside another", [&](std::vector<u8> &f) {
             // A freed second record whose slot lies inside record 0's.
             memcpy(f.data() + 28 + 56, f.data() + 28, 56);
             set_u32(f, 28 + 56, 0);
             set_u32(f, 28 + 56 + 44, u32_at(f, 28 + 44) + 16);
             set_u32(f, 28 + 56 + 40, 16);
             set_u32(f, 24, 2);
             reseal(f);
         }},
        {"unknown version", [&](std::vector<u8> &f) { set_u32(f, 4, 3); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeFs::get().install();
        ASSERT_EQ(open_store(), 0);
        ASSERT_EQ(write_kv("k", "v"), 0);
        ASSERT_EQ(simplekv_deinit(), 0);
        std::vector<u8> f = FakeFs::get().content(kData);
        c.spoil(f);
        FakeFs::get().put(kData, f);
        FakeFs::get().erase(kJournal);
        ASSERT_EQ(open_store(), 0);
        EXPECT_TRUE(read_all({"k"}).empty());
        EXPECT_EQ(FakeFs::get().content(kData + "_bad"), f);
        EXPECT_EQ(write_kv("k", "w"), 0);
        ASSERT_EQ(simplekv_deinit(), 0);
    }
}

// A header that seals right but whose slots overlap is damage like any
// other: the backup's values come back, and the store works on.
TEST_F(OlderFormats, OverlappingSlotsTakeTheBackup)
{
    write_two_and_back_up({"a", "first"}, {"b", "second"});
    HdImage img = file_header();
    ASSERT_EQ(img.hd.mag_rec_cnt, 2u);
    // b's slot now starts inside a's, and a write of a would destroy b.
    img.rec[1].start = img.rec[0].start + 16;
    put_sealed_header(img);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(read_all({"a", "b"}), (Values{{"a", "first"}, {"b", "second"}}));
    EXPECT_TRUE(FakeFs::get().exists(kData + "_bad"));
    ASSERT_EQ(write_kv("a", std::string(60, 'x')), 0);
    EXPECT_EQ(read_all({"a", "b"}), (Values{{"a", std::string(60, 'x')}, {"b", "second"}}));
}

// ---- keys and arguments ------------------------------------------------

class StartUp : public StoreTest {};

TEST_F(StartUp, KeyFileHoldsAPermutedRandomKey)
{
    ASSERT_EQ(open_store(), 0);
    const std::vector<u8> key1 = FakeFs::get().content(kKeyFile);
    ASSERT_EQ(key1.size(), 16u);
    EXPECT_NE(key1, std::vector<u8>(kCallerKey, kCallerKey + 16));
    ASSERT_EQ(simplekv_deinit(), 0);
    FakeFs::get().install();
    ASSERT_EQ(open_store(), 0);
    EXPECT_NE(FakeFs::get().content(kKeyFile), key1);
}

TEST_F(StartUp, CallersKeyIsIgnoredWhenAKeyFileExists)
{
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("a", "1"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    const u8 other[16] = {0xAB};
    ASSERT_EQ(simplekv_init(kDir.c_str(), other, 16), 0);
    EXPECT_EQ(read_all({"a"}), (Values{{"a", "1"}}));
}

TEST_F(StartUp, AKeyFileWithAnotherKeyRefusesTheOpen)
{
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("a", "1"), 0);
    ASSERT_EQ(write_kv("b", "2"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    const std::vector<u8> data = FakeFs::get().content(kData);
    std::vector<u8> key = FakeFs::get().content(kKeyFile);
    key[3] ^= 0x01;
    FakeFs::get().put(kKeyFile, key);
    EXPECT_EQ(open_store(), -9);
    EXPECT_EQ(FakeFs::get().content(kData), data);
    EXPECT_EQ(FakeFs::get().content(kKeyFile), key);
}

TEST_F(StartUp, DataFileThatCannotBeOpenedNeverGetsANewKey)
{
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("a", "1"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    FakeFs::get().erase(kKeyFile);
    FakeFs::get().deny(kData);
    EXPECT_EQ(open_store(), -3);
    EXPECT_FALSE(FakeFs::get().exists(kKeyFile));
}

TEST_F(StartUp, NewKeyFileMustBeWrittenBeforeTheDataFile)
{
    for (u64 n = 1; n <= 3; ++n) {
        FakeFs::get().install();
        FakeFs::get().fail_at(n, false);
        EXPECT_EQ(open_store(), -10) << n;
        EXPECT_FALSE(FakeFs::get().exists(kData));
        EXPECT_FALSE(FakeFs::get().exists(kKeyFile));
    }
}

TEST_F(StartUp, ArgumentsAndDirectoryLength)
{
    EXPECT_EQ(simplekv_init(kDir.c_str(), nullptr, 16), -8);
    EXPECT_EQ(simplekv_init(kDir.c_str(), kCallerKey, 15), -8);
    EXPECT_EQ(simplekv_init(nullptr, kCallerKey, 16), -1);
    const std::string d115 = "/" + std::string(113, 'd') + "/";
    const std::string d114 = "/" + std::string(112, 'd') + "/";
    EXPECT_EQ(simplekv_init(d115.c_str(), kCallerKey, 16), -1);
    ASSERT_EQ(simplekv_init(d114.c_str(), kCallerKey, 16), 0);
    ASSERT_EQ(write_kv("a", "1"), 0);
    ManualSched::fire();
    ASSERT_EQ(ManualSched::run_jobs(), 1);
    EXPECT_TRUE(FakeFs::get().exists(d114 + "vexo_user.db_bak"));
    // A second open changes nothing, whatever it is given.
    EXPECT_EQ(open_store(), 0);
    EXPECT_FALSE(FakeFs::get().exists(kData));
    EXPECT_EQ(read_all({"a"}), (Values{{"a", "1"}}));
}

TEST_F(StartUp, TornHeaderIsMendedFromTheJournal)
{
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("a", "1"), 0);
    ASSERT_EQ(write_kv("b", "2"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    FakeFs::get().flip(kData, 100);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(read_all({"a", "b"}), (Values{{"a", "1"}, {"b", "2"}}));
    EXPECT_FALSE(FakeFs::get().exists(kData + "_bad"));
}

// The new header reached the medium but the rewritten slot did not (one
// sync covers both, and pages go out in any order): the journal brings the
// value back instead of the store dropping the key.
TEST_F(StartUp, SlotLostBehindAWrittenHeaderIsMendedFromTheJournal)
{
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("a", std::string(10, 'a')), 0);
    ASSERT_EQ(write_kv("b", "2"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    const std::vector<u8> old_file = FakeFs::get().content(kData);
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("a", std::string(20, 'A')), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    const vexo::kvs::MAG_REC_S rec = file_header().rec[0];
    ASSERT_STREQ(rec.key, "a");  // rewritten in place
    std::vector<u8> f = FakeFs::get().content(kData);
    std::copy(old_file.begin() + rec.start, old_file.begin() + rec.start + rec.size, f.begin() + rec.start);
    FakeFs::get().put(kData, f);
    ASSERT_FALSE(FakeFs::get().exists(kBak));
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(read_all({"a", "b"}), (Values{{"a", std::string(20, 'A')}, {"b", "2"}}));
    EXPECT_FALSE(FakeFs::get().exists(kData + "_bad"));
}

// Two callers opening at once open one store: the other's handles would
// stay open after the close.
TEST_F(StartUp, ConcurrentOpensOpenTheStoreOnce)
{
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        auto opener = [&] {
            ready += 1;
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
            EXPECT_EQ(open_store(), 0);
        };
        std::thread a(opener);
        std::thread b(opener);
        a.join();
        b.join();
        ASSERT_EQ(simplekv_deinit(), 0);
        ASSERT_EQ(FakeFs::get().open_handles(), 0u) << "round " << round;
    }
}

// A record marked live with another value than 1 is read as live, so its
// slot is never given to another key.
TEST_F(StartUp, RecordMarkedLiveOtherwiseKeepsItsSlot)
{
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("X", "x-value"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    HdImage img = file_header();
    img.rec[0].valid = 2;
    put_sealed_header(img);
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("Y", "y"), 0);
    EXPECT_EQ(read_all({"X", "Y"}), (Values{{"X", "x-value"}, {"Y", "y"}}));
    reopen();
    EXPECT_EQ(read_all({"X", "Y"}), (Values{{"X", "x-value"}, {"Y", "y"}}));
}

// The damaged backup set aside at the opening stays aside after a power cut.
TEST_F(StartUp, DamagedBackupSetAsideSurvivesAPowerCut)
{
    write_two_and_back_up({"A", "1"}, {"B", "2"});
    damage(kData, FileState::DamagedHeader, "A");
    damage(kBak, FileState::DamagedValue, "B");
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    FakeFs::get().reboot(FakeFs::Loss::DropUnsynced);
    EXPECT_TRUE(FakeFs::get().exists(kBak + "_bad"));
    EXPECT_FALSE(FakeFs::get().exists(kBak));
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(read_all({"A", "B"}), (Values{{"A", "1"}}));
}

TEST_F(StartUp, BackupAloneIsRestoredUnderTheKeyFilesKey)
{
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("a", "1"), 0);
    ManualSched::fire();
    ManualSched::run_jobs();
    ASSERT_EQ(simplekv_deinit(), 0);
    FakeFs::get().erase(kData);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(read_all({"a"}), (Values{{"a", "1"}}));
    EXPECT_TRUE(FakeFs::get().exists(kData));
}

}  // namespace
