// The frame sniffer's fan-out and switch-off over the simulated table's
// captured-frame callback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "wait_until.h"
#include "wifi_env.h"
#include "wifi_netcfg_frame_sniffer.h"

using namespace vexo_test;

namespace
{

// The mutex lets callbacks append while a test reads, and get returns a copy so a comparison never
// holds the lock.
struct Seen {
    std::mutex mu;
    std::vector<std::string> order;
    void add(const std::string &who)
    {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(who);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mu);
        return order;
    }
};

struct User {
    Seen *seen;
    std::string name;
};

// The data pointer is the User passed at registration, a test local, so it must outlive every
// frame that can still reach it. Logging the name turns delivery order into something a test can
// compare.
int note(void *data, const u8 *, u16, s8)
{
    auto *u = static_cast<User *>(data);
    u->seen->add(u->name);
    return 0;
}

class FrameSniffer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wifi_ = &fresh_wifi();
        // The getter gives null until a session exists, so a session left over from an earlier
        // test is caught here.
        ASSERT_EQ(getWifiNetcfgFrameSniffer(), nullptr);
        ASSERT_EQ(WifiNetcfgFrameSnifferSessionInit(), 0);
        sn_ = getWifiNetcfgFrameSniffer();
        ASSERT_NE(sn_, nullptr);
    }
    void TearDown() override
    {
        // Each test must end its own session, or the null check in the next SetUp fails.
        EXPECT_EQ(destroyWifiNetcfgFrameSniffer(), 0);
        EXPECT_EQ(getWifiNetcfgFrameSniffer(), nullptr);
    }
    // Plays the platform by calling whatever callback the simulated table holds. The sniffer has
    // to be enabled first, otherwise the null check ends this helper without delivering a frame.
    void push()
    {
        const u8 frame[4] = {0x40};
        sniffer_cb cb = wifi_->state().sniffer;
        ASSERT_NE(cb, nullptr);
        cb(frame, sizeof(frame), -40);
    }

    FakeWifi *wifi_ = nullptr;
    netcfg_sniffer_intf_s *sn_ = nullptr;
    Seen seen_;
};

}  // namespace

TEST_F(FrameSniffer, StartedUsersGetEachFrameNewestFirst)
{
    User a{&seen_, "a"}, b{&seen_, "b"}, c{&seen_, "c"};
    // A null user is refused and leaves nothing behind: type 1 can still be registered two lines
    // below.
    ASSERT_EQ(sn_->reg(1, nullptr), -2);
    const sniffer_user_s ua{note, &a}, ub{note, &b}, uc{note, &c};
    ASSERT_EQ(sn_->reg(1, &ua), 0);
    ASSERT_EQ(sn_->reg(2, &ub), 0);
    ASSERT_EQ(sn_->reg(2, &uc), -2);  // the first registration stays
    ASSERT_EQ(WifiNetcfgFrameSnifferEnable(), 0);
    EXPECT_EQ(wifi_->calls("set_work_mode")[0].nums[0], 1);
    EXPECT_EQ(wifi_netcfg_sniffer_is_on(), 1);
    push();
    EXPECT_TRUE(seen_.get().empty());  // nobody started
    ASSERT_EQ(sn_->start(1), 0);
    ASSERT_EQ(sn_->start(2), 0);
    // Starting a type nobody registered succeeds and adds no receiver, as the next frame still
    // reaches only two users.
    ASSERT_EQ(sn_->start(77), 0);
    push();
    // Type 2 was registered after type 1, so "b" comes before "a". "c" is absent because its
    // registration was refused.
    EXPECT_EQ(seen_.get(), (std::vector<std::string>{"b", "a"}));
    // Stop-all-other spares the type given; start-all-other never starts it.
    ASSERT_EQ(sn_->stop_all_other(2, 0), 0);
    // Only type 2 is still started, so the list grows from two entries to three.
    push();
    EXPECT_EQ(seen_.get().back(), "b");
    EXPECT_EQ(seen_.get().size(), 3u);
    // No user has type 99, so nobody is spared and both stop. Starting all but type 1 then revives
    // type 2 alone, and one more frame makes four entries.
    ASSERT_EQ(sn_->stop_all_other(99, 0), 0);
    ASSERT_EQ(sn_->start_all_other(1, 0), 0);
    push();
    EXPECT_EQ(seen_.get().size(), 4u);
    EXPECT_EQ(seen_.get().back(), "b");
    ASSERT_EQ(sn_->unreg(2), 0);
    // Type 1 has been stopped since the first stop_all_other, so it needs its own start before it
    // can receive again.
    ASSERT_EQ(sn_->start(1), 0);
    push();
    EXPECT_EQ(seen_.get().back(), "a");
}

