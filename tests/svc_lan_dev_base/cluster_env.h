// The cluster suites' bench: the library in a private namespace (10.66.0.1)
// with the LAN control server, cluster membership and LAN RPC started; the
// stand-in peers in the second namespace (10.66.0.2 and 10.66.0.3, UDP
// 6608) send master confirms to UDP 6681 and answer LAN RPC. Ticks, gaps
// and RPC time-outs run on the test tick.
#pragma once

#include <string>
#include <vector>

#include "cluster_peer.h"
#include "lan_cluster.h"
#include "lan_netns.h"

namespace cluster_test
{

constexpr char kLocalKey[] = "LOCALKEY-marker1";  // 16 characters: the psk
// The LAN control protocol's second key text, set for the suite.
constexpr char kKey2Text[] = "KEY2TEXT-marker4";
constexpr char kLibAddr[] = "10.66.0.1";
constexpr u32 kAddrB2 = 0x0A420002u;
constexpr u32 kAddrB3 = 0x0A420003u;

// Starts everything once; false (the test skips) without namespaces.
bool start();
const uint8_t *local_key();
std::string key2_text();
// The keys the stand-ins share with the library: the local key in "gw_ai"
// and the LAN control key text; short selects, so that a hook's socket
// joins the LAN server's loop at the next pass.
void store_keys();

// A confirm from the peer socket (2: 10.66.0.2, 3: 10.66.0.3), waited for
// until the window counted it.
void confirm(int from, const std::string &id, int seq, int cap = 1000);
// A confirm text as it stands, waited for by its log line or count.
void confirm_text(int from, const std::string &text);
// One 5 s tick of the cluster, waited for.
void tick();
// Callback events since the last clear: "t<tick>:<state>:<id>:<ip hex>:<seq>".
std::vector<std::string> events();
void clear_events();
// Back to waiting with no candidate and no window (at least 15 s quiet).
void back_to_waiting();
// Runs a timeline: tokens "A", "B" (confirms of master-A / master-B from
// 10.66.0.2), "A@3" (from 10.66.0.3), "A#8" (seq 8; default 7), "|" a tick.
void run(const std::string &script);

}  // namespace cluster_test
