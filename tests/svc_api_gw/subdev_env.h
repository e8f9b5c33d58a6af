// The sub-device suites' fixture: the cloud API fixture (the stand-in over
// TLS on loopback, a gateway record that matches it) with "cmmod", the work
// queue and the DP engine running, the gateway activated and connected, an
// empty registry and store of sub-devices, and the host's callbacks
// recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api_env.h"
#include "gw_dev_cntl.h"
#include "ws_db_dev.h"

namespace subdev_test
{

struct HostEvents {
    std::mutex mu;
    std::vector<std::string> order;  // "bind:<id>:<rc>", "reset:<id>:<type>", "del:<id>"

    void add(const std::string &e);
    std::vector<std::string> all();
    size_t count_prefix(const std::string &prefix);
};
HostEvents &events();

class SubDevTest : public api_test::CloudApiTest
{
   protected:
    void SetUp() override;
    void TearDown() override;

    // Registers a sub-device for binding with the product key "pk_<tp>".
    static i32 bind_local(const std::string &id, u8 tp);
    // Runs the bind work, the version sync or the list sync here.
    static void run_bind();
    static void run_if_sync();
    static void run_list_sync();
    // Under the device mutex: a copy of the registered record's fields.
    static bool record(const std::string &id, dev_cntl_s *out);
    // The stored descriptions by id.
    static std::vector<dev_desc_if_s> stored();
    static bool stored_one(const std::string &id, dev_desc_if_s *out);
};

}  // namespace subdev_test
