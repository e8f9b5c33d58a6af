// One frame-control device per fuzz process: the runtime, a key-value store
// in a fresh directory, the system timer and a quiet Wi-Fi table whose
// sends go nowhere (nothing is recorded, so long runs keep their memory).
// The role starts with a long binding window open, so the parser admits
// every command its state allows.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <string>

#include "fake_host_tables.h"
#include "fuzz_quiet_runtime.h"
#include "gw_intf.h"
#include "sys_timer.h"
#include "temp_dir.h"
#include "vexo_wifi_ffc.h"
#include "vexo_ws_db.h"

namespace fuzz
{

constexpr u8 kOwnMac[6] = {0x02, 0, 0, 0, 0, 0x01};

inline u8 &radio_channel()
{
    static u8 channel = 1;
    return channel;
}

inline void ffc_device(u8 role)
{
    static const bool started = [role] {
        quiet_runtime();
        // The store's directory goes with the process.
        static const vexo_test::TempDir dir;
        if (ws_db_init((dir.path() + "/").c_str(), nullptr) != 0 ||
            system_timer_init() != 0) {
            abort();
        }
        static os_wifi_intf_s table = vexo_test::FakeWifi::instance().table();
        table.send_mgnt = [](const u8 *, u32) -> i32 { return 0; };
        table.set_cur_channel = [](u8 c) -> i32 {
            radio_channel() = c;
            return 0;
        };
        table.get_cur_channel = [](u8 *c) -> i32 {
            *c = radio_channel();
            return 0;
        };
        table.get_mac = [](wifi_if_e, nw_mac_s *m) -> i32 {
            std::memcpy(m->mac, kOwnMac, 6);
            return 0;
        };
        table.get_work_mode = [](wifi_work_mode_e *m) -> i32 {
            *m = WWM_STATION;
            return 0;
        };
        table.register_recv_mgnt_callback = [](bool, mgnt_recv_cb) -> i32 { return 0; };
        vexo_test::install_table(INTF_WIFI, &table);
        gw_base_if_s bi{};
        std::strcpy(bi.uuid, "fuzzuuid0123456789");
        std::strcpy(bi.auth_key, "fuzzauthkey0123456789abcdefABCDE");
        gw_cntl_set_base_if(&bi);
        wd_utils_field_s f = {"auth_key", WD_FT_TEXT, bi.auth_key, sizeof(bi.auth_key)};
        if (wd_utils_serialize_save("gw_bi", &f, 1) != 0 || vexo_iot_wifi_ffc_init(role, nullptr, nullptr) != 0 ||
            vexo_iot_wifi_ffc_bind(255) != 0) {
            abort();
        }
        return true;
    }();
    (void)started;
}

// The input as the radio delivers it: byte 0 chooses between the raw bytes
// (the receive filter's own checks) and an exact probe-request head around
// the rest (the parser's checks), with the source and destination MACs
// taken from the input.
inline void feed(const u8 *data, size_t size, void (*recv)(const u8 *, u32))
{
    if (size < 1) {
        return;
    }
    std::string frame;
    if ((data[0] & 1) != 0) {
        frame.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    } else {
        if (size < 13) {
            return;
        }
        const size_t n = size - 13 > 255 ? 255 : size - 13;
        const u8 head[4] = {0x00, 0x40, 0x00, 0x00};
        frame.append(reinterpret_cast<const char *>(head), 4);
        // Destination: own MAC or the input's.
        if ((data[0] & 2) != 0) {
            frame.append(reinterpret_cast<const char *>(kOwnMac), 6);
        } else {
            frame.append(reinterpret_cast<const char *>(data + 1), 6);
        }
        frame.append(reinterpret_cast<const char *>(data + 7), 6);
        frame.append(6, '\xFF');
        frame.append("\x4C\x00", 2);
        frame.append("\x00\x0Avexo_smart\xDD", 13);
        frame.push_back(static_cast<char>(n));
        frame.append(reinterpret_cast<const char *>(data + 13), n);
    }
    // Its own allocation, so a read beyond it is caught.
    u8 *copy = new u8[frame.size() == 0 ? 1 : frame.size()];
    std::memcpy(copy, frame.data(), frame.size());
    recv(copy, static_cast<u32>(frame.size()));
    delete[] copy;
}

}  // namespace fuzz
