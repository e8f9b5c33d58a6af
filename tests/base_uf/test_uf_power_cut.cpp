// Power loss and flash errors during directory-changing operations.
//
// Each operation runs once to count its erases and programs; then, for every
// one of them in turn and for each way the interrupted call can leave the
// array, the flash loses power there and the file system is mounted again,
// also with a second power loss during that mount's own recovery. Every file
// must then hold its old or its new contents, the others must be intact, and
// the free count must be exactly what the directory's files leave (no
// sector shared or lost). A second sweep makes the same call fail without a
// reboot and keeps using the mount, filling the flash, before rebooting.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "ram_flash.h"
#include "uf_flash_file_app.h"
#include "uf_flash_file_app_priv.h"
#include "uf_test_util.h"

using namespace vexo_test;
using namespace uf_test;
using vexo::uf::uf_flash_desc;

namespace
{

constexpr u32 kPowerCutBase = 0x300000;
constexpr u32 kPowerCutSector = 1024;
constexpr TornWrite kTornModes[] = {TornWrite::kNone, TornWrite::kHalf, TornWrite::kFull};

using States = std::vector<std::optional<Bytes>>;
using Outcomes = std::map<std::string, States>;

const Bytes kAlpha = pattern(700, 1);
const Bytes kBeta = pattern(1500, 2);
const Bytes kGamma = pattern(300, 3);

// What every file may hold after the operation was cut anywhere; files the
// operation does not touch must keep their contents.
Outcomes outcomes(Outcomes changed)
{
    Outcomes all = {{"alpha", {kAlpha}}, {"beta", {kBeta}}, {"gamma", {kGamma}}, {"delta", {std::nullopt}}};
    for (auto &[name, states] : changed) {
        all[name] = states;
    }
    return all;
}

// Writes through an open handle; the handle is closed whatever happens.
void write_at(const char *name, const char *mode, i32 seek_to, const Bytes &data)
{
    uf_file_s *f = uf_file_open(name, mode);
    if (f == nullptr) {
        return;
    }
    if (seek_to >= 0) {
        uf_file_lseek(f, seek_to, 0);
    }
    u32 n = 0;
    (void)uf_file_write(f, data.data(), static_cast<u32>(data.size()), &n);
    uf_file_close(f);
}

struct Op {
    const char *what;
    std::function<void()> run;
    Outcomes expect;
};

const std::vector<Op> &ops()
{
    static const std::vector<Op> kOps = [] {
        const Bytes alpha2 = pattern(1900, 4);
        const Bytes beta_tail = pattern(600, 5);
        const Bytes beta_mid = pattern(200, 6);
        const Bytes delta = pattern(800, 7);
        const Bytes alpha3 = pattern(300, 8);
        const Bytes gamma_tail = pattern(1400, 9);
        return std::vector<Op>{
            {"overwrite_alpha", [=] { write_at("alpha", "r+", -1, alpha2); },
             outcomes({{"alpha", {kAlpha, alpha2}}})},
            {"append_to_beta", [=] { write_at("beta", "a", -1, beta_tail); },
             outcomes({{"beta", {kBeta, concat(kBeta, beta_tail)}}})},
            {"rewrite_middle_of_beta", [=] { write_at("beta", "r+", 400, beta_mid); },
             outcomes({{"beta", {kBeta, concat(Bytes(kBeta.begin(), kBeta.begin() + 400), beta_mid)}}})},
            {"create_and_write_delta", [=] { write_at("delta", "w", -1, delta); },
             outcomes({{"delta", {std::nullopt, Bytes{}, delta}}})},
            {"delete_gamma", [] { (void)uf_file_delete("gamma"); },
             outcomes({{"gamma", {kGamma, std::nullopt}}})},
            {"reopen_alpha_for_writing", [=] { write_at("alpha", "w", -1, alpha3); },
             outcomes({{"alpha", {kAlpha, Bytes{}, alpha3}}})},
            {"direct_append_to_gamma",
             [=] {
                 uf_file_s *f = uf_file_open("gamma", "a");
                 if (f != nullptr) {
                     u32 n = 0;
                     (void)uf_data_area_write_direct(uf_flash_desc, f, gamma_tail.data(),
                                                     static_cast<u32>(gamma_tail.size()), &n);
                     uf_file_close(f);
                 }
             },
             outcomes({{"gamma", {kGamma, concat(kGamma, gamma_tail)}}})},
        };
    }();
    return kOps;
}

class UfPowerCut : public ::testing::TestWithParam<size_t>
{
   protected:
    void SetUp() override
    {
        ram_flash_install(32 * kPowerCutSector, kPowerCutSector, kPowerCutBase);
        // Two areas with a gap: 12 + 14 sectors.
        desc_ = {kPowerCutSector,
                 2,
                 {{kPowerCutBase, 12 * kPowerCutSector},
                  {kPowerCutBase + 14 * kPowerCutSector, 14 * kPowerCutSector}}};
        ram_flash_set_uf_desc(&desc_);
        ASSERT_EQ(uf_file_app_init(), 0);
        ASSERT_TRUE(app_write("alpha", "w", kAlpha));
        ASSERT_TRUE(app_write("beta", "w", kBeta));
        ASSERT_TRUE(app_write("gamma", "w", kGamma));
        uf_file_app_uninit();
        image_ = ram_flash_snapshot();
    }
    void TearDown() override
    {
        uf_file_app_uninit();
        ram_flash_uninstall();
    }

