// What the assisted-pairing role suites share: the runtime on the test
// tick with "cmmod" and the system timer, a gateway identity, the fake
// radio with every sent frame recorded, and a tick that waits until the
// timer thread and "cmmod" have done the work due.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "orvalis_frame_builder.h"

namespace orv_test
{

using vexo_test::orv_wire::Bytes;

inline const char *const kUuid = "uuid-orv-client-000000001";  // 25 characters
inline const char *const kAuthKey = "ORVKEY-marker-0123456789abcdefgh";
inline const char *const kPid = "pidorvalis000001";
inline const u8 kMac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};

class RoleTest : public ::testing::Test
{
   protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    // Moves the test tick on in steps of at most step_ms, each step waited
    // for on the timer thread and on "cmmod".
    static void advance(u64 ms, u64 step_ms = 250);
    static void settle();
    std::vector<Bytes> sent_since(size_t from) const;
    size_t sent_count() const;
    std::vector<Bytes> elements_sent_since(size_t from) const;

    mutable std::mutex sent_mu_;
    std::vector<Bytes> sent_;
};

}  // namespace orv_test
