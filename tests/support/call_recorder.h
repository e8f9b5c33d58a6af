// Call recording and scripted results shared by the fake host tables: every
// slot of a fake records its arguments here and returns what the test
// scripted for it (0 unless told otherwise).
#pragma once

#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vexo_types.h"

namespace vexo_test {

// One call of a slot: numbers and texts in the order the slot received them,
// and the bytes of its buffer argument, if it has one.
struct FakeCall {
    std::string slot;
    std::vector<i64> nums;
    std::vector<std::string> texts;
    std::vector<u8> bytes;
};

class CallRecorder {
public:
    // From now on the slot returns result.
    void set_result(const std::string &slot, i32 result);
    // The next calls of the slot return these, in order, before the steady result.
    void queue_results(const std::string &slot, std::initializer_list<i32> results);

    std::vector<FakeCall> calls(const std::string &slot) const;
    std::vector<FakeCall> all_calls() const;
    size_t count(const std::string &slot) const;
    // Forgets the calls and the scripted results.
    void forget();

    // Records one call and answers with the slot's scripted result.
    i32 record(FakeCall call);

protected:
    // Guards the recorder and the state of the fake built on it.
    mutable std::mutex mu_;

private:
    i32 next_result_locked(const std::string &slot);

    std::vector<FakeCall> calls_;
    std::map<std::string, i32> steady_;
    std::map<std::string, std::deque<i32>> queued_;
};

// Text argument of a slot: a NULL pointer is recorded as "(null)".
std::string text_arg(const char *s);

}  // namespace vexo_test
