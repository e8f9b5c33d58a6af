// The beacon matcher of the named-AP search while pairing sniffs; shared
// with the fuzz target, which feeds it captured frames.
#pragma once

#include "vexo_os_intf.h"

namespace vexo
{
namespace wf
{

struct SnifferScan {
    wifi_ap_info_s *rec;  // ssid and ssid_len set; filled on a match
    sem_handle sem;       // posted on a match
};

// A sniffer user callback: user_data is a SnifferScan.
int wf_sniffer_cb(void *user_data, const u8 *frame, u16 len, s8 rssi);

}  // namespace wf
}  // namespace vexo
