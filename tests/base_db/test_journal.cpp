// The journal as a run of records: one sync commits a write, the data file
// follows unsynced and is synced at checkpoints, the header CRCs are kept
// from what a change touched, and a power cut anywhere in a run that wraps
// around, or in a close, loses no change reported done.
#include <string.h>

#include <map>
#include <random>
#include <string>

#include "kvs_test_util.h"
#include "simplekv_crc.h"
#include "vexo_settings.h"

using namespace kvs_test;
using vexo::kvs::HdImage;

namespace {

using Values = std::map<std::string, std::string>;  // absent keys are left out

// ---- the CRC arithmetic ------------------------------------------------

TEST(HeaderCrc, ShiftIsRunningOverZeroBytes)
{
    std::mt19937 rng(7);
    for (const u32 len : {0u, 1u, 3u, 56u, 4096u, 28700u}) {
        std::vector<u8> msg(len);
        for (u8 &b : msg) {
            b = static_cast<u8>(rng());
        }
        const u32 start = rng();
        EXPECT_EQ(hash_crc32i_update(start, msg.data(), len),
                  vexo::kvs::crc::shift(start, len) ^ hash_crc32i_update(0, msg.data(), len))
            << len;
    }
}

HdImage sealed_with(u32 count)
{
    HdImage img{};
    vexo::kvs::fresh_header(&img);
    for (u32 i = 0; i < count; ++i) {
        img.rec[i].valid = 1;
        snprintf(img.rec[i].key, sizeof(img.rec[i].key), "key%u", i);
        img.rec[i].size = 100;
        img.rec[i].start = vexo::kvs::kHdSize + 100 * i;
        img.rec[i].datalen = 80;
        img.rec[i].crc32 = i * 2654435761u;
    }
    img.hd.mag_rec_cnt = count;
    vexo::kvs::seal_header(&img);
    return img;
}

TEST(HeaderCrc, SealFromWhatChangedMatchesAWholeSeal)
{
    struct Case {
        const char *what;
        u32 count;
        void (*change)(HdImage &);
    };
    const Case cases[] = {
        {"value rewritten in place", 10, [](HdImage &h) { h.rec[3].crc32 ^= 0x5A5A; }},
        {"moved to a freed slot", 10,
         [](HdImage &h) {
             h.rec[2].valid = 0;
             h.rec[7].valid = 1;
             memcpy(h.rec[7].key, "key2", 5);
         }},
        {"new slot", 10,
         [](HdImage &h) {
             h.rec[10] = h.rec[9];
             h.rec[10].start += 100;
             h.hd.mag_rec_cnt = 11;
         }},
        {"first slot", 0,
         [](HdImage &h) {
             h.rec[0].valid = 1;
             h.hd.mag_rec_cnt = 1;
         }},
        {"last slot", 511,
         [](HdImage &h) {
             h.rec[511].valid = 1;
             h.hd.mag_rec_cnt = 512;
         }},
        {"many deleted", 100,
         [](HdImage &h) {
             for (u32 i = 0; i < 100; i += 3) {
                 h.rec[i].valid = 0;
             }
         }},
        {"formatted", 100, [](HdImage &h) { vexo::kvs::fresh_header(&h); }},
        {"nothing", 5, [](HdImage &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const HdImage cur = sealed_with(c.count);
        HdImage next = cur;
        c.change(next);
        HdImage whole = next;
        vexo::kvs::seal_header(&whole);
        const u32 reg = vexo::kvs::crc::seal_from(cur, vexo::kvs::crc::image_reg(cur), &next);
        EXPECT_EQ(next.hd.crc32, whole.hd.crc32);
        EXPECT_EQ(next.hd.wr_count, whole.hd.wr_count);
        EXPECT_EQ(reg, vexo::kvs::crc::image_reg(whole));
    }
}

// ---- the store ---------------------------------------------------------

constexpr const char *kLimitSetting = "kvs.journal_max_bytes";

class Journal : public StoreTest {
protected:
    void TearDown() override
    {
        StoreTest::TearDown();
        vexo_settings_set(kLimitSetting, nullptr);
    }
};

// A write is one sync (the journal's); the data file's bytes may all be
// lost and the write still stands.
TEST_F(Journal, AWriteIsOneSyncAndNeedsNoDataFileSync)
{
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("a", "1"), 0);
    const u64 syncs = FakeFs::get().file_syncs();
    ASSERT_EQ(write_kv("a", "2"), 0);
    ASSERT_EQ(write_kv("b", std::string(1000, 'b')), 0);
    ASSERT_EQ(simplekv_delete("a"), 0);
    EXPECT_EQ(FakeFs::get().file_syncs() - syncs, 3u);
    const std::vector<u8> data_before = FakeFs::get().content(kData);
    FakeFs::get().cut_at(1);
    simplekv_write("c", reinterpret_cast<const u8 *>("3"), 1);  // dies: the store is gone
    simplekv_deinit();
    FakeFs::get().reboot(FakeFs::Loss::DropUnsynced);
    EXPECT_NE(FakeFs::get().content(kData), data_before);  // the data file lost its changes
    ASSERT_EQ(open_store(), 0);
    std::vector<u8> v;
    EXPECT_EQ(read_kv("a", &v), -3);
    ASSERT_EQ(read_kv("b", &v), 0);
    EXPECT_EQ(std::string(v.begin(), v.end()), std::string(1000, 'b'));
}

// The journal is written over from its start once full: it stays within
// its limit and a restart still finds every value.
TEST_F(Journal, StaysWithinItsLimit)
{
    const u32 limit = vexo::kvs::kHdSize + 1000;
    ASSERT_EQ(vexo_settings_set(kLimitSetting, std::to_string(limit).c_str()), 0);
    ASSERT_EQ(open_store(), 0);
    const u64 syncs = FakeFs::get().file_syncs();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(write_kv("k" + std::to_string(i % 4), std::to_string(i)), 0);
        EXPECT_LE(FakeFs::get().content(kJournal).size(), limit) << i;
    }
    EXPECT_GT(FakeFs::get().file_syncs() - syncs, 20u);  // it did wrap around
    reopen();
    for (int k = 0; k < 4; ++k) {
        std::vector<u8> v;
        ASSERT_EQ(read_kv("k" + std::to_string(k), &v), 0);
        EXPECT_EQ(std::string(v.begin(), v.end()), std::to_string(16 + k));
    }
}

// Too long for B's slot: it moves to a new one.
const std::string kLongB(120, 'B');

// The file grows ahead of the records by a step of zeros, so that most
// commits rewrite bytes it already has and their sync has no size to
// record; the zeros end the run like the end of the file.
TEST_F(Journal, GrowsAheadOfItsRecordsInSteps)
{
    constexpr size_t kStep = 65536;
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("k0", "first"), 0);
    EXPECT_EQ(FakeFs::get().content(kJournal).size(), kStep);
    int i = 1;
    for (; FakeFs::get().content(kJournal).size() == kStep && i < 2000; ++i) {
        const std::string value(100, static_cast<char>('a' + i % 26));
        ASSERT_EQ(write_kv("k" + std::to_string(i % 8), value), 0);
    }
    EXPECT_EQ(FakeFs::get().content(kJournal).size(), 2 * kStep) << "after " << i << " writes";
    simplekv_deinit();
    FakeFs::get().reboot(FakeFs::Loss::DropUnsynced);
    ASSERT_EQ(open_store(), 0);
    std::vector<u8> v;
    ASSERT_EQ(read_kv("k" + std::to_string((i - 1) % 8), &v), 0);
    EXPECT_EQ(std::string(v.begin(), v.end()), std::string(100, static_cast<char>('a' + (i - 1) % 26)));
}

