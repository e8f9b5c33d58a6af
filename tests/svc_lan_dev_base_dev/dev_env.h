// The suite's bench: the LAN device base started once, as the gateway starts
// it (stored local key, "lan_cls_seq" 41, capability 1000), with LAN scene
// linkage after it; the scripted master answers on 10.66.0.2.
#pragma once

#include <string>

#include "cluster_env.h"
#include "cluster_peer.h"

namespace dev_test
{

constexpr char kGwId[] = "gw-devbase-000000000001-extra";  // cut to 25
constexpr u32 kStoredSeq = 41;

// False (the test skips) without namespaces.
bool start();
lan_peer::ScriptedMaster &master();
// Makes the master answer under key (a new session key).
void master_key(const uint8_t key[16]);
// The master stops serving (its socket is free for a test's own calls).
void stop_master();
// Joined to master-A at 10.66.0.2 (joins anew when not).
void join_master_a();
// No master (a confirm with a new seq drops the current one), then 15 s
// quiet.
void back_to_waiting();
// A confirm sent from this namespace's loopback (the master's address is
// then 127.0.0.1), waited for.
void local_confirm(const std::string &id, int seq = 7);
// The test tick moved by ms in 5 s cluster ticks, each waited for.
void advance(u32 ms);
// The discovery announcement as the LAN server builds it.
std::string announcement();

}  // namespace dev_test
