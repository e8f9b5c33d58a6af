// The timer queue against a plain model of its rules, over long random runs
// on the fake tick: ids, arming, and which timers each pass fires in which
// order, with callbacks that stop, start, trigger and delete timers (their
// own included). The model walks its list from the head for the first due
// timer after every firing; the queue's index and heaps must agree with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fake_clock.h"
#include "uni_time_queue.h"

namespace
{

// Runs random operations against the timer queue and against Model, and compares the two after
// each step. Real and ModelTarget put the same four calls in front of the queue and the model, so
// act() can apply one callback action to either: from Real::on_fire during a dispatch, and from
// the lambda given to Model::pass. Both sides read the same fake clock, which moves only in a step
// of its own, so a model pass and the dispatch after it see the same tick.
enum class Action { none, stop_next, start_prev_now, delete_self, trigger_next };

// What the callback of a timer does besides recording its firing.
Action action_of(timer_id id)
{
    // The action depends on the id alone, so both sides choose alike without sharing state: 1, 10
    // and 19 stop their successor, 5 and 14 delete themselves, even ids below 9 do nothing.
    switch (id % 9) {
        case 1:
            return Action::stop_next;
        case 3:
            return Action::start_prev_now;
        case 5:
            return Action::delete_self;
        case 7:
            return Action::trigger_next;
        default:
            return Action::none;
    }
}

struct ModelTimer {
    timer_id id;
    u64 expiry;
    u32 period;
    u32 type;
    bool armed;
    // Number of the pass that last fired this timer. Passes count from 1, so the 0 of a new timer
    // means it has not fired.
    u64 fired_pass;
};

class Model
{
   public:
    i32 add(timer_id *id)
    {
        const u32 next = next_id();
        if (next == 0) {
            return -2;
        }
        // Appending keeps the list in the order of adding, which is also the firing order;
        // next_id() relies on the newest timer being last.
        timers_.push_back({static_cast<timer_id>(next), 0, 0, 0, false, 0});
        *id = static_cast<timer_id>(next);
        return 0;
    }
    // A period of 0 keeps the stored one. fired_pass is left alone, so a timer that a callback
    // restarts after its own firing waits for the next pass.
    i32 start(timer_id id, u32 period, u32 type)
    {
        return with(id, [&](ModelTimer &t) {
            if (period != 0) {
                t.period = period;
            }
            t.expiry = vexo_test::fake_clock_now() + t.period;
            t.type = type;
            t.armed = true;
        });
    }
    i32 stop(timer_id id)
    {
        return with(id, [](ModelTimer &t) { t.armed = false; });
    }
    i32 trigger(timer_id id)
    {
        // Only the deadline moves; a stopped timer stays stopped.
        return with(id, [](ModelTimer &t) { t.expiry = vexo_test::fake_clock_now() - 1000; });
    }
    i32 del(timer_id id)
    {
        const auto it = find(id);
        if (it == timers_.end()) {
            return OPRT_TIMER_ID_NOT_FOUND;
        }
        timers_.erase(it);
        return 0;
    }
    bool armed(timer_id id)
    {
        const auto it = find(id);
        return it != timers_.end() && it->armed;
    }
    i32 count() const { return static_cast<i32>(timers_.size()); }
    u32 next_id() const
    {
        if (timers_.empty()) {
            return 1;
        }
        // Computed as unsigned int, so 65535 + 1 is 65536 and fails the range check instead of
        // wrapping to id 0.
        const u32 candidate = timers_.back().id + 1u;
        if (candidate <= 0xFFFF && !used(candidate)) {
            return candidate;
        }
        // Reached when the successor is taken or out of range. With ids 1 to 3 added and 2
        // deleted, the answer is still 4, not 2.
        for (u32 id = 1; id <= 0xFFFF; ++id) {
            if (!used(id)) {
                return id;
            }
        }
        return 0;
    }

    template <typename Fire>
    void pass(Fire fire)
    {
        u64 now = vexo_test::fake_clock_now();
        ++pass_;
        for (;;) {
            // Searching from the front again lets a callback change what fires next: a timer it
            // starts with a stored period of 0 fires in this pass even if it stands earlier in the
            // list, provided it has not fired yet.
            const auto it = std::find_if(timers_.begin(), timers_.end(), [&](const ModelTimer &t) {
                return t.fired_pass != pass_ && t.armed && t.expiry <= now;
            });
            if (it == timers_.end()) {
                return;
            }
            // Marked before the callback runs; without the mark a cyclic timer of period 0 would
            // be found again forever.
            it->fired_pass = pass_;
            if (it->type == TIMER_ONCE) {
                it->armed = false;
            } else {
                // The next deadline a whole number of periods after the
                // one met, the first past now.
                now = vexo_test::fake_clock_now();
                // Adding 0 would never move the deadline past now, so the loop below would not
                // end.
                if (it->period == 0) {
                    it->expiry = now;
                } else {
                    // Deadline 10, period 10 and now 35 step through 20 and 30 to 40. A deadline
                    // equal to now is stepped over as well.
                    do {
                        it->expiry += it->period;
                    } while (it->expiry <= now);
                }
            }
            // The callback may erase this timer, so the state is settled first and the iterator is
            // not used afterwards.
            fire(it->id);
        }
    }

