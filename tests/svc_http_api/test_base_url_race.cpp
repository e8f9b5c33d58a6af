// The base URLs and the URL/TLS mode are read while another thread
// rewrites the activation record's endpoint slots (discovery, the WeChat
// endpoint set), as the gateway's threads do: every text a reader gets is
// one of the whole values, and ThreadSanitizer sees the reads under the
// record's lock.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "api_env.h"
#include "wait_until.h"

namespace api_test
{
namespace
{

class BaseUrlRaceTest : public CloudApiTest
{
};

TEST_F(BaseUrlRaceTest, ReadersGetWholeUrlsWhileTheSlotsAreRewritten)
{
    gw_actv_if_s mine;
    gw_cntl_copy_actv_if(&mine);
    mine.dy_tls_m = DYNAMIC_TLS_MODE_PLAIN;
    strcpy(mine.h_url.addr, "http://first.example.test:80/d.json");
    gw_cntl_set_actv_if(&mine);
    ASSERT_EQ(wechat_gw_set_cloud_url(), 0);
    std::set<std::string> whole = {mine.h_url.addr, http_url()};
    gw_cntl_set_actv_if(&mine);

    std::atomic<bool> stop{false};
    std::atomic<int> rewrites{0};
    std::thread writer([&] {
        while (!stop) {
            wechat_gw_set_cloud_url();
            gw_cntl_set_actv_if(&mine);
            ++rewrites;
        }
    });
    int torn = 0;
    int reads = 0;
    ASSERT_TRUE(vexo_test::wait_until([&] {
        const std::string api = http_url();
        const std::string active = http_active_url();
        cJSON *reply = nullptr;
        // In plain mode the HTTP-DNS query stops at the mode it read.
        EXPECT_EQ(http_dns_by_vexo(std::array<const char *, 1>{"h.example.test"}.data(), 1, &reply), -1);
        torn += whole.count(api) == 0 || whole.count(active) == 0 ? 1 : 0;
        return ++reads >= 200 && rewrites >= 200;
    }));
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace api_test
