// The data-point engine started for the linkage suites, with a recording
// host: every command the engine hands over, stamped with the test tick and
// the wall clock, and every group-scene run.
#pragma once

#include <string>
#include <vector>

#include "vexo_types.h"

namespace linkage_test
{

constexpr const char *kHostGw = "gwlink0000000001";
// Bound with DPs 1 bool, 2 value 0..100, 3 string, 4 enum low/mid/high,
// 5 bitmap.
constexpr const char *kLamp = "lamp";
constexpr const char *kSensor = "sensor";
constexpr const char *kPlug = "plug";

struct HostCmd {
    u8 src;
    std::string cid;
    std::string dps;  // "<dpid>:<value>" joined by ','
    u64 tick_ms;
    u64 wall_ms;
};

// Starts the engine once per process and binds the devices.
void host_start();
std::vector<HostCmd> host_cmds();
std::vector<std::string> host_scenes();  // "<gid>/<sid>"
void host_clear();
// Waits until "cmmod" handled every command posted so far.
void host_flush();
// A function the host's scene callback calls after recording the scene
// (nullptr: none).
void host_set_scene_hook(void (*hook)());
// Sets the cached value of a DP as if the device had reported it.
void host_set_cache_bool(const char *dev, u8 dpid, bool value);

}  // namespace linkage_test