   private:
    std::vector<ModelTimer>::iterator find(timer_id id)
    {
        return std::find_if(timers_.begin(), timers_.end(), [id](const ModelTimer &t) { return t.id == id; });
    }
    bool used(u32 id) const
    {
        return std::any_of(timers_.begin(), timers_.end(), [id](const ModelTimer &t) { return t.id == id; });
    }
    template <typename Op>
    i32 with(timer_id id, Op op)
    {
        // An unknown id returns the error without running op.
        const auto it = find(id);
        if (it == timers_.end()) {
            return OPRT_TIMER_ID_NOT_FOUND;
        }
        op(*it);
        return 0;
    }

    std::vector<ModelTimer> timers_;
    u64 pass_ = 0;
};

// Applies a callback's action through the queue's calls or the model's.
template <typename Target>
void act(Target &target, timer_id id)
{
    const auto other = [id](int delta) { return static_cast<timer_id>((id + delta) & 0xFFFF); };
    switch (action_of(id)) {
        case Action::stop_next:
            target.stop(other(1));
            break;
        case Action::start_prev_now:
            target.start(other(-1), 0, TIMER_ONCE);
            break;
        case Action::delete_self:
            target.del(id);
            break;
        case Action::trigger_next:
            target.trigger(other(1));
            break;
        case Action::none:
            break;
    }
}

// The queue behind the same calls as the model.
struct Real {
    time_queue_s *q;
    std::vector<timer_id> fired;

    i32 start(timer_id id, u32 period, u32 type)
    {
        // Id 0 gets -2 here and in ModelTarget, before either side is called.
        return id == 0 ? -2 : StartTimerFromQueue(q, id, period, type);
    }
    i32 stop(timer_id id) { return id == 0 ? -2 : StopTimerFromQueue(q, id); }
    i32 trigger(timer_id id) { return id == 0 ? -2 : TriggerTimerFromQueue(q, id); }
    i32 del(timer_id id) { return id == 0 ? -2 : DeleteTimerFromQueue(q, id); }

    static void on_fire(timer_id id, void *arg)
    {
        auto *self = static_cast<Real *>(arg);
        // Recorded before act(), so a timer that deletes itself still shows in the firing order.
        self->fired.push_back(id);
        act(*self, id);
    }
};

struct ModelTarget {
    Model *m;
    i32 start(timer_id id, u32 period, u32 type) { return id == 0 ? -2 : m->start(id, period, type); }
    i32 stop(timer_id id) { return id == 0 ? -2 : m->stop(id); }
    i32 trigger(timer_id id) { return id == 0 ? -2 : m->trigger(id); }
    i32 del(timer_id id) { return id == 0 ? -2 : m->del(id); }
};

class Lcg
{
   public:
    explicit Lcg(u32 seed) : state_(seed) {}
    u32 below(u32 n)
    {
        state_ = state_ * 1664525u + 1013904223u;
        // The low 8 bits are dropped because they repeat quickly in a generator modulo 2^32; the
        // lowest one merely alternates. n must not be 0.
        return (state_ >> 8) % n;
    }

   private:
    u32 state_;
};

TEST(TimeQueueModel, RandomRunsAgreeWithTheModel)
{
    constexpr u32 kSeeds[] = {1, 77, 4242};
    constexpr int kSteps = 3000;
    for (const u32 seed : kSeeds) {
        SCOPED_TRACE(seed);
        Lcg rng(seed);
        Model model;
        ModelTarget model_target{&model};
        Real real{nullptr, {}};
        ASSERT_EQ(CreateTimerQueAndInit(&real.q), 0);
        u32 highest = 1;
        for (int step = 0; step < kSteps; ++step) {
            // Ids near the ones in use, some never added.
            const auto id = static_cast<timer_id>(1 + rng.below(highest + 2));
            // Out of 100: 15 adds, 30 starts, 7 stops, 4 triggers, 7 deletes, 17 clock advances
            // and 20 passes.
            const u32 op = rng.below(100);
            if (op < 15) {
                timer_id got = 0;
                timer_id want = 0;
                ASSERT_EQ(AddTimerToQueue(real.q, 0, Real::on_fire, &got, &real), model.add(&want));
                ASSERT_EQ(got, want);
                highest = std::max<u32>(highest, got);
            } else if (op < 45) {
                const u32 period = rng.below(4) == 0 ? 0 : 1 + rng.below(40);
                const u32 type = rng.below(3);
                ASSERT_EQ(real.start(id, period, type), model_target.start(id, period, type));
            } else if (op < 52) {
                ASSERT_EQ(real.stop(id), model_target.stop(id));
            } else if (op < 56) {
                ASSERT_EQ(real.trigger(id), model_target.trigger(id));
            } else if (op < 63) {
                ASSERT_EQ(real.del(id), model_target.del(id));
            } else if (op < 80) {
                vexo_test::fake_clock_advance(rng.below(25));
            } else {
                std::vector<timer_id> want;
                model.pass([&](timer_id fired) {
                    want.push_back(fired);
                    act(model_target, fired);
                });
                real.fired.clear();
                ASSERT_EQ(DispatchTimerFromQuene(real.q), 0);
                ASSERT_EQ(real.fired, want) << "step " << step;
            }
            // The id is drawn for every kind of step, so this check also probes timers the step
            // did not touch.
            ASSERT_EQ(IsThisTimerRun(real.q, id), model.armed(id) ? 1 : 0);
            ASSERT_EQ(GetIdleTimerIdRapid(real.q), static_cast<i32>(model.next_id()));
        }
        i32 count = -1;
        GetTimerNodeNum(real.q, &count);
        EXPECT_EQ(count, model.count());
        EXPECT_EQ(ReleaseTimerQue(real.q), 0);
    }
}

}  // namespace