// The journal as earlier versions wrote it: every record's header whole.
std::vector<u8> with_whole_headers(const std::vector<u8> &jnl, u32 *parts_records)
{
    constexpr u32 kWhole = 0x4A4B5856;
    constexpr u32 kParts = 0x444B5856;
    struct Head {
        u32 magic, body_len, base_wr, base_crc, new_wr, new_crc, pieces, hd_parts;
    };
    auto u32_at = [](const u8 *p) {
        u32 v;
        memcpy(&v, p, sizeof(v));
        return v;
    };
    std::vector<u8> out;
    std::vector<u8> img(vexo::kvs::kHdSize);
    size_t at = 0;
    while (at + sizeof(Head) <= jnl.size()) {
        Head h;
        memcpy(&h, &jnl[at], sizeof(h));
        if (h.magic != kWhole && h.magic != kParts) {
            break;
        }
        const u8 *body = &jnl[at + sizeof(h)];
        size_t p = 0;
        for (u32 i = 0; i < h.pieces; ++i) {
            p += 8 + u32_at(body + p + 4);
        }
        const size_t data_len = p;
        if (h.magic == kWhole) {
            memcpy(img.data(), body + p, img.size());
        } else {
            ++*parts_records;
            for (u32 i = 0; i < h.hd_parts; ++i) {
                const u32 len = u32_at(body + p + 4);
                memcpy(&img[u32_at(body + p)], body + p + 8, len);
                p += 8 + len;
            }
        }
        Head whole = h;
        whole.magic = kWhole;
        whole.hd_parts = 0;
        whole.body_len = static_cast<u32>(data_len + img.size());
        std::vector<u8> rec(sizeof(whole));
        memcpy(rec.data(), &whole, sizeof(whole));
        rec.insert(rec.end(), body, body + data_len);
        rec.insert(rec.end(), img.begin(), img.end());
        const u32 crc = hash_crc32i_total(rec.data(), static_cast<u32>(rec.size()));
        rec.insert(rec.end(), reinterpret_cast<const u8 *>(&crc), reinterpret_cast<const u8 *>(&crc) + 4);
        out.insert(out.end(), rec.begin(), rec.end());
        at += sizeof(h) + h.body_len + 4;
    }
    return out;
}

