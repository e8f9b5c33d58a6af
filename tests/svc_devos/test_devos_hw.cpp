// The host's hardware services: the reset count across simulated boots, the
// LEDs on the 100 ms timer and the buttons' debounce (tick by tick, and one
// run through interrupts and the scanning thread), all over the simulated
// pin driver and the test tick.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "devos_env.h"
#include "fake_clock.h"
#include "key_priv.h"
#include "pin_sim.h"
#include "platform_tables.h"
#include "rst_cnt_priv.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "file_text.h"
#include "temp_dir.h"
#include "thread_names.h"
#include "uni_time_queue.h"
#include "vexo_key.h"
#include "vexo_led.h"
#include "vexo_os_intf.h"
#include "vexo_rst_cnt.h"
#include "wait_until.h"

namespace
{

using vexo_test::wait_until;

using devos_env::advance;

// Each test in a directory of its own, where the reset count's file goes.
class InTempDir : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        vexo::devos::rst_cnt_reset_for_test();
    }
    void TearDown() override { std::filesystem::current_path(old_cwd_); }

    vexo_test::TempDir dir_;
    std::filesystem::path old_cwd_;
};

class DevosHw : public InTempDir
{
   protected:
    static void SetUpTestSuite() { devos_env::start(); }

    void SetUp() override
    {
        InTempDir::SetUp();
        vexo_test::PinSim::install();
    }
};

std::string read_file(const std::string &path)
{
    return vexo_test::file_text(path);
}

// ---- reset by power-cycle count ----

std::atomic<int> g_resets{0};
void on_reset()
{
    ++g_resets;
}

struct BootCase {
    const char *name;
    std::string stored;  // "" no file
    i32 reason;
    std::string after;
    int resets;
};

class RstCnt : public DevosHw, public ::testing::WithParamInterface<BootCase>
{
};

TEST_P(RstCnt, OneBoot)
{
    const auto &c = GetParam();
    if (!c.stored.empty()) {
        std::ofstream("vexo_rst_cnt_key", std::ios::binary) << c.stored;
    }
    g_resets = 0;
    devos_env::rst_reason = c.reason;
    ASSERT_EQ(vexo_set_cnt_rst_mode(3, on_reset), 0);
    vexo_cnt_rst_judge();
    EXPECT_EQ(read_file("vexo_rst_cnt_key"), c.after);
    EXPECT_EQ(g_resets.load(), c.resets);
}

