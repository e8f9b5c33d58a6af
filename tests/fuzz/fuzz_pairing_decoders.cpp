// The three smart-pairing decoders over one stream of captured frames: each
// record of the input is a frame for one of the five parse entries, with
// its length (or destination packet), channel, direction and mimo fields.
// After a run the credentials handed over must fit their buffers.
//
// What must hold: no read or write outside the decoders' records and
// buffers whatever the lengths, indexes and counts announce; delivered
// texts are within their lengths and terminated.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_quiet_runtime.h"
#include "netcfg_decoders.h"

namespace
{

void on_lock(u32 decoder, const u8 *, const u8 *, u8 channel)
{
    if (decoder > 2 || channel == 0) {
        abort();
    }
}

i32 on_finish(const netcfg_cred_s *cred, u32)
{
    if (cred->ssid_len > 32 || cred->passwd_len > 64 || cred->token_len > 16 ||
        strnlen(cred->ssid, sizeof(cred->ssid)) == sizeof(cred->ssid) ||
        strnlen(cred->passwd, sizeof(cred->passwd)) == sizeof(cred->passwd) ||
        strnlen(cred->token, sizeof(cred->token)) == sizeof(cred->token)) {
        abort();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_runtime();
    ez_mc_init(on_lock, on_finish, NETCFG_SMART);
    ak_bc_init(on_lock, on_finish, NETCFG_SMART);
    qrb_bc_init(on_lock, on_finish, NETCFG_SMART);
    const u8 src[6] = {2, 1, 2, 3, 4, 5};
    const u8 bssid[6] = {10, 1, 2, 3, 4, 5};
    // Records of five bytes: entry and direction, two of length or packet,
    // channel, and the mimo type and rssi packed in the last.
    for (size_t at = 0; at + 5 <= size; at += 5) {
        const u8 *r = data + at;
        const u8 entry = r[0] % 5;
        const u8 dir = (r[0] >> 3) & 1;
        const u16 len = static_cast<u16>(r[1] << 8 | r[2]);
        const u8 chan = r[3] % 16;
        const u32 mimo_type = r[4] & 7;
        const s8 rssi = static_cast<s8>(-(r[4] >> 3) * 4);
        switch (entry) {
            case 0: {
                const u8 mac[6] = {0x01, 0x00, 0x5E, r[1], r[2], r[4]};
                ez_mc_parse(mac, src, bssid, len, chan);
                break;
            }
            case 1:
                ak_bc_parse(src, bssid, len, chan, dir);
                break;
            case 2:
                mimo_ak_bc_parse(rssi, mimo_type, 0, len, chan);
                break;
            case 3:
                qrb_bc_parse(src, bssid, len, chan, dir);
                break;
            default:
                mimo_qrb_bc_parse(rssi, mimo_type, 0, len, chan);
                break;
        }
    }
    const i32 random = get_airkiss_random();
    if (random < 0 || random > 255) {
        abort();
    }
    return 0;
}
