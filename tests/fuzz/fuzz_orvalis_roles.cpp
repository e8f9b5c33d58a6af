// Both assisted-pairing roles on hostile input: the first byte picks the
// path: 0 a cloud device-configuration command (JSON) for the server, 1 a
// frame for the server's management-frame receiver, anything else a frame
// for the client's receive path. A second-mode server and a first-mode
// client run for the whole process on the fake radio; the cloud is
// unreachable, so every cloud check fails quickly.
//
// FUZZ_WRITE_SEEDS=<dir> writes a start, an addDevice, a request and a
// config info.
#include <cjson/cJSON.h>

#include <cstring>
#include <fstream>

#include "fake_host_tables.h"
#include "orvalis_idle_radio.h"
#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "gw_intf.h"
#include "orvalis_client.h"
#include "orvalis_frame_builder.h"
#include "svc_orvalis.h"
#include "sys_timer.h"
#include "uni_module.h"

namespace
{

namespace wire = vexo_test::orv_wire;

const u8 kMac[6] = {2, 9, 9, 9, 9, 9};

i32 on_finish(const netcfg_cred_s *, u32)
{
    return 0;
}

void setup()
{
    static const bool done = [] {
        fuzz::quiet_runtime();
        system_timer_init();
        cmmod_init();
        auto &wifi = vexo_test::FakeWifi::instance();
        wifi.reset();
        vexo_test::WifiState st = wifi.state();
        memcpy(st.mac[0].mac, kMac, 6);
        st.station = WSS_GOT_IP;
        st.channel = 6;
        wifi.set_state(st);
        wifi.install();
        gw_base_if_s bi = {};
        strcpy(bi.uuid, "uuid-fuzz-0000000000000001");
        strcpy(bi.auth_key, "FUZZKEY-0123456789abcdef01234567");
        gw_cntl_set_base_if(&bi);
        orvalis_init(vexo_test::orvalis_lock_granted, on_finish, &vexo_test::orvalis_idle_radio().sniffer,
                 &vexo_test::orvalis_idle_radio().transporter);
        // Both roles end before the process tears its services down.
        atexit([] {
            orvalis_uninit();
            if (orvalis_server_stop_discovery() != 0) {
                orvalis_server_second_start(60, nullptr, nullptr);
                orvalis_server_stop_discovery();
            }
        });
        return true;
    }();
    (void)done;
    if (orvalis_ctx().server.load() == nullptr) {
        orvalis_server_second_start(86400, nullptr, nullptr);
    }
}

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    setup();
    if (size < 1) {
        return;
    }
    std::vector<u8> rest(data + 1, data + size);
    switch (data[0]) {
    case 0: {
        cJSON *msg = cJSON_ParseWithLength(reinterpret_cast<const char *>(rest.data()), rest.size());
        const i32 rc = orvalis_server_mqc_handle(msg);
        fuzz::check(rc == 0 || rc == -2 || rc == -9, "command result");
        cJSON_Delete(msg);
        break;
    }
    case 1:
        if (mgnt_recv_cb cb = vexo_test::FakeWifi::instance().state().mgnt) {
            cb(rest.data(), static_cast<u32>(rest.size()));
        }
        break;
    default:
        orvalis_recv_data_handle_cb(nullptr, rest.data(), static_cast<u16>(rest.size() > 0xFFFF ? 0xFFFF : rest.size()),
                                    -40);
        break;
    }
}

void write_seeds(const std::string &dir)
{
    std::ofstream(dir + "start") << '\0'
                                 << R"({"data":{"devConfig":"start","serverTimeout":60,"clientTimeout":30}})";
    std::ofstream(dir + "add") << '\0' << R"({"data":{"devConfig":"addDevice","token":"T","devIds":["u1"]}})";
    wire::Bytes req = wire::probe_request(wire::body({{1, {1}},
                                                      {2, wire::text("pid")},
                                                      {3, wire::text("u1")},
                                                      {4, wire::Bytes(kMac, kMac + 6)},
                                                      {5, wire::Bytes(32, 5)},
                                                      {6, wire::Bytes(32, 6)},
                                                      {10, wire::Bytes(32, 10)},
                                                      {254, {}}}),
                                          kMac);
    req.insert(req.begin(), 1);
    fuzz::put_file(dir + "request", req);
    wire::Bytes cfg = wire::probe_response(
        wire::body({{1, {0x80}}, {3, wire::text("u1")}, {254, {}}, {255, wire::Bytes(32, 7)}, {254, {}}}), "r", kMac,
        kMac);
    cfg.insert(cfg.begin(), 2);
    fuzz::put_file(dir + "cfg_info", cfg);
}

}  // namespace fuzz_target