INSTANTIATE_TEST_SUITE_P(
    Boots, RstCnt,
    ::testing::Values(BootCase{"FirstQuickBoot", "", 0, R"({"cnt":1})", 0},
                      BootCase{"SecondQuickBoot", R"({"cnt":1})", 0, R"({"cnt":2})", 0},
                      BootCase{"ThirdQuickBootResets", R"({"cnt":2})", 0, R"({"cnt":0})", 1},
                      BootCase{"OtherReasonKeepsTheCount", R"({"cnt":2})", 3, R"({"cnt":2})", 0},
                      BootCase{"TextCountIsZero", R"({"cnt":"2"})", 0, R"({"cnt":1})", 0},
                      BootCase{"DamagedFileIsZero", "{\"cn", 0, R"({"cnt":1})", 0},
                      BootCase{"HugeCountIsZero", R"({"cnt":1e300})", 0, R"({"cnt":1})", 0},
                      BootCase{"CountWrapsAtEightBits", R"({"cnt":255})", 0, R"({"cnt":0})", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevosHw, StayingUpFiveSecondsClearsTheCount)
{
    devos_env::rst_reason = 0;
    ASSERT_EQ(vexo_set_cnt_rst_mode(3, on_reset), 0);
    vexo_cnt_rst_judge();
    EXPECT_EQ(read_file("vexo_rst_cnt_key"), R"({"cnt":1})");
    advance(4900);
    EXPECT_EQ(read_file("vexo_rst_cnt_key"), R"({"cnt":1})");
    advance(100);
    EXPECT_TRUE(wait_until([] { return read_file("vexo_rst_cnt_key") == R"({"cnt":0})"; }));
}

// The count as the next boot reads it, taken just before and just after each
// step the rewrite makes through the platform file table: a kill or power
// cut between any two steps leaves what was seen there.
const os_fs_intf_s *g_real_fs = nullptr;
std::vector<int> g_counts_seen;
int g_steps = 0;

template <typename Step>
auto observed(Step step)
{
    g_counts_seen.push_back(vexo_rst_cnt_get());
    ++g_steps;
    auto result = step();
    g_counts_seen.push_back(vexo_rst_cnt_get());
    return result;
}

os_fs_intf_s observing_fs_table()
{
    os_fs_intf_s t = *g_real_fs;
    t.fopen = [](const char *path, const char *mode) { return observed([&] { return g_real_fs->fopen(path, mode); }); };
    t.fwrite = [](const void *buf, i32 len, file_handle fp) {
        return observed([&] { return g_real_fs->fwrite(buf, len, fp); });
    };
    t.fsync = [](file_handle fp) { return observed([&] { return g_real_fs->fsync(fp); }); };
    t.fclose = [](file_handle fp) { return observed([&] { return g_real_fs->fclose(fp); }); };
    t.fs_rename = [](const char *from, const char *to) {
        return observed([&] { return g_real_fs->fs_rename(from, to); });
    };
    return t;
}

TEST_F(DevosHw, AKillBetweenAnyStepsOfTheRewriteLeavesTheOldOrTheNewCount)
{
    ASSERT_EQ(vexo_rst_cnt_set(2), 0);
    g_real_fs = static_cast<const os_fs_intf_s *>(vexo_os_adapter_get_intf(INTF_FILE_SYSTEM));
    ASSERT_NE(g_real_fs, nullptr);
    const os_fs_intf_s table = observing_fs_table();
    g_counts_seen.clear();
    g_steps = 0;
    vexo_test::install_table(INTF_FILE_SYSTEM, &table);
    const i32 rc = vexo_rst_cnt_set(3);
    vexo_test::restore_table(INTF_FILE_SYSTEM);
    EXPECT_EQ(rc, 0);
    // Open, write, sync, close and rename of the new file at least.
    EXPECT_GE(g_steps, 5);
    for (size_t i = 0; i < g_counts_seen.size(); ++i) {
        EXPECT_TRUE(g_counts_seen[i] == 2 || g_counts_seen[i] == 3) << "at step boundary " << i << ": "
                                                                     << g_counts_seen[i];
    }
    ASSERT_FALSE(g_counts_seen.empty());
    EXPECT_EQ(g_counts_seen.back(), 3);
    EXPECT_EQ(read_file("vexo_rst_cnt_key"), R"({"cnt":3})");
    EXPECT_FALSE(std::filesystem::exists("vexo_rst_cnt_key.tmp"));
}

// A fixture that starts no thread of the library: its test forks, and a
// child forked while another thread held a lock (the clock's, the log's)
// would wait on it for ever.
class DevosHwFork : public InTempDir
{
   protected:
    static void SetUpTestSuite() { vexo_test::start_runtime_base(); }
};

// A process killed at whatever point of a rewrite: the file keeps a count
// that was written (1 or 2), never an empty one read as 0.
TEST_F(DevosHwFork, ProcessKilledWhileRewritingLeavesAWrittenCount)
{
    if (vexo_test::thread_names().size() != 1) {
        GTEST_SKIP() << "it forks, so it runs in a process of one thread: alone, as CTest runs it";
    }
    ASSERT_EQ(vexo_rst_cnt_set(1), 0);
    constexpr int kTrials = 24;
    int zero = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(done[0]);
            for (u8 n = 0;; ++n) {
                (void)vexo_rst_cnt_set(static_cast<u8>(1 + (n & 1)));
                (void)!write(done[1], "s", 1);
            }
        }
        close(done[1]);
        // Killed early in a rewrite that follows a finished one; how many
        // finished first varies the point.
        const int finished = 1 + trial % 3;
        bool ok = true;
        for (int i = 0; i < finished && ok; ++i) {
            pollfd p{done[0], POLLIN, 0};
            char c;
            ok = poll(&p, 1, 20000) == 1 && read(done[0], &c, 1) == 1;
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(done[0]);
        ASSERT_TRUE(ok) << "the child never finished a rewrite";
        const u8 count = vexo_rst_cnt_get();
        EXPECT_TRUE(count == 1 || count == 2) << "trial " << trial << ": " << int(count);
        zero += count == 0 ? 1 : 0;
    }
    EXPECT_EQ(zero, 0) << "of " << kTrials;
}

TEST_F(DevosHw, FewerThanTwoCyclesAreRefused)
{
    EXPECT_EQ(vexo_set_cnt_rst_mode(1, on_reset), OPRT_INVALID_PARM);
    EXPECT_EQ(vexo_set_cnt_rst_mode(0, on_reset), OPRT_INVALID_PARM);
    vexo_cnt_rst_judge();
    EXPECT_FALSE(std::filesystem::exists("vexo_rst_cnt_key"));
}

// ---- LEDs ----

// The values of the pin driver's calls of one kind on one pin, in order.
std::vector<u32> values_of(vexo_test::PinCall::Kind kind, u32 pin)
{
    std::vector<u32> out;
    for (const auto &c : vexo_test::PinSim::instance().calls()) {
        if (c.kind == kind && c.pin == pin) {
            out.push_back(c.value);
        }
    }
    return out;
}

std::vector<u32> writes(u32 pin)
{
    return values_of(vexo_test::PinCall::kWrite, pin);
}

TEST_F(DevosHw, LedsFlashOnTheTimerAndStopWhenTheirTimeIsUp)
{
    led_handle_s *forever = nullptr;
    led_handle_s *timed = nullptr;
    ASSERT_EQ(vexo_create_led_handle(30, true, &forever), 0);
    ASSERT_EQ(vexo_create_led_handle(31, false, &timed), 0);
    EXPECT_EQ(vexo_create_led_handle(32, false, nullptr), OPRT_INVALID_PARM);
    ASSERT_EQ(vexo_set_led_light_type(forever, OL_FLASH_LOW, 500, LED_FLASH_FOREVER), 0);
    ASSERT_EQ(vexo_set_led_light_type(timed, OL_FLASH_HIGH, 300, 1000), 0);
    for (int i = 0; i < 30; ++i) {
        advance(100);
    }
    // Half-periods of 500 ms for ever: low first.
    const std::vector<u32> f = writes(30);
    ASSERT_GE(f.size(), 5u);
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(f[i], i % 2 == 0 ? 0u : 1u);
    }
    // 300 ms toggles (high first) for one second; the tick that ends the
    // flashing finds the next toggle low, so the LED stays off.
    EXPECT_EQ(writes(31), (std::vector<u32>{1, 0, 1, 0}));
    EXPECT_EQ(timed->lt, static_cast<u32>(OL_LOW));
    ASSERT_EQ(vexo_set_led_light_type(timed, OL_HIGH, 0, 0), 0);
    EXPECT_EQ(writes(31).back(), 1u);
}

