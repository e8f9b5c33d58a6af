/*
 * Runs the LAN control server for other suites and hands them connected clients. start_server
 * repeats a heartbeat until one is answered, connect relies on that running server, and
 * stop_server returns after the server has stopped running.
 */
#include "lan_phone.h"

#include <gtest/gtest.h>

#include "lan_pro_cntl.h"
#include "vexo_settings.h"
#include "wait_until.h"

namespace lan_phone
{

namespace
{

bool heartbeat(lan_client::Client &c)
{
    lan_client::GwFrame f;
    return c.send(lan_client::app_frame(1, 9, {})) && c.recv_frame(&f) && f.type == 9;
}

}  // namespace

void start_server()
{
    ASSERT_EQ(vexo_settings_set("lan.select_timeout_ms", "100"), 0);
    ASSERT_EQ(lan_pro_cntl_init(0), 0);
    ASSERT_TRUE(vexo_test::wait_until([] {
        lan_client::Client c;
        return c.connected() && heartbeat(c);
    }));
    // The probe's connection may still be counted for a moment after its client is destroyed, and
    // a suite's own counts must start from zero.
    ASSERT_TRUE(wait_clients(0));
}

void stop_server()
{
    lan_pro_cntl_exit();
    ASSERT_TRUE(vexo_test::wait_until([] { return lan_pro_cntl_is_running() == 0; }));
}

std::unique_ptr<lan_client::Client> connect(const lan_client::Key *key)
{
    auto c = std::make_unique<lan_client::Client>();
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(heartbeat(*c));
    if (key != nullptr) {
        lan_client::GwFrame f;
        EXPECT_TRUE(c->command(2, 10, *key, "{}", &f));
        EXPECT_EQ(f.type, 10u);
    }
    return c;
}

bool wait_clients(int n)
{
    return vexo_test::wait_until([n] { return lan_pro_cntl_get_valid_connect_cnt() == n; });
}

}  // namespace lan_phone
