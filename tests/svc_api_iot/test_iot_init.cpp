// The library start-up: its steps in order, a start that fails part-way and
// is retried, what the optional parameter record changes, and the priority
// hook of the DNS cache.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "group_scene_serve.h"
#include "gw_intf.h"
#include "iot_init_step_hook.h"
#include "log_capture.h"
#include "log_seq_priv.h"
#include "online_log.h"
#include "online_log_priv.h"
#include "store_dir.h"
#include "vexo_iot_com_api.h"

namespace
{

std::mutex mu;
std::vector<u32> steps;
u32 fail_step = 0;
i32 fail_code = 0;
std::vector<std::string> log_inits;

constexpr u32 kOnlineLogStep = 8;

// What the online log service was started with, as "env|path".
void record_log_init()
{
    char env[ONLINE_LOG_ENV_LEN];
    char path[256];
    if (vexo::online_log::init_args_for_test(env, path, sizeof(path))) {
        log_inits.push_back(std::string(env) + "|" + path);
    }
}

i32 record_step(u32 step, i32 result)
{
    std::lock_guard<std::mutex> lock(mu);
    steps.push_back(step);
    if (step == kOnlineLogStep && result == 0) {
        record_log_init();
    }
    return step == fail_step ? fail_code : result;
}

// A started member store writes the flag byte into its directory when it
// clears its files; a store that never started has no directory to write.
bool member_store_on(const vexo_test::TempDir &dir)
{
    const std::string flag = dir.join("grp_sce_flag_file");
    ::remove(flag.c_str());
    (void)group_scene_clear_save_data();
    FILE *f = fopen(flag.c_str(), "rb");
    if (f != nullptr) {
        fclose(f);
    }
    return f != nullptr;
}

class IotInit : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(mu);
        steps.clear();
        log_inits.clear();
        fail_step = 0;
        vexo_iot_set_init_step_hook(record_step);
        // Each test starts the online log (and its recorder) afresh.
        vexo::online_log::release_for_test();
        vexo::log_seq::release_for_test();
        group_scene_serve_stop();  // so each start-up starts the member store again
        // The recorder's files lie beside the prefix it is given: a relative
        // prefix in the temporary directory, the storage path's beside it.
        ASSERT_NE(getcwd(cwd_, sizeof(cwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override
    {
        vexo_iot_set_init_step_hook(nullptr);
        group_scene_serve_stop();
        vexo::online_log::release_for_test();
        vexo::log_seq::release_for_test();
        unlink((dir_.path() + "log_seq_stat").c_str());
        EXPECT_EQ(chdir(cwd_), 0);
    }
    static std::vector<u32> all_steps()
    {
        std::vector<u32> v;
        for (u32 i = 1; i <= 12; ++i) {
            v.push_back(i);
        }
        return v;
    }
    vexo_test::StoreDir dir_;
    char cwd_[4096] = {};
};

TEST_F(IotInit, WithoutRecordRunsEveryStepInOrderWithTheStorageDirectory)
{
    ASSERT_EQ(vexo_iot_init_params(dir_.path().c_str(), nullptr), 0);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(steps, all_steps());
    EXPECT_EQ(log_inits, std::vector<std::string>{"em_sys_env|" + dir_.path()});
    EXPECT_TRUE(member_store_on(dir_)) << "the member store started on the storage directory";
}

TEST_F(IotInit, FailedStepStopsTheStartAndALaterCallRunsAgainFromTheStart)
{
    ASSERT_EQ(vexo_iot_init_params(dir_.path().c_str(), nullptr), 0);  // the services exist already
    vexo_test::LogCapture logs;
    {
        std::lock_guard<std::mutex> lock(mu);
        steps.clear();
        log_inits.clear();
        group_scene_serve_stop();
        fail_step = 6;
        fail_code = -77;
    }
    EXPECT_EQ(vexo_iot_init_params(dir_.path().c_str(), nullptr), -77);
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(steps, (std::vector<u32>{1, 2, 3, 4, 5, 6}));
        EXPECT_TRUE(log_inits.empty());
        EXPECT_FALSE(member_store_on(dir_));
        steps.clear();
        fail_step = 0;
    }
    EXPECT_EQ(logs.count("mqc app init fails -77"), 1);

    EXPECT_EQ(vexo_iot_init_params(dir_.path().c_str(), nullptr), 0);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(steps, all_steps());
}

TEST_F(IotInit, StepsWhoseResultIsNotTestedNeverStopTheStart)
{
    ASSERT_EQ(vexo_iot_init_params(dir_.path().c_str(), nullptr), 0);
    for (u32 untested : {5u, 10u, 12u}) {
        {
            std::lock_guard<std::mutex> lock(mu);
            steps.clear();
            fail_step = untested;
            fail_code = -9;
        }
        EXPECT_EQ(vexo_iot_init_params(dir_.path().c_str(), nullptr), 0) << untested;
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(steps, all_steps()) << untested;
    }
}

// The host owns the record and need not terminate its texts.
TEST_F(IotInit, RecordTextsAreBoundedByTheirFields)
{
    iot_init_params_s params;
    memset(&params, 'x', sizeof(params));
    params.init_db = 0;
    ASSERT_EQ(vexo_iot_init_params(dir_.path().c_str(), &params), 0);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(log_inits, std::vector<std::string>{std::string(IOT_SYS_ENV_LEN - 1, 'x') + "|" +
                                                  std::string(IOT_LOG_SEQ_PATH_LEN - 1, 'x')});
}

TEST_F(IotInit, EmptyLogPathOfARecordIsUsedUnchanged)
{
    iot_init_params_s params = {};
    params.init_db = 1;
    strcpy(params.sys_env, "pre");
    ASSERT_EQ(vexo_iot_init_params(dir_.path().c_str(), &params), 0);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(log_inits, std::vector<std::string>{"pre|"});
}

TEST_F(IotInit, PrioritySaverWritesNothingBeforeActivationOrForAnUnchangedPriority)
{
    ASSERT_EQ(vexo_iot_init_params(dir_.path().c_str(), nullptr), 0);
    gw_cntl_s *gw = get_gw_cntl();
    gw_cntl_set_wsm_stat(GW_WSM_REGISTERED);
    EXPECT_EQ(__save_dns_info(2, 1), 0);
    EXPECT_EQ(gw->gw_wsm.dns_prio, 0);

    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    EXPECT_EQ(__save_dns_info(0, 1), 0);
    EXPECT_EQ(gw->gw_wsm.dns_prio, 0);
    EXPECT_EQ(__save_dns_info(1, 1), 0);
    EXPECT_EQ(gw->gw_wsm.dns_prio, 1);
    gw_cntl_set_wsm_stat(GW_WSM_UNREGISTERED);
    gw->gw_wsm.dns_prio = 0;
}

}  // namespace