// ---- buttons, tick by tick ----

constexpr u32 kPin = 40;
constexpr u32 kP = 20;

struct Report {
    int kind;
    int count;
    bool operator==(const Report &o) const { return kind == o.kind && count == o.count; }
};
std::vector<Report> g_reports;
void record(i32, int kind, int count)
{
    g_reports.push_back({kind, count});
}

std::ostream &operator<<(std::ostream &os, const Report &r)
{
    return os << "{" << r.kind << "," << r.count << "}";
}

struct Segment {
    bool pressed;
    u32 ms;
};

struct KeyCase {
    const char *name;
    u32 type;
    std::vector<Segment> script;  // an idle second follows
    std::vector<Report> reports;
};

class Buttons : public DevosHw, public ::testing::WithParamInterface<KeyCase>
{
};

TEST_P(Buttons, Debounce)
{
    g_reports.clear();
    key_entry_s e{};
    e.cfg = key_cfg_s{static_cast<i32>(kPin), 1, GetParam().type, 1000, 400, record};
    auto run = [&](bool pressed, u32 ms) {
        vexo_test::PinSim::instance().set_input(kPin, pressed ? 0 : 1);
        for (u32 t = 0; t < ms; t += kP) {
            vexo::devos::key_ent_proc(&e, kP);
        }
    };
    for (const auto &s : GetParam().script) {
        run(s.pressed, s.ms);
    }
    run(false, 1000);
    EXPECT_EQ(g_reports, GetParam().reports);
    EXPECT_EQ(e.state, 0u);
}

