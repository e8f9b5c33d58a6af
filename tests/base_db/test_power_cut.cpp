// A power cut at every mutating file call of each kind of change: the store
// reopens, no value reads as damaged, and every key holds its old or its new
// value. Each cut is tried with the unsynced bytes kept, dropped, and kept
// for some files only.
#include <functional>
#include <map>
#include <set>
#include <string>

#include "kvs_test_util.h"

using namespace kvs_test;

namespace {

using Values = std::map<std::string, std::string>;  // absent keys are left out

// before holds the values when the change starts, after those once it is complete. A key missing
// from one of the maps may read as absent after a cut.
struct Scenario {
    const char *name;
    std::function<void()> setup;  // from an empty store, which it leaves closed
    std::function<void()> op;     // nullptr: the change under test is the opening itself
    Values before;
    Values after;
};

// Set by the setup of "backup copy", which runs once before all its cuts, and compared after each
// of them.
std::vector<u8> g_old_backup;

// Needs a write before it: exactly one job must run, which proves that a backup was due.
void back_up()
{
    ManualSched::fire();
    ASSERT_EQ(ManualSched::run_jobs(), 1);
}

// Must match kFilled. A is written first into an empty store and so gets record 0, which the
// restore scenario damages.
void open_and_fill()
{
    ASSERT_EQ(simplekv_init(kDir.c_str(), kCallerKey, 16), 0);
    ASSERT_EQ(write_kv("A", std::string(10, 'a')), 0);
    ASSERT_EQ(write_kv("B", std::string(100, 'b')), 0);
    ASSERT_EQ(write_kv("C", "c"), 0);
}

const Values kFilled = {{"A", std::string(10, 'a')}, {"B", std::string(100, 'b')}, {"C", "c"}};

// An empty value removes the key, so these maps cannot expect a stored empty value. v is a copy,
// and kFilled stays as it is.
Values with(Values v, const std::string &key, const std::string &value)
{
    if (value.empty()) {
        v.erase(key);
    } else {
        v[key] = value;
    }
    return v;
}

std::vector<Scenario> scenarios()
{
    const auto filled = [] {
        open_and_fill();
        ASSERT_EQ(simplekv_deinit(), 0);
    };
    return {
        {"new write", filled, [] { write_kv("N", "new"); }, kFilled, with(kFilled, "N", "new")},
        {"in-place rewrite", filled, [] { write_kv("A", std::string(20, 'A')); }, kFilled,
         with(kFilled, "A", std::string(20, 'A'))},
        {"freed-slot reuse",
         [] {
             // Deleting B frees the room of 100 bytes before the change, in which A grows from 10
             // to 60.
             open_and_fill();
             ASSERT_EQ(simplekv_delete("B"), 0);
             ASSERT_EQ(simplekv_deinit(), 0);
         },
         [] { write_kv("A", std::string(60, 'R')); }, with(kFilled, "B", ""),
         with(with(kFilled, "B", ""), "A", std::string(60, 'R'))},
        {"delete", filled, [] { simplekv_delete("A"); }, kFilled, with(kFilled, "A", "")},
        {"format", filled, [] { simplekv_format(); }, kFilled, {}},
        {"backup copy",
         [] {
             open_and_fill();
             back_up();
             // Taken before D is written, so the old backup and the data file differ and the check
             // for a torn backup can tell them apart.
             g_old_backup = FakeFs::get().content(kBak);
             ASSERT_EQ(write_kv("D", "d"), 0);
             ASSERT_EQ(simplekv_deinit(), 0);
         },
         [] {
             // Results are not checked, because the copy may fail once the cut strikes.
             ManualSched::fire();
             ManualSched::run_jobs();
         },
         with(kFilled, "D", "d"), with(kFilled, "D", "d")},
        {"restore at start-up",
         [] {
             open_and_fill();
             back_up();
             // D is newer than the backup, so a restore that simply put the backup in place of the
             // data file would lose it and fail.
             ASSERT_EQ(write_kv("D", "d"), 0);
             ASSERT_EQ(simplekv_deinit(), 0);
             // A's value in the data file is damaged; the backup has it.
             vexo::kvs::HdImage h = file_header();
             FakeFs::get().flip(kData, h.rec[0].start + 2);
         },
         nullptr, with(kFilled, "D", "d"), with(kFilled, "D", "d")},
        {"fresh start", [] {}, nullptr, {}, {}},
    };
}

// Judges one key by itself. For "delete", A may read as ten 'a' or give -3, since after lacks it.
// Any other code, damage included, is refused.
bool allowed(const Values &before, const Values &after, const std::string &key, i32 rc, const std::string &got)
{
    const auto b = before.find(key);
    const auto a = after.find(key);
    if (rc == -3) {
        return b == before.end() || a == after.end();
    }
    return rc == 0 && ((b != before.end() && b->second == got) || (a != after.end() && a->second == got));
}

class PowerCut : public StoreTest {};

TEST_F(PowerCut, EveryCutLeavesOldOrNewValues)
{
    u32 runs = 0;
    for (const Scenario &sc : scenarios()) {
        SCOPED_TRACE(sc.name);
        FakeFs &fs = FakeFs::get();
        fs.install();
        ManualSched::install();
        sc.setup();
        // The store is closed here, and every run below starts from these same files.
        const auto snap = fs.snapshot();
        // Keys from both sides, so that deleted and newly added ones are checked alike.
        std::set<std::string> keys;
        for (const auto &kv : sc.before) {
            keys.insert(kv.first);
        }
        for (const auto &kv : sc.after) {
            keys.insert(kv.first);
        }

        // How many mutating calls the change makes.
        fs.restore(snap);
        // The opening comes before the count starts, so only calls of the change are counted. With
        // no op, the opening is the change and is counted.
        if (sc.op) {
            ASSERT_EQ(simplekv_init(kDir.c_str(), kCallerKey, 16), 0);
            if (std::string(sc.name) == "backup copy") {
                ASSERT_EQ(write_kv("D", "d"), 0);  // arms the timer again
            }
        }
        const u64 first = fs.mutating_calls();
        sc.op ? sc.op() : (void)simplekv_init(kDir.c_str(), kCallerKey, 16);
        const u64 calls = fs.mutating_calls() - first;
        ASSERT_GT(calls, 0u);
        simplekv_deinit();

        // One more than the calls counted: with 5 calls, n runs from 1 to 6, and the last cut
        // comes only after the whole change. Three kinds of loss make that 18 runs.
        for (u64 n = 1; n <= calls + 1; ++n) {
            for (const auto loss : {FakeFs::Loss::KeepAll, FakeFs::Loss::DropUnsynced, FakeFs::Loss::Random}) {
                SCOPED_TRACE(::testing::Message() << "cut at call " << n << " loss " << static_cast<int>(loss));
                fs.restore(snap);
                ManualSched::install();
                if (sc.op) {
                    ASSERT_EQ(simplekv_init(kDir.c_str(), kCallerKey, 16), 0);
                    if (std::string(sc.name) == "backup copy") {
                        ASSERT_EQ(write_kv("D", "d"), 0);
                    }
                }
                // Set after the same preparation as in the counting pass; if the two differed, n
                // would point at other calls.
                fs.cut_at(n);
                sc.op ? sc.op() : (void)simplekv_init(kDir.c_str(), kCallerKey, 16);
                simplekv_deinit();
                // n serves as the seed, so a failing random loss can be repeated.
                fs.reboot(loss, static_cast<unsigned>(n));

                ASSERT_EQ(simplekv_init(kDir.c_str(), kCallerKey, 16), 0);
                for (const std::string &key : keys) {
                    std::vector<u8> v;
                    const i32 rc = read_kv(key, &v);
                    const std::string got(v.begin(), v.end());
                    EXPECT_TRUE(allowed(sc.before, sc.after, key, rc, got)) << key << " rc " << rc << " " << got;
                }
                if (fs.exists(kBak) && std::string(sc.name) == "backup copy") {
                    const std::vector<u8> bak = fs.content(kBak);
                    // The copy must be whole: the earlier backup or the present data file, byte
                    // for byte. A half-written one equals neither.
                    EXPECT_TRUE(bak == g_old_backup || bak == fs.content(kData)) << "torn backup";
                }
                // The reopened store must also take new writes. The probe key is gone again with
                // the next restore.
                EXPECT_EQ(write_kv("probe", "p"), 0);
                ASSERT_EQ(simplekv_deinit(), 0);
                ++runs;
            }
        }
    }
    RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace

namespace {

// A store whose journal is missing (lost, or never made): the journal made
// at the opening must outlive a power cut in the first change, whose torn
// bytes only it can redo. A change reported done is never lost.
TEST_F(PowerCut, JournalMadeAtTheOpeningOutlivesACut)
{
    FakeFs &fs = FakeFs::get();
    ASSERT_EQ(simplekv_init(kDir.c_str(), kCallerKey, 16), 0);
    ASSERT_EQ(write_kv("k", "old"), 0);
    ASSERT_EQ(simplekv_deinit(), 0);
    fs.erase(kJournal);
    const auto snap = fs.snapshot();
    for (u64 n = 1; n <= 12; ++n) {
        for (unsigned seed = 0; seed < 16; ++seed) {
            SCOPED_TRACE(::testing::Message() << "cut at call " << n << " seed " << seed);
            fs.restore(snap);
            ASSERT_EQ(simplekv_init(kDir.c_str(), kCallerKey, 16), 0);
            // The cut counts from after the opening, so the new journal has to be safe on its own
            // by then: the random loss may drop whatever was left unsynced.
            fs.cut_at(n);
            const i32 rc = write_kv("k", "new");
            simplekv_deinit();
            fs.reboot(FakeFs::Loss::Random, seed);
            ASSERT_EQ(simplekv_init(kDir.c_str(), kCallerKey, 16), 0);
            std::vector<u8> v;
            ASSERT_EQ(read_kv("k", &v), 0);
            const std::string got(v.begin(), v.end());
            // "new" is fine even if the write reported an error, as the cut may strike late. "old"
            // is accepted only with an error.
            EXPECT_TRUE(got == "new" || (rc != 0 && got == "old")) << "rc " << rc << " read " << got;
            ASSERT_EQ(simplekv_deinit(), 0);
        }
    }
}

}  // namespace
