// A first-mode assisted-pairing client in a process of its own: the library
// with the fake Wi-Fi table behind the radio hub of the test that started
// it. Frames the hub delivers reach the client's receive path as the host's
// pairing sniffer would hand them on. When the credentials arrive it writes
// "finish <type> <ssid> <passwd> <token>" to its output file.
//
// Environment: ORV_RADIO_FD (inherited socket), ORV_OUT (output file),
// ORV_UUID, ORV_AUTH_KEY, ORV_CHANNEL.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_host_tables.h"
#include "orvalis_idle_radio.h"
#include "gw_intf.h"
#include "orvalis_client.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "vx_wifi_mgnt.h"
#include "wifi_frame_relay.h"

namespace
{

const char *g_out = nullptr;

i32 on_finish(const netcfg_cred_s *cred, u32 type)
{
    FILE *f = std::fopen(g_out, "a");
    if (f != nullptr) {
        std::fprintf(f, "finish %u %s %s %s\n", type, cred->ssid, cred->passwd, cred->token);
        std::fclose(f);
    }
    return 0;
}

void heard(const u8 *frame, u32 len)
{
    orvalis_recv_data_handle_cb(nullptr, frame, static_cast<u16>(len > 0xFFFF ? 0xFFFF : len), -40);
}

}  // namespace

int main()
{
    const char *radio = std::getenv("ORV_RADIO_FD");
    g_out = std::getenv("ORV_OUT");
    const char *uuid = std::getenv("ORV_UUID");
    const char *key = std::getenv("ORV_AUTH_KEY");
    const char *channel = std::getenv("ORV_CHANNEL");
    if (radio == nullptr || g_out == nullptr || uuid == nullptr || key == nullptr) {
        std::fprintf(stderr, "orvalis_client_peer: missing environment\n");
        return 2;
    }
    vexo_test::start_runtime_base();
    if (system_timer_init() != 0 || cmmod_init() != 0) {
        std::fprintf(stderr, "orvalis_client_peer: start failed\n");
        return 2;
    }
    gw_base_if_s bi = {};
    std::snprintf(bi.uuid, sizeof(bi.uuid), "%s", uuid);
    std::snprintf(bi.auth_key, sizeof(bi.auth_key), "%s", key);
    gw_cntl_set_base_if(&bi);
    auto &wifi = vexo_test::FakeWifi::instance();
    wifi.reset();
    auto s = wifi.state();
    const u8 mac[6] = {0x02, 0xC1, 0x1E, 0x00, 0x00, 0x01};
    std::memcpy(s.mac[0].mac, mac, 6);
    s.channel = static_cast<u8>(channel == nullptr ? 1 : std::atoi(channel));
    s.mode = WWM_SNIFFER;
    wifi.set_state(s);
    vexo_test::wifi_frame_relay_attach(std::atoi(radio));
    vx_wf_register_recv_mgnt_callback(true, heard);
    if (orvalis_init(vexo_test::orvalis_lock_granted, on_finish, &vexo_test::orvalis_idle_radio().sniffer,
                 &vexo_test::orvalis_idle_radio().transporter) != 0) {
        std::fprintf(stderr, "orvalis_client_peer: init failed\n");
        return 2;
    }
    for (;;) {
        pause();  // the test ends the process
    }
}