constexpr Report N{KEY_NORMAL, 0};
constexpr Report L{KEY_LONG, 0};
Report seq(int n)
{
    return {KEY_SEQ, n};
}

INSTANTIATE_TEST_SUITE_P(
    Types, Buttons,
    ::testing::Values(
        KeyCase{"GlitchIsIgnored", KEY_TP_NORMAL, {{true, 20}}, {}},
        KeyCase{"SinglePress", KEY_TP_NORMAL, {{true, 100}}, {N}},
        KeyCase{"TwoPressesMakeASequence", KEY_TP_NORMAL, {{true, 100}, {false, 100}, {true, 100}}, {seq(2)}},
        KeyCase{"PressesBeyondTheGapStaySingle", KEY_TP_NORMAL, {{true, 100}, {false, 600}, {true, 100}}, {N, N}},
        KeyCase{"LongTypeShortPress", KEY_TP_LONG, {{true, 100}}, {N}},
        KeyCase{"LongPressOnceAndNoPressAtRelease", KEY_TP_LONG, {{true, 1500}, {false, 600}, {true, 1500}}, {L, L}},
        KeyCase{"LongTypeSequence", KEY_TP_LONG, {{true, 100}, {false, 100}, {true, 100}}, {seq(2)}},
        KeyCase{"RepeatWhileHeld", KEY_TP_REPEAT, {{true, 1000}}, {N, N, N, N}},
        KeyCase{"PushTypeReportsEveryPushThenTheSequence", KEY_TP_PUSH,
                {{true, 60}, {false, 100}, {true, 60}, {false, 100}, {true, 60}}, {N, N, N, seq(3)}},
        KeyCase{"PushTypeSinglePress", KEY_TP_PUSH, {{true, 100}}, {N}},
        KeyCase{"PushLongType", KEY_TP_PUSH_LONG, {{true, 1500}}, {N, L}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevosHw, ASinglePressIsReportedOneGapAfterRelease)
{
    g_reports.clear();
    key_entry_s e{};
    e.cfg = key_cfg_s{static_cast<i32>(kPin), 0, KEY_TP_NORMAL, 1000, 400, record};
    auto &sim = vexo_test::PinSim::instance();
    sim.set_input(kPin, 1);
    for (int i = 0; i < 5; ++i) {
        vexo::devos::key_ent_proc(&e, kP);
    }
    sim.set_input(kPin, 0);
    u32 after = 0;
    while (g_reports.empty() && after < 2000) {
        vexo::devos::key_ent_proc(&e, kP);
        after += kP;
    }
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_GE(after, 400u - 2 * kP);
    EXPECT_LE(after, 400u + 2 * kP);
}

// ---- buttons through interrupts and the scanning thread ----

std::mutex g_thread_mu;
std::vector<Report> g_thread_reports;
void record_on_thread(i32, int kind, int count)
{
    std::lock_guard<std::mutex> lock(g_thread_mu);
    g_thread_reports.push_back({kind, count});
}
size_t thread_reports()
{
    std::lock_guard<std::mutex> lock(g_thread_mu);
    return g_thread_reports.size();
}

void fire_irq(u32 pin)
{
    for (const auto &c : vexo_test::PinSim::instance().calls()) {
        if (c.kind == vexo_test::PinCall::kControl && c.pin == pin && c.value == PIN_CMD_IRQ_INIT) {
            c.irq.cb(c.irq.arg);
            return;
        }
    }
    FAIL() << "no interrupt armed on pin " << pin;
}

size_t reads_of(u32 pin)
{
    return values_of(vexo_test::PinCall::kRead, pin).size();
}

TEST_F(DevosHw, InterruptsWakeTheScannerWhichHoldsLowPowerOffUntilIdle)
{
    EXPECT_EQ(key_init(nullptr, 0, 101), OPRT_INVALID_PARM);
    EXPECT_EQ(reg_proc_key(nullptr), OPRT_INVALID_PARM);
    const key_cfg_s cfg{41, 1, KEY_TP_NORMAL, 1000, 100, record_on_thread};
    auto &sim = vexo_test::PinSim::instance();
    sim.set_input(41, 1);
    sim.set_input(42, 0);
    ASSERT_EQ(key_init(&cfg, 1, 10), 0);
    EXPECT_EQ(key_init(&cfg, 1, 10), 0) << "a second start changes nothing";
    const key_cfg_s added{42, 0, KEY_TP_PUSH, 1000, 100, record_on_thread};
    ASSERT_EQ(reg_proc_key(&added), 0);
    // Modes of the armed interrupts: low-active and high-active.
    u32 modes[2] = {0, 0};
    for (const auto &c : sim.calls()) {
        if (c.kind == vexo_test::PinCall::kControl && c.value == PIN_CMD_IRQ_INIT) {
            modes[c.pin == 41 ? 0 : 1] = c.irq.mode;
        }
    }
    EXPECT_EQ(modes[0], 588u);
    EXPECT_EQ(modes[1], 556u);

    const i32 holds = devos_env::cpu_lp_holds.load();
    sim.set_input(41, 0);
    fire_irq(41);
    ASSERT_TRUE(wait_until([] { return vexo::devos::key_scanning(); }));
    EXPECT_EQ(devos_env::cpu_lp_holds.load(), holds + 1);
    ASSERT_TRUE(wait_until([&] { return reads_of(41) >= 5; }));
    sim.set_input(41, 1);
    ASSERT_TRUE(wait_until([] { return thread_reports() >= 1; }));
    sim.set_input(42, 1);
    fire_irq(42);
    ASSERT_TRUE(wait_until([] { return thread_reports() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(g_thread_mu);
        EXPECT_EQ(g_thread_reports, (std::vector<Report>{N, N}));
    }
    // Ten seconds without an interrupt end the scan and release the hold.
    advance(10000);
    ASSERT_TRUE(wait_until([] { return !vexo::devos::key_scanning(); }));
    // The scan ends first, then its hold goes.
    EXPECT_TRUE(wait_until([&] { return devos_env::cpu_lp_holds.load() == holds; }));
    sim.set_input(42, 0);
    const size_t reads_before = reads_of(42);
    fire_irq(42);
    ASSERT_TRUE(wait_until([] { return vexo::devos::key_scanning(); }));
    EXPECT_EQ(devos_env::cpu_lp_holds.load(), holds + 1);
    // The scanner marks the scan before it arms the idle timer and reads
    // the pins after: the tick moves on once the timer counts.
    ASSERT_TRUE(wait_until([&] { return reads_of(42) > reads_before; }));
    advance(10000);
    ASSERT_TRUE(wait_until([] { return !vexo::devos::key_scanning(); }));
    // The scan ends first, then its hold goes.
    EXPECT_TRUE(wait_until([&] { return devos_env::cpu_lp_holds.load() == holds; }));
}

}  // namespace
