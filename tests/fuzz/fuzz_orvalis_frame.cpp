// Assisted-pairing frames as received: the first input byte picks the frame
// kind and the signal, the rest is the frame. The element and beacon readers
// stay inside the frame, and the receive path hands only whole TLVs to the
// roles (stand-in hooks here) and the configuration TLV walk.
//
// FUZZ_WRITE_SEEDS=<dir> writes a config request, a config info and a beacon.
#include <cstring>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "orvalis_client.h"
#include "orvalis_frame_builder.h"
#include "orvalis_internal.h"

namespace
{

namespace wire = vexo_test::orv_wire;

i32 server_hook(orvalis_server_t *, u8, orvalis_client_info_t *rec)
{
    fuzz::check(strnlen(rec->uuid, sizeof(rec->uuid)) < sizeof(rec->uuid), "uuid unterminated");
    fuzz::check(strnlen(rec->pid, sizeof(rec->pid)) < sizeof(rec->pid), "pid unterminated");
    return 0;
}
i32 client_hook(orvalis_client_t *, u8, const orvalis_client_info_t *, const u8 *blob, u32 n)
{
    netcfg_cred_s cred;
    memset(&cred, 0, sizeof(cred));
    orvalis_client_cfg_data_parse(&cred, blob, n);
    fuzz::check(cred.ssid_len <= 32 && cred.passwd_len <= 64 && cred.token_len <= 16, "credential length");
    fuzz::check(cred.ssid[32] == 0 && cred.passwd[64] == 0 && cred.token[16] == 0, "credential unterminated");
    return 0;
}
i32 beacon_hook(orvalis_client_t *, const u8 *, u32, s8)
{
    return 0;
}

int g_role;

}  // namespace

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    if (size < 1) {
        return;
    }
    auto &ctx = orvalis_ctx();
    ctx.server_cmd = server_hook;
    ctx.client_cmd = client_hook;
    ctx.beacon_check = beacon_hook;
    ctx.server = reinterpret_cast<orvalis_server_t *>(&g_role);
    ctx.client = reinterpret_cast<orvalis_client_t *>(&g_role);
    // An exact-size copy, so a read past the frame is caught.
    std::vector<u8> frame(data + 1, data + size);
    const u32 len = static_cast<u32>(frame.size());
    const s8 rssi = static_cast<s8>(data[0]);
    if (const u8 *e = orvalis_find_oui(frame.data(), len, c_vexo_oui)) {
        fuzz::check(e >= frame.data() && e + 2 + e[1] <= frame.data() + len, "element outside the frame");
    }
    wifi_ap_info_s ap;
    memset(&ap, 0, sizeof(ap));  // left untouched for frames that are not beacons
    if (orvalis_beacon_info_get(frame.data(), len, rssi, &ap) == 0) {
        fuzz::check(ap.ssid_len <= 32 && ap.ssid[32] == 0, "ssid");
    }
    orvalis_recv_data_handle_cb(nullptr, frame.data(), static_cast<u16>(len > 0xFFFF ? 0xFFFF : len), rssi);
    // The element body alone, through the TLV walk.
    orvalis_frame_parse(&ctx, frame.data(), len);
}

void write_seeds(const std::string &dir)
{
    const u8 mac[6] = {2, 1, 2, 3, 4, 5};
    auto with_rssi = [](wire::Bytes f) {
        f.insert(f.begin(), 0xC0);
        return f;
    };
    fuzz::put_file(dir + "request",
                   with_rssi(wire::probe_request(wire::body({{1, {0}},
                                                             {2, wire::text("pid")},
                                                             {3, wire::text("uuid")},
                                                             {4, wire::Bytes(mac, mac + 6)},
                                                             {5, wire::Bytes(32, 5)},
                                                             {6, wire::Bytes(32, 6)},
                                                             {254, {}}}),
                                                 mac)));
    wire::Bytes list = {1, 4, 'h', 'o', 'm', 'e', 3, 2, 'p', 'w', 6, 1, 't'};
    fuzz::put_file(dir + "cfg_info",
                   with_rssi(wire::probe_response(
                       wire::body({{1, {0x80}}, {3, wire::text("uuid")}, {254, {}}, {255, list}, {254, {}}}), "r", mac,
                       mac)));
    fuzz::put_file(dir + "beacon", with_rssi(wire::beacon(mac, 6, "", wire::beacon_body(30))));
}

}  // namespace fuzz_target