    // Erases and programs of the operation on a healthy flash; also checks
    // that it then gives the last of its outcomes.
    u32 count_mutations(const Op &op)
    {
        ram_flash_load(image_);
        EXPECT_EQ(uf_file_app_init(), 0);
        ram_flash_reset_counters();
        op.run();
        const u32 m = ram_flash_mutations();
        for (const auto &[name, states] : op.expect) {
            EXPECT_EQ(app_read(name.c_str()), states.back()) << name;
        }
        uf_file_app_uninit();
        return m;
    }

    // Mounts and checks every file against its outcomes and the free count
    // against the files found. Leaves the file system mounted.
    void expect_consistent(const Outcomes &expect, const std::string &where)
    {
        ASSERT_EQ(uf_file_app_init(), 0) << where;
        u32 used = 2;
        for (const auto &[name, states] : expect) {
            const std::optional<Bytes> got = app_read(name.c_str());
            EXPECT_NE(std::find(states.begin(), states.end(), got), states.end())
                << where << ": " << name
                << (got ? " has " + std::to_string(got->size()) + " bytes" : " is missing");
            if (got) {
                used += sectors_of(static_cast<u32>(got->size()), kPowerCutSector);
            }
        }
        EXPECT_EQ(uf_flash_desc->free_sectors, uf_flash_desc->total_sectors - used) << where;
    }

    uf_area_desc_s desc_ = {};
    Bytes image_;
};

TEST_P(UfPowerCut, EveryCutLeavesOldOrNewContents)
{
    const Op &op = ops()[GetParam()];
    const u32 m = count_mutations(op);
    ASSERT_GT(m, 0u);
    for (TornWrite torn : kTornModes) {
        for (u32 k = 1; k <= m; ++k) {
            const std::string where = "cut at " + std::to_string(k) + "/" + std::to_string(m) + " torn " +
                                      std::to_string(static_cast<int>(torn));
            ram_flash_load(image_);
            ASSERT_EQ(uf_file_app_init(), 0);
            ram_flash_reset_counters();
            ram_flash_cut_power_at(k, torn);
            op.run();
            EXPECT_TRUE(ram_flash_power_is_cut()) << where;
            uf_file_app_uninit();
            ram_flash_restore_power();
            const Bytes after_cut = ram_flash_snapshot();

            // The reboot, counting what its recovery writes.
            ram_flash_reset_counters();
            expect_consistent(op.expect, where);
            const u32 recovery = ram_flash_mutations();
            uf_file_app_uninit();

            // A reboot that loses power again during its recovery.
            for (u32 j = 1; j <= recovery; ++j) {
                ram_flash_load(after_cut);
                ram_flash_cut_power_at(j, torn);
                EXPECT_EQ(uf_file_app_init(), -1);
                ram_flash_restore_power();
                expect_consistent(op.expect, where + ", recovery cut at " + std::to_string(j));
                uf_file_app_uninit();
            }
        }
    }
}

TEST_P(UfPowerCut, FailedCallsNeverFreeWhatTheDirectoryStillNames)
{
    const Op &op = ops()[GetParam()];
    const u32 m = count_mutations(op);
    for (u32 k = 1; k <= m; ++k) {
        const std::string where = "error at " + std::to_string(k) + "/" + std::to_string(m);
        ram_flash_load(image_);
        ASSERT_EQ(uf_file_app_init(), 0);
        ram_flash_reset_counters();
        ram_flash_cut_power_at(k, TornWrite::kNone);
        op.run();
        ram_flash_restore_power();

        // Without a reboot, claim every sector the allocator offers.
        const u32 fill = std::min<u32>(uf_flash_desc->free_sectors, UF_FILE_SECTOR_MAX) * kPowerCutSector;
        const Bytes filler = pattern(fill, 42);
        write_at("filler", "w", -1, filler);
        uf_file_app_uninit();

        Outcomes expect = op.expect;
        expect["filler"] = {std::nullopt, Bytes{}, filler};
        expect_consistent(expect, where);
        uf_file_app_uninit();
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, UfPowerCut, ::testing::Range<size_t>(0, ops().size()),
                         [](const auto &info) { return std::string(ops()[info.param].what); });

}  // namespace
