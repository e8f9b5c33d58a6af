// The common shape of a fake host table: a recorder of calls, the state its
// slots answer from, and the table itself with install and uninstall.
#pragma once

#include <cstring>
#include <utility>

#include "call_recorder.h"
#include "platform_tables.h"

namespace vexo_test {

template <typename State, typename Table, os_intf_kind_e Kind>
class HostFake : public CallRecorder {
public:
    // The one fake of the kind (defined beside its table).
    static HostFake &instance();

    const Table &table() const { return *table_; }
    // Registers the table and refreshes the kind's cached pointer.
    void install() { install_table(Kind, table_); }
    // Empties the kind again.
    void uninstall() { restore_table(Kind); }

    State state() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return state_;
    }
    void set_state(const State &s)
    {
        std::lock_guard<std::mutex> lock(mu_);
        state_ = s;
    }
    // Calls, scripted results and state back to their defaults.
    void reset()
    {
        forget();
        set_state(State{});
    }

    // For the slots: records the call; when the scripted result is 0, lets
    // on_success write the slot's outputs from the state (under the lock).
    template <typename F>
    i32 answer(FakeCall call, F &&on_success)
    {
        const i32 result = record(std::move(call));
        if (result == 0) {
            std::lock_guard<std::mutex> lock(mu_);
            on_success(state_);
        }
        return result;
    }
    i32 answer(FakeCall call)
    {
        return answer(std::move(call), [](State &) {});
    }

private:
    explicit HostFake(const Table *table) : table_(table) {}

    const Table *table_;
    State state_{};
};

// Writes a slot's output when the caller gave somewhere to write it.
template <typename T>
void put(T *out, const T &value)
{
    if (out != nullptr) {
        *out = value;
    }
}

// A record passed by pointer, as the bytes a slot recorded.
template <typename T>
std::vector<u8> bytes_of(const T *record)
{
    std::vector<u8> out(sizeof(T));
    if (record != nullptr) {
        std::memcpy(out.data(), record, sizeof(T));
    }
    return out;
}

// The record back from a call's bytes.
template <typename T>
T record_from(const FakeCall &call)
{
    T t{};
    std::memcpy(&t, call.bytes.data(), call.bytes.size() < sizeof(T) ? call.bytes.size() : sizeof(T));
    return t;
}

}  // namespace vexo_test
