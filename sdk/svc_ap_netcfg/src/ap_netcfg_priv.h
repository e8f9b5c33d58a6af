// The pieces of soft-AP pairing that work without a socket or a thread:
// one datagram's checks, the sniffer watch and the beacon. The receiver and
// the fuzz targets share them.
#pragma once

#include "netcfg_module.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

namespace vexo
{
namespace ap
{

constexpr u32 kRecvMax = 256;
constexpr u32 kMinDatagram = 24;

// The soft AP as the concurrent form announces and watches it.
struct Identity {
    char ssid[33];
    u8 channel;
    u8 mac[6];
};

// What the sniffer watch needs: the identity and the two tables it stops
// (either may be NULL).
struct Watch {
    Identity ident;
    netcfg_transporter_intf_s *transporter;
    netcfg_sniffer_intf_s *sniffer;
};

// One received datagram (n bytes in buf, n <= kRecvMax; buf may be written)
// checked and read with key: 0 with the credentials in out, else negative
// (the reason logged; missing, empty or over-long members also add the
// pairing error item).
i32 parse_datagram(u8 *buf, u32 n, const u8 key[16], netcfg_cred_s *out);

// The key of encrypted pairing frames, from its setting.
void make_key1_encode(u8 key[16]);

// Sniffer user (user_data: a Watch): a probe request for the soft AP or an
// authentication addressed to it stops hopping, tunes to channel 6 and
// switches the sniffer off from inside its callback. Always 0.
int ap_sniffer_cb(void *user_data, const u8 *frame, u16 len, s8 rssi);

}  // namespace ap
}  // namespace vexo

// Dwell-end transportee (user_data: an Identity): one beacon on its channel.
int BeaconTransportCallBack(void *user_data, u8 channel);