TEST_F(FrameSniffer, StopSwitchesThePlatformOffOnceAndAtOnce)
{
    User a{&seen_, "a"};
    const sniffer_user_s ua{note, &a};
    ASSERT_EQ(sn_->reg(1, &ua), 0);
    ASSERT_EQ(sn_->start(1), 0);
    ASSERT_EQ(WifiNetcfgFrameSnifferEnable(), 0);
    wifi_->forget();
    // The argument is not a user type: type 1 is the only one registered, and 0 still switches the
    // platform off.
    ASSERT_EQ(sn_->stop(0), 0);
    ASSERT_EQ(wifi_->count("sniffer_set"), 1u);
    EXPECT_EQ(wifi_->calls("sniffer_set")[0].nums[0], 0);
    EXPECT_EQ(wifi_netcfg_sniffer_is_on(), 0);
    // A repeated stop succeeds without a second platform call, so callers need not track whether
    // the sniffer is on.
    ASSERT_EQ(sn_->stop(0), 0);
    EXPECT_EQ(wifi_->count("sniffer_set"), 1u);
}

// A user that stops from inside its own callback must not take the lock
// again; the platform is switched off later, on "cmmod".
TEST_F(FrameSniffer, StopInsideACallbackSwitchesOffThroughCmmod)
{
    struct Stopper {
        netcfg_sniffer_intf_s *sn;
        std::atomic<int> calls{0};
    } stopper{sn_};
    const sniffer_user_s us{[](void *d, const u8 *, u16, s8) {
                                auto *s = static_cast<Stopper *>(d);
                                ++s->calls;
                                return s->sn->stop(1);
                            },
                            &stopper};
    ASSERT_EQ(sn_->reg(5, &us), 0);
    ASSERT_EQ(sn_->start(5), 0);
    ASSERT_EQ(WifiNetcfgFrameSnifferEnable(), 0);
    // The pointer is kept from before the stop, so the second frame can be delivered even if the
    // platform has been switched off by then.
    sniffer_cb cb = wifi_->state().sniffer;
    wifi_->forget();
    const u8 frame[2] = {0x80, 0};
    cb(frame, 2, -1);
    cb(frame, 2, -1);
    // Two frames but one call: the stop from the first callback already holds for the second
    // frame, whenever the platform switch-off itself happens.
    EXPECT_EQ(stopper.calls.load(), 1);
    EXPECT_TRUE(wait_until([&] { return wifi_->count("sniffer_set") == 1; }));
    EXPECT_EQ(wifi_->calls("sniffer_set")[0].nums[0], 0);
    EXPECT_EQ(wifi_netcfg_sniffer_is_on(), 0);
}

TEST_F(FrameSniffer, BesideASoftApWaitsAHundredAndOnePollsThenInstallsAnyway)
{
    LogCapture log;
    ASSERT_EQ(WifiNetcfgFrameSnifferCallbackSet(), 0);
    // The radio never reaches the awaited mode here, so every poll is used up, the timeout is
    // logged once and the callback is installed all the same.
    EXPECT_EQ(wifi_->count("get_work_mode"), 101u);
    EXPECT_EQ(wifi_->calls("set_cur_channel")[0].nums[0], 6);
    EXPECT_EQ(log.count("++++timeout"), 1);
    EXPECT_NE(wifi_->state().sniffer, nullptr);
    EXPECT_EQ(wifi_->count("set_work_mode"), 0u);

    auto st = wifi_->state();
    st.mode = WWM_STATIONAP;
    wifi_->set_state(st);
    wifi_->forget();
    log.clear();
    // With the mode already right, one poll is enough. The queued -4 then shows that an install
    // failure is both logged and returned.
    wifi_->queue_results("sniffer_set", {-4});
    EXPECT_EQ(WifiNetcfgFrameSnifferCallbackSet(), -4);
    EXPECT_EQ(wifi_->count("get_work_mode"), 1u);
    EXPECT_EQ(log.count("++++timeout"), 0);
    EXPECT_EQ(log.count("sniffer_set fail:-4"), 1);
    EXPECT_EQ(wifi_netcfg_sniffer_is_on(), 1);
}

// Frames keep arriving on the platform thread while users come and go.
TEST_F(FrameSniffer, FanOutRacesRegistrationsCleanly)
{
    ASSERT_EQ(WifiNetcfgFrameSnifferEnable(), 0);
    sniffer_cb cb = wifi_->state().sniffer;
    std::atomic<bool> stop{false};
    std::atomic<int> got{0};
    std::thread platform([&] {
        const u8 frame[2] = {0x80, 0};
        while (!stop) {
            cb(frame, 2, -1);
        }
    });
    const sniffer_user_s u{[](void *d, const u8 *, u16, s8) {
                               ++*static_cast<std::atomic<int> *>(d);
                               return 0;
                           },
                           &got};
    for (u32 i = 0; i < 200; ++i) {
        ASSERT_EQ(sn_->reg(i % 3, &u), 0);
        ASSERT_EQ(sn_->start(i % 3), 0);
        // Types cycle through 0, 1 and 2, so each must be gone before its next turn three rounds
        // later, or reg would refuse it with -2.
        ASSERT_EQ(sn_->unreg(i % 3), 0);
    }
    stop = true;
    platform.join();
    // Read only after the join, when no other thread can still be counting. A change after this
    // point could come only from the direct call below.
    const int after = got.load();
    cb(reinterpret_cast<const u8 *>("\x80"), 1, 0);
    EXPECT_EQ(got.load(), after);  // unregistered users see nothing more
}
