// The device user flags record: defaults, the host's settings, and one
// record however many threads make the first call at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "runtime_base.h"
#include "vexo_devos.h"

namespace
{

// Runs body in a forked child (a fresh record) and expects exit code 0.
template <typename Body>
void in_child(Body body)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The return value of body is how the child reports, so the tests use exit codes there
        // instead of GoogleTest checks. _exit leaves without running the static destructors and
        // exit handlers inherited from the parent.
        _exit(body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so a crash fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class DevosFlags : public ::testing::Test
{
   protected:
    static void SetUpTestSuite() { vexo_test::start_runtime_base(); }
};

TEST_F(DevosFlags, NothingSetMeansNoFlagAndNoApi)
{
    in_child([] {
        const char *api = "untouched";
        const char *ver = "untouched";
        // Code 1 means that a getter reported something as set, code 2 that an output was written
        // although nothing was.
        if (devos_get_udf_ignore_upgrade() != 0 || devos_get_udf_active(&api, &ver) != 0) {
            return 1;
        }
        return (strcmp(api, "untouched") == 0 && strcmp(ver, "untouched") == 0) ? 0 : 2;
    });
}

TEST_F(DevosFlags, EightThreadsRacingTheFirstCallMakeOneRecord)
{
    in_child([] {
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<devos_s *> got(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // A start barrier: the threads spin until all eight run, so their first calls fall
            // together. Each writes its own slot of got, which needs no lock; i is captured by
            // value because the loop goes on changing it.
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kThreads) {
                }
                got[i] = _devos_get_instance();
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        // Equal pointers collapse in the set, so eight calls that got one record leave one
        // element.
        const std::set<devos_s *> distinct(got.begin(), got.end());
        return (distinct.size() == 1 && *distinct.begin() != nullptr) ? 0 : 1;
    });
}

TEST_F(DevosFlags, AnyNonZeroIgnoreFlagCountsAsSet)
{
    ASSERT_EQ(devos_set_udf_ignore_upgrade(2), 0);
    EXPECT_NE(devos_get_udf_ignore_upgrade(), 0);
    EXPECT_EQ(devos_get_udf_ignore_upgrade(), 2);
    ASSERT_EQ(devos_set_udf_ignore_upgrade(0), 0);
    EXPECT_EQ(devos_get_udf_ignore_upgrade(), 0);
}

TEST_F(DevosFlags, ANullTextKeepsTheEarlierActivationApi)
{
    // Static, because the record keeps these pointers and not copies of the text. The checks below
    // therefore compare addresses.
    static const char kApi[] = "custom.device.active";
    static const char kVer[] = "9.9";
    ASSERT_EQ(devos_set_udf_active(kApi, kVer), 0);
    EXPECT_EQ(devos_set_udf_active("other.api", nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(devos_set_udf_active(nullptr, "1.0"), OPRT_INVALID_PARM);
    const char *api = nullptr;
    const char *ver = nullptr;
    ASSERT_EQ(devos_get_udf_active(&api, &ver), 1);
    EXPECT_EQ(api, kApi) << "the host's own pointer is kept";
    EXPECT_EQ(ver, kVer);
    // A missing output gives 0, the same answer as when no API was set, although one is.
    EXPECT_EQ(devos_get_udf_active(nullptr, &ver), 0);
}

}  // namespace