// A journal left by an earlier version, whose records all carry the whole
// header, is still finished at the start.
TEST_F(Journal, AJournalOfWholeHeadersIsFinished)
{
    FakeFs &fs = FakeFs::get();
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("A", "a1"), 0);
    ASSERT_EQ(write_kv("B", "b1"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    const std::vector<u8> data_before = fs.content(kData);

    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("A", "a2"), 0);
    ASSERT_EQ(write_kv("N", "new"), 0);
    ASSERT_EQ(write_kv("B", kLongB), 0);  // moves to a new slot
    u32 parts_records = 0;
    const std::vector<u8> old_style = with_whole_headers(fs.content(kJournal), &parts_records);
    ASSERT_EQ(parts_records, 2u);
    ASSERT_EQ(simplekv_deinit(), 0);
    // As if none of the three changes had reached the data file.
    fs.put(kData, data_before);
    fs.put(kJournal, old_style);

    ASSERT_EQ(open_store(), 0);
    for (const auto &kv : Values{{"A", "a2"}, {"N", "new"}, {"B", kLongB}}) {
        std::vector<u8> v;
        ASSERT_EQ(read_kv(kv.first, &v), 0) << kv.first;
        EXPECT_EQ(std::string(v.begin(), v.end()), kv.second);
    }
}

// Steps of the sweep below; a step's result counts as done only when it is 0.
struct Step {
    const char *key;
    const char *value;  // nullptr: delete; key nullptr: close the store
};

// With a journal that holds a whole header and one change's parts of it,
// the third and the fifth change come after checkpoints, written over the
// first record, and the close leaves the last change (made of parts) alone
// at the journal's start, its header made whole.
const std::string kTwoRecords = std::to_string(vexo::kvs::kHdSize + 500);
const Step kSteps[] = {
    {"A", "a2"}, {"N", "new"}, {"B", kLongB.c_str()}, {"A", nullptr}, {"C", "c2"}, {"N", "newer"}, {nullptr, nullptr},
};

Values after(Values v, const Step &s)
{
    if (s.key == nullptr) {
        return v;
    }
    if (s.value == nullptr) {
        v.erase(s.key);
    } else {
        v[s.key] = s.value;
    }
    return v;
}

i32 run(const Step &s)
{
    if (s.key == nullptr) {
        return simplekv_deinit();
    }
    return s.value == nullptr ? simplekv_delete(s.key) : write_kv(s.key, s.value);
}

TEST_F(Journal, PowerCutAnywhereAcrossCheckpointsAndCloseLosesNoDoneChange)
{
    FakeFs &fs = FakeFs::get();
    ASSERT_EQ(vexo_settings_set(kLimitSetting, kTwoRecords.c_str()), 0);
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(write_kv("A", "a1"), 0);
    ASSERT_EQ(write_kv("B", "b1"), 0);
    ASSERT_EQ(write_kv("C", "c1"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    const Values start = {{"A", "a1"}, {"B", "b1"}, {"C", "c1"}};
    const auto snap = fs.snapshot();

    // How many mutating calls the steps make, and that they wrap around.
    ASSERT_EQ(open_store(), 0);
    const u64 first = fs.mutating_calls();
    const u64 syncs = fs.file_syncs();
    for (const Step &s : kSteps) {
        ASSERT_EQ(run(s), 0);
    }
    const u64 calls = fs.mutating_calls() - first;
    // Six commits, two checkpoints and the close's data and journal syncs.
    EXPECT_EQ(fs.file_syncs() - syncs, 10u);

    u32 runs = 0;
    for (u64 n = 1; n <= calls; ++n) {
        for (const auto loss : {FakeFs::Loss::KeepAll, FakeFs::Loss::DropUnsynced, FakeFs::Loss::Random,
                                FakeFs::Loss::RandomPages}) {
            SCOPED_TRACE(::testing::Message() << "cut at call " << n << " loss " << static_cast<int>(loss));
            fs.restore(snap);
            ASSERT_EQ(open_store(), 0);
            fs.cut_at(n);
            Values done = start;
            Values in_flight = start;
            for (const Step &s : kSteps) {
                in_flight = after(done, s);
                if (run(s) != 0) {
                    break;
                }
                done = in_flight;
            }
            simplekv_deinit();
            fs.reboot(loss, static_cast<unsigned>(n));

            ASSERT_EQ(open_store(), 0);
            Values got;
            for (const char *key : {"A", "B", "C", "N"}) {
                std::vector<u8> v;
                const i32 rc = read_kv(key, &v);
                ASSERT_TRUE(rc == 0 || rc == -3) << key << " rc " << rc;
                if (rc == 0) {
                    got[key] = std::string(v.begin(), v.end());
                }
            }
            EXPECT_TRUE(got == done || got == in_flight);
            EXPECT_EQ(write_kv("probe", "p"), 0);
            ASSERT_EQ(simplekv_deinit(), 0);
            ++runs;
        }
    }
    RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace
