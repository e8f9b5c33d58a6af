// The MQTT side of assisted pairing as the cloud plays it: the device-
// configuration commands it sends a gateway (the data object of a command
// on a protocol number the gateway's host chose), and the gateway's report
// of a new device that waits for the cloud's permission (protocol 63).
#pragma once

#include <string>
#include <vector>

#include "cloud_sim/cloud_sim.h"

namespace cloud_sim
{

constexpr int kAssistReportProtocol = 63;

// {"devConfig":"start","serverTimeout":s,"clientTimeout":c[,"token":t]}
// (no "token" when token is empty).
std::string dev_config_start(int server_timeout_s, int client_timeout_s, const std::string &token = "");
// {"devConfig":"addDevice","devIds":[...],"token":t}
std::string dev_config_add_device(const std::vector<std::string> &uuids, const std::string &token);
// {"devConfig":"stop"}
std::string dev_config_stop();

// A gateway's report of a new device, as the cloud reads it.
struct AssistReport {
    std::vector<std::string> members;  // the data object's member names, in order
    std::string uuid;
    std::string pid;
    std::string mac;
};

// true for a decoded protocol-63 record whose data is an object with string
// members "uuid", "pid" and "mac"; *out holds them and every member name.
bool assist_report_of(const MqttRecord &record, AssistReport *out);

// The reports among records, oldest first.
std::vector<AssistReport> assist_reports(const std::vector<MqttRecord> &records);

}  // namespace cloud_sim
