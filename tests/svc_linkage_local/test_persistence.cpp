// Stored rules on a real record store in a temporary directory: loading at
// start-up with the id list for the localize report, the bookkeeping
// values, the reset and the old-layout clean-up, many rules and a damaged
// record.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "linkage_test_util.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "scene_linkage.h"
#include "simplekv_fmt.h"
#include "vexo_ws_db.h"

using namespace linkage_test;

namespace
{

// Checks what the module writes to its key-value store and how it reads it back at start-up. The
// fixture keeps the module stopped, so a test first puts rules and counters into the store, then
// calls scene_linkage_module_init() and looks at the rules in memory, the recorded localize
// reports and the log. The order matters, because loading happens inside that call: whatever is to
// be loaded or damaged has to be on disk before it. raw() and put() work on bare keys beneath the
// rule functions, and damage() goes beneath the store itself to its data file.
class Persistence : public ModuleTest
{
   protected:
    void SetUp() override
    {
        // Set before the base SetUp(), so that the module does not start before a test has stored
        // its rules.
        start_module_ = false;
        ModuleTest::SetUp();
    }
    void store(const std::string &id, const std::string &text) { ASSERT_EQ(__store_rule_to_nvram(id.c_str(), text.c_str(), 0), 0); }
    std::string raw(const char *key, u32 *len_out = nullptr)
    {
        u8 *data = nullptr;
        u32 len = 0;
        // A failed read of whatever kind gives "<absent>", so a missing key and an unreadable one
        // look the same here.
        if (wd_common_read(key, &data, &len) != 0) {
            return "<absent>";
        }
        // strnlen() ends the text at the first NUL but never reads past len, so padding is dropped
        // and a value without a NUL is not overrun; len_out still reports the full stored size.
        std::string text(reinterpret_cast<char *>(data), strnlen(reinterpret_cast<char *>(data), len));
        if (len_out != nullptr) {
            *len_out = len;
        }
        Free(data);
        return text;
    }
    void put(const char *key, const char *value)
    {
        ASSERT_EQ(wd_common_write(key, reinterpret_cast<const u8 *>(value), static_cast<i32>(strlen(value) + 1)), 0);
    }
    // Flips a byte of the stored value of key in the data file.
    void damage(const std::string &key)
    {
        const std::string path = dir_ + "vexo_user.db";
        FILE *f = fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        vexo::kvs::HdImage img{};
        ASSERT_EQ(fread(&img, sizeof img, 1, f), 1u);
        bool found = false;
        for (const auto &rec : img.rec) {
            if (rec.valid != 0 && key == rec.key) {
                ASSERT_EQ(fseek(f, static_cast<long>(rec.start) + 1, SEEK_SET), 0);
                const int b = fgetc(f);
                ASSERT_NE(b, EOF);
                // fgetc() has moved the position on by one, and C requires a reposition between a
                // read and a write on an update stream.
                ASSERT_EQ(fseek(f, static_cast<long>(rec.start) + 1, SEEK_SET), 0);
                ASSERT_NE(fputc(b ^ 0x5A, f), EOF);
                found = true;
            }
        }
        fclose(f);
        ASSERT_TRUE(found) << key;
    }
};

TEST_F(Persistence, RulesComeBackAfterARestartWithTheirIdsReported)
{
    store("r1", rule("r1"));
    store("r2", "[" + rule("r2") + "]");  // a single-rule update stores the array
    store("r3", rule("r3", R"("enabled":false)"));
    ASSERT_EQ(__set_real_count_to_nvram(3, 0), 0);
    ASSERT_EQ(scene_linkage_module_init(), 0);
    // Newest first, so r2 precedes r1. The disabled r3 stays out of memory, yet its id is still in
    // the localize report, which runs in the order the rules were stored.
    EXPECT_EQ(rule_ids(0), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_EQ(seams().localized, (std::vector<std::string>{"0:r1,r2,r3"}));
    EXPECT_EQ(__scene_linkage_parse_status_get(0), 1u);
    seams_clear();
    restart();
    EXPECT_EQ(rule_ids(0), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_EQ(seams().localized, (std::vector<std::string>{"0:r1,r2,r3"}));
}

TEST_F(Persistence, LoadingTwiceLoadsOnce)
{
    store("r1", rule("r1"));
    ASSERT_EQ(__set_real_count_to_nvram(1, 0), 0);
    ASSERT_EQ(scene_linkage_module_init(), 0);
    vexo_test::LogCapture log;
    // Start-up has already set the parse status to 1, so this call only logs; a second load would
    // show up as another report or a second r1.
    __load_scene_info_from_disk(0);
    EXPECT_EQ(log.count("scene linkage have parse."), 1);
    EXPECT_EQ(seams().localized.size(), 1u);
    EXPECT_EQ(rule_ids(0).size(), 1u);
}

TEST_F(Persistence, WithoutRealCountNothingIsLoaded)
{
    store("r1", rule("r1"));
    ASSERT_EQ(scene_linkage_module_init(), 0);
    EXPECT_TRUE(rule_ids(0).empty());
    EXPECT_EQ(__scene_linkage_parse_status_get(0), 0u);
    // A stored count of 0 has to act like the missing count above: no rule is loaded and the parse
    // status stays 0.
    ASSERT_EQ(__set_real_count_to_nvram(0, 0), 0);
    ASSERT_EQ(__scene_linkage_parse_and_add_2_mag(rule("mem").c_str(), 0, nullptr), 0);
    __load_scene_info_from_disk(0);  // empties the type in memory all the same
    EXPECT_TRUE(rule_ids(0).empty());
    EXPECT_EQ(__scene_linkage_parse_status_get(0), 0u);
    EXPECT_TRUE(seams().localized.empty());
}

// The real count only sizes the id list at first: every stored rule loads.
TEST_F(Persistence, MoreRulesThanRealCountPlusTenAllLoad)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i) {
        // "rule" plus 16 digits makes 20 characters, the longest id accepted, and the 21st byte
        // holds the NUL.
        char id[21];
        snprintf(id, sizeof id, "rule%016d", i);
        ids.emplace_back(id);
        store(id, rule(id));
    }
    // A count of 1 against 30 stored rules makes the id list outgrow its first size; the report
    // below must still name the 30 ids in order.
    ASSERT_EQ(__set_real_count_to_nvram(1, 0), 0);
    ASSERT_EQ(scene_linkage_module_init(), 0);
    EXPECT_EQ(rule_ids(0).size(), 30u);
    ASSERT_EQ(seams().localized.size(), 1u);
    std::string expected = "0:";
    for (size_t i = 0; i < ids.size(); ++i) {
        expected += (i ? "," : "") + ids[i];
    }
    EXPECT_EQ(seams().localized[0], expected);
}

TEST_F(Persistence, AHugeRealCountStillLoads)
{
    store("r1", rule("r1"));
    // Still fits a signed 32-bit value, so it reads back as a valid count; sizing the id list from
    // it must not stop the load.
    ASSERT_EQ(__set_real_count_to_nvram(2000000000, 0), 0);
    ASSERT_EQ(scene_linkage_module_init(), 0);
    EXPECT_EQ(rule_ids(0), (std::vector<std::string>{"r1"}));
    EXPECT_EQ(seams().localized, (std::vector<std::string>{"0:r1"}));
}

TEST_F(Persistence, DamagedAndUnparsableRecordsAreSkipped)
{
    store("r1", rule("r1"));
    store("r2", rule("r2"));
    store("r3", "not json");
    store("r4", rule("r4"));
    ASSERT_EQ(__set_real_count_to_nvram(4, 0), 0);
    // Has to come before start-up, which is when the record is read.
    damage("sclnk_r2");
    vexo_test::LogCapture log;
    ASSERT_EQ(scene_linkage_module_init(), 0);
    // r4 lies behind both bad records, so its presence shows that the load goes on after a
    // failure. Neither r2 nor r3 is reported: unlike a disabled rule, a rule that cannot be read
    // or parsed drops out of the id list.
    EXPECT_EQ(rule_ids(0), (std::vector<std::string>{"r4", "r1"}));
    EXPECT_EQ(seams().localized, (std::vector<std::string>{"0:r1,r4"}));
    EXPECT_EQ(log.count("unreadable"), 1);
    EXPECT_EQ(log.count("__scene_linkage_parse_and_add_2_mag err,ret:-8."), 1);
}

TEST_F(Persistence, BookkeepingValuesAreThirtyByteDecimalTexts)
{
    u32 len = 0;
    ASSERT_EQ(__add_real_count_to_nvram(1, 0), 0);  // missing counts as 0
    EXPECT_EQ(raw("scn_lnk_real_cnt", &len), "1");
    EXPECT_EQ(len, 30u);
    ASSERT_EQ(__add_real_count_to_nvram(-1, 0), 0);
    ASSERT_EQ(__add_real_count_to_nvram(-1, 0), 0);  // never below 0
    EXPECT_EQ(raw("scn_lnk_real_cnt"), "0");
    // -1 becomes 4294967295, which is 2^32 - 1, whereas the real count above stops at 0.
    ASSERT_EQ(__set_total_count_to_nvram(-1, 0), 0);  // written as unsigned
    EXPECT_EQ(raw("scn_lnk_ttl_cnt"), "4294967295");
    ASSERT_EQ(__set_modify_time_to_nvram(1700000000, 0), 0);
    i32 v = 0;
    ASSERT_EQ(__get_modify_time_from_nvram(0, &v), 0);
    EXPECT_EQ(v, 1700000000);
    ASSERT_EQ(__add_total_count_to_nvram(2, 0), 0);
    // Text that is not a number must make the read fail and leave the caller's variable alone,
    // hence the marker value 77.
    put("scn_lnk_real_cnt", "junk");
    v = 77;
    EXPECT_NE(__get_real_count_from_nvram(0, &v), 0);
    EXPECT_EQ(v, 77);
    // Rule type 1 has no keys at all.
    EXPECT_EQ(__set_real_count_to_nvram(1, 1), -1);
    EXPECT_EQ(__get_real_count_from_nvram(1, &v), -1);
    EXPECT_EQ(__store_rule_to_nvram("r1", "{}", 1), -1);
    EXPECT_EQ(__is_rule_exist_in_flash("r1", 1), 0);
}

TEST_F(Persistence, RuleKeysHoldTheTextWithItsNul)
{
    // With the 20-character id the key "sclnk_" + id is 26 characters long, the longest a rule can
    // need.
    const std::string id20(20, 'k');
    store(id20, rule(id20));
    EXPECT_EQ(__is_rule_exist_in_flash(id20.c_str(), 0), 1);
    u32 len = 0;
    EXPECT_EQ(raw(("sclnk_" + id20).c_str(), &len), rule(id20));
    EXPECT_EQ(len, rule(id20).size() + 1);
    __delete_rule_from_nvram(id20.c_str(), 0);
    EXPECT_EQ(__is_rule_exist_in_flash(id20.c_str(), 0), 0);
}

TEST_F(Persistence, ResetKeepsTheRealCount)
{
    store("r1", rule("r1"));
    ASSERT_EQ(__set_real_count_to_nvram(1, 0), 0);
    ASSERT_EQ(__set_total_count_to_nvram(1, 0), 0);
    ASSERT_EQ(__set_modify_time_to_nvram(5, 0), 0);
    put("other", "x");
    ASSERT_EQ(scene_linkage_module_init(), 0);
    ASSERT_EQ(__scene_linkage_parse_status_get(0), 1u);
    // Removes the rules, the total count and the modify time but leaves the real count and foreign
    // keys, and sets the parse status back to 0 so that a later load is not turned away as already
    // done.
    __reset_scene_info_to_disk(0);
    EXPECT_EQ(raw("scn_lnk_real_cnt"), "1");
    EXPECT_EQ(raw("scn_lnk_ttl_cnt"), "<absent>");
    EXPECT_EQ(raw("sl_modify_time"), "<absent>");
    EXPECT_EQ(raw("sclnk_r1"), "<absent>");
    EXPECT_EQ(raw("other"), "x");
    EXPECT_EQ(__scene_linkage_parse_status_get(0), 0u);
    seams_clear();
    vexo_test::LogCapture log;
    // The real count is still 1, so this load gets past the count check and only then finds that
    // there are no rule ids.
    __load_scene_info_from_disk(0);
    EXPECT_TRUE(rule_ids(0).empty());
    EXPECT_TRUE(seams().localized.empty()) << "an empty list is not reported";
    EXPECT_EQ(log.count("ruleId len is 0."), 1);
}

TEST_F(Persistence, OldLayoutIsRemovedAtStartUp)
{
    put("scene_linkage_cnt", "2");
    put("sl_modify_time", "9");
    put("scene_content_1", "a");
    put("scene_content_2", "b");
    store("r1", rule("r1"));
    ASSERT_EQ(scene_linkage_module_init(), 0);
    EXPECT_EQ(raw("sl_modify_time"), "9");  // no "scene_unit": untouched
    EXPECT_EQ(raw("scene_content_1"), "a");
    // The clean-up belongs to start-up, so the module has to be stopped before the marker key is
    // added and started again after it.
    scene_linkage_module_uninit();
    put("scene_unit", "1");
    ASSERT_EQ(scene_linkage_module_init(), 0);
    for (const char *key : {"scene_unit", "scene_linkage_cnt", "sl_modify_time", "scene_content_1", "scene_content_2"}) {
        EXPECT_EQ(raw(key), "<absent>") << key;
    }
    // Rules under the current "sclnk_" keys must survive the clean-up.
    EXPECT_EQ(raw("sclnk_r1"), rule("r1"));
}

}  // namespace
