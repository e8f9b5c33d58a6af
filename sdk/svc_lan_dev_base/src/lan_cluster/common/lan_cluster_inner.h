// What the cluster's three sources share, and the counters tests wait on.
#pragma once

#include "lan_cluster.h"

// The window of confirms heard since the last tick (LAN control server's
// thread writes, the tick takes it).
void lan_cluster_window_put(const lan_cluster_node_s &record);
// Starts the 5 s check once; called with every confirm heard.
void lan_cluster_check_timer_ensure();

// Confirms accepted into a window and ticks run so far, so tests wait on a
// condition instead of a time.
u32 lan_cluster_confirms_heard(void);
u32 lan_cluster_ticks_run(void);
