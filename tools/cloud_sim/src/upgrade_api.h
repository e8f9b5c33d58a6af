// The firmware upgrade and schema calls of the cloud stand-in: their
// default answers, answers a test scripts, and the progress reports
// (protocol 16) that devices publish as plain JSON.
#pragma once

#include <string>
#include <vector>

namespace cloud_sim
{

struct MqttRecord;

constexpr const char *kUpgradeGetApi = "vexo.device.upgrade.get";
constexpr const char *kUpgradeSilentGetApi = "vexo.device.upgrade.silent.get";
constexpr const char *kUpgradeStatusApi = "vexo.device.upgrade.status.update";
constexpr const char *kSchemaNewestGetApi = "vexo.device.schema.newest.get";
constexpr const char *kSchemaVersionUpdateApi = "vexo.device.schema.version.update";

bool is_upgrade_api(const std::string &api);
// No firmware and no newer schema ("{}"); "true" for the status and
// version updates.
std::string upgrade_default_result(const std::string &api);

// A firmware description as the upgrade calls answer it. Empty members are
// left out; size and diffSize are decimal texts.
struct Firmware {
    std::string url;
    std::string size;
    std::string hmac;
    std::string version;
    std::string diff_url;
    std::string diff_size;
    std::string diff_hmac;
    std::string https_url;
    std::string https_diff_url;
    std::string psk_url;
    std::string psk_diff_url;
    std::string https_verify_url;
    int type = -1;            // the silent call's "type"; -1 left out
    long long exectime = -1;  // -1 left out
};
std::string firmware_result(const Firmware &fw);

// {"schema": schema, "version": version}
std::string schema_result(const std::string &schema, const std::string &version);

// A device's progress report as received on its out topic.
struct Progress {
    std::string dev_id;
    std::string progress;  // the percentage text
    int firmware_type = -1;
    std::string cid;  // "" when absent
    bool has_cid = false;
};
// The progress reports among the records of the cloud's MQTT client.
std::vector<Progress> progress_reports(const std::vector<MqttRecord> &records);

}  // namespace cloud_sim
