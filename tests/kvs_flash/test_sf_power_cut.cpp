// Power cuts at every erase and program of the flash key-value store's
// changes, and of the openings that repair and convert: after power comes
// back and the store is reopened, every name holds its old or its new value,
// every other name is intact, and no value fails its checksum.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "ram_flash.h"
#include "sf_glue.h"
#include "sf_test_env.h"

namespace {

using namespace sf_test;
using Values = std::map<std::string, std::string>;
using vexo_test::TornWrite;

i32 app_write(const std::string &name, const std::string &value)
{
    return sf_app_write(name.c_str(), reinterpret_cast<const u8 *>(value.data()), static_cast<u32>(value.size()));
}

i32 open_store() { return simple_flash_app_init(kKey, static_cast<int>(SF_KEY_LEN)); }

// Each name of before and after holds one of its two values (a name missing
// from a map may be absent); a read never fails otherwise.
void expect_old_or_new(const Values &before, const Values &after, const std::string &where)
{
    std::set<std::string> names;
    for (const auto &kv : before) {
        names.insert(kv.first);
    }
    for (const auto &kv : after) {
        names.insert(kv.first);
    }
    for (const std::string &name : names) {
        u8 *value = nullptr;
        u32 len = 0;
        const i32 rc = sf_read(vexo::sf::hand, name.c_str(), &value, &len);
        const auto old_v = before.find(name);
        const auto new_v = after.find(name);
        if (rc == SF_ERR_NOT_FOUND) {
            EXPECT_TRUE(old_v == before.end() || new_v == after.end()) << where << ": " << name << " lost";
            continue;
        }
        ASSERT_EQ(rc, SF_OK) << where << ": " << name;
        const std::string got(reinterpret_cast<char *>(value), len);
        Free(value);
        EXPECT_TRUE((old_v != before.end() && got == old_v->second) || (new_v != after.end() && got == new_v->second))
            << where << ": " << name << " holds neither value";
    }
}

class SfPowerCut : public ::testing::Test {
protected:
    void SetUp() override { install_env(); }
    void TearDown() override { simple_flash_app_uninit(); }

    // A prepared store holding values.
    static void make_store(const Values &values)
    {
        ASSERT_EQ(simple_flash_app_factory_init(kKey, static_cast<int>(SF_KEY_LEN)), 0);
        for (const auto &[name, value] : values) {
            ASSERT_EQ(app_write(name, value), 0) << name;
        }
        simple_flash_app_uninit();
    }

    // Runs op on the flash as it is now, once without a cut and then once
    // for every erase and program it makes, cut there in each tearing mode.
    // With open_first the store is opened before op; otherwise op opens it.
    void sweep(const Values &before, const Values &after, bool open_first, const std::function<void()> &op)
    {
        const std::vector<u8> image = vexo_test::ram_flash_snapshot();
        const auto start = [&] {
            vexo_test::ram_flash_load(image);
            if (open_first) {
                ASSERT_EQ(open_store(), 0);
            }
            vexo_test::ram_flash_reset_counters();
        };
        start();
        op();
        const u32 mutations = vexo_test::ram_flash_mutations();
        ASSERT_GT(mutations, 0u);
        simple_flash_app_uninit();
        ASSERT_EQ(open_store(), 0);
        expect_old_or_new(after, after, "without a cut");
        simple_flash_app_uninit();

        for (TornWrite torn : {TornWrite::kNone, TornWrite::kHalf, TornWrite::kFull}) {
            for (u32 n = 1; n <= mutations; ++n) {
                const std::string where =
                    "cut at " + std::to_string(n) + "/" + std::to_string(mutations) + " torn " +
                    std::to_string(static_cast<int>(torn));
                start();
                vexo_test::ram_flash_cut_power_at(n, torn);
                op();
                ASSERT_TRUE(vexo_test::ram_flash_power_is_cut()) << where;
                vexo_test::ram_flash_restore_power();
                simple_flash_app_uninit();

                ASSERT_EQ(open_store(), 0) << where;
                expect_old_or_new(before, after, where);
                // The store goes on working after the repair.
                ASSERT_EQ(app_write("probe", "after the cut"), 0) << where;
                u8 *value = nullptr;
                ASSERT_EQ(sf_app_read("probe", &value, nullptr), 0) << where;
                Free(value);
                simple_flash_app_uninit();
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }

    static Values base_values()
    {
        Values v;
        for (const char *n : {"a", "b", "c", "wide"}) {
            v[n] = make_value(n, 300);
        }
        return v;
    }
};

TEST_F(SfPowerCut, SingleBlockWriteOfANewName)
{
    const Values before = base_values();
    make_store(before);
    Values after = before;
    after["n"] = make_value("n", 200, 1);
    sweep(before, after, true, [] { app_write("n", make_value("n", 200, 1)); });
}

TEST_F(SfPowerCut, SingleBlockRewrite)
{
    const Values before = base_values();
    make_store(before);
    Values after = before;
    after["a"] = make_value("a", 250, 1);
    sweep(before, after, true, [] { app_write("a", make_value("a", 250, 1)); });
}

TEST_F(SfPowerCut, WriteSpanningThreeBlocks)
{
    const Values before = base_values();
    make_store(before);
    Values after = before;
    after["wide"] = make_value("wide", 80 * kPage - 7, 1);
    std::set<u32> blocks;
    sweep(before, after, true, [&blocks] {
        app_write("wide", make_value("wide", 80 * kPage - 7, 1));
        if (blocks.empty()) {
            sf_index_s *rec = nullptr;
            if (vexo::sf::__sf_find_index(vexo::sf::hand, "wide", &rec) == SF_OK) {
                for (u32 i = 0; i < rec->elem_cnt; ++i) {
                    blocks.insert(rec->elems()[i].block);
                }
            }
        }
    });
    EXPECT_GE(blocks.size(), 3u);
}

TEST_F(SfPowerCut, Delete)
{
    const Values before = base_values();
    make_store(before);
    Values after = before;
    after.erase("b");
    sweep(before, after, true, [] { sf_app_delete("b"); });
}

TEST_F(SfPowerCut, PrefixDelete)
{
    Values before = base_values();
    for (const char *n : {"p1", "p2", "p3"}) {
        before[n] = make_value(n, 140);
    }
    make_store(before);
    Values after = before;
    for (const char *n : {"p1", "p2", "p3"}) {
        after.erase(n);
    }
    sweep(before, after, true, [] { sf_app_fuzzy_delete("p"); });
}

TEST_F(SfPowerCut, RepairAtOpening)
{
    const Values before = base_values();
    make_store(before);
    // A rewrite cut at its block erase: the block is gone, its copy waits
    // in the swap area.
    ASSERT_EQ(open_store(), 0);
    vexo_test::ram_flash_reset_counters();
    vexo_test::ram_flash_cut_power_at(3, TornWrite::kHalf);
    app_write("c", make_value("c", 100, 1));
    vexo_test::ram_flash_restore_power();
    simple_flash_app_uninit();
    sweep(before, before, false, [] { open_store(); });
}

TEST_F(SfPowerCut, ConversionOfAnUnencryptedArea)
{
    Values values;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "plain" + std::to_string(i);
        values[name] = make_value(name, 90 * static_cast<u32>(i) + 3);
    }
    write_unencrypted_area(values);
    sweep(values, values, false, [] { open_store(); });
}

}  // namespace
