// What the status suites share: the fake Wi-Fi and wired tables, a gateway
// record that counts as started, and message callbacks that record what the
// gateway's message ids receive.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_host_tables.h"
#include "gw_intf.h"
#include "mqc_env.h"

namespace status_test
{

// One message a recording callback received.
struct Got {
    std::string name;  // which id
    std::vector<u8> data;
};

class Recorded
{
   public:
    static Recorded &get();
    void add(Got g);
    std::vector<Got> all();
    void clear();
    bool wait_count(size_t n, int timeout_ms = 10000);

   private:
    std::mutex mu_;
    std::vector<Got> got_;
};

// A message callback that records as "other".
void record_other(msg_entry_s *msg);

// The radio as the Wi-Fi table reports it.
void set_radio(u8 work_mode, u8 station);
// The pairing state of the work record.
void set_pairing(u8 nc_tp, u8 md);

class StatusTest : public ::testing::Test
{
   protected:
    void SetUp() override;
    void TearDown() override;
    // Marks the gateway started and puts recording callbacks behind the
    // message ids the status code posts to.
    void start_gateway();

    vexo_test::FakeWifi &wifi = vexo_test::FakeWifi::instance();
    vexo_test::FakeWired &wired = vexo_test::FakeWired::instance();

   private:
    std::vector<msg_id> registered_;
};

}  // namespace status_test
