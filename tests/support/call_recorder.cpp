/*
 * Stores each call and picks its answer under one mutex. A slot's queued results are used up
 * first, then its steady result applies, and 0 if there is none.
 */
#include "call_recorder.h"

namespace vexo_test {

void CallRecorder::set_result(const std::string &slot, i32 result)
{
    std::lock_guard<std::mutex> lock(mu_);
    steady_[slot] = result;
}

void CallRecorder::queue_results(const std::string &slot, std::initializer_list<i32> results)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Appends, so results still queued from an earlier call are returned first.
    auto &q = queued_[slot];
    q.insert(q.end(), results.begin(), results.end());
}

std::vector<FakeCall> CallRecorder::calls(const std::string &slot) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<FakeCall> out;
    for (const FakeCall &c : calls_) {
        if (c.slot == slot) {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<FakeCall> CallRecorder::all_calls() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

// calls() takes the mutex, so this must not be called with mu_ held.
size_t CallRecorder::count(const std::string &slot) const { return calls(slot).size(); }

void CallRecorder::forget()
{
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
    steady_.clear();
    queued_.clear();
}

i32 CallRecorder::record(FakeCall call)
{
    std::lock_guard<std::mutex> lock(mu_);
    const i32 result = next_result_locked(call.slot);
    calls_.push_back(std::move(call));
    return result;
}

// The caller holds mu_. With -1 and 0 queued and a steady 5, four calls return -1, 0, 5 and 5.
i32 CallRecorder::next_result_locked(const std::string &slot)
{
    auto q = queued_.find(slot);
    if (q != queued_.end() && !q->second.empty()) {
        const i32 r = q->second.front();
        q->second.pop_front();
        return r;
    }
    auto s = steady_.find(slot);
    return s != steady_.end() ? s->second : 0;
}

std::string text_arg(const char *s) { return s != nullptr ? std::string(s) : std::string("(null)"); }

}  // namespace vexo_test
