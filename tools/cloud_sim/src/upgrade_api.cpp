/*
 * Builds the JSON results of the upgrade and schema calls and reads back the progress that devices
 * publish. A caller can test a call name with is_upgrade_api and then answer with the default text
 * or with one made by firmware_result or schema_result. Progress goes the other way:
 * progress_reports filters recorded MQTT messages into Progress values. The functions keep no
 * state between calls.
 */
#include "upgrade_api.h"

#include <cjson/cJSON.h>

#include "cloud_sim/cloud_sim.h"
#include "sim_wire.h"

namespace cloud_sim
{
namespace
{

void add_text(cJSON *o, const char *name, const std::string &value)
{
    if (!value.empty()) {
        cJSON_AddStringToObject(o, name, value.c_str());
    }
}

}  // namespace

bool is_upgrade_api(const std::string &api)
{
    return api == kUpgradeGetApi || api == kUpgradeSilentGetApi || api == kUpgradeStatusApi ||
           api == kSchemaNewestGetApi || api == kSchemaVersionUpdateApi;
}

std::string upgrade_default_result(const std::string &api)
{
    // The name is not checked here: whatever is not one of the two updates gets "{}".
    return api == kUpgradeStatusApi || api == kSchemaVersionUpdateApi ? "true" : "{}";
}

std::string firmware_result(const Firmware &fw)
{
    cJSON *o = cJSON_CreateObject();
    add_text(o, "url", fw.url);
    add_text(o, "size", fw.size);
    add_text(o, "hmac", fw.hmac);
    add_text(o, "version", fw.version);
    add_text(o, "diffUrl", fw.diff_url);
    add_text(o, "diffSize", fw.diff_size);
    add_text(o, "diffHmac", fw.diff_hmac);
    add_text(o, "httpsUrl", fw.https_url);
    add_text(o, "httpsDiffUrl", fw.https_diff_url);
    add_text(o, "pskUrl", fw.psk_url);
    add_text(o, "pskDiffUrl", fw.psk_diff_url);
    add_text(o, "httpsVerifyUrl", fw.https_verify_url);
    // Zero is a real value and is sent; only negative numbers leave the member out.
    if (fw.type >= 0) {
        cJSON_AddNumberToObject(o, "type", fw.type);
    }
    if (fw.exectime >= 0) {
        cJSON_AddNumberToObject(o, "exectime", static_cast<double>(fw.exectime));
    }
    return json_take_text(o);
}

std::string schema_result(const std::string &schema, const std::string &version)
{
    cJSON *o = cJSON_CreateObject();
    // Unlike the firmware members, both texts are written even when empty.
    cJSON_AddStringToObject(o, "schema", schema.c_str());
    cJSON_AddStringToObject(o, "version", version.c_str());
    return json_take_text(o);
}

std::vector<Progress> progress_reports(const std::vector<MqttRecord> &records)
{
    const std::string prefix = "smart/device/out/";
    std::vector<Progress> out;
    for (const MqttRecord &r : records) {
        // A topic shorter than the prefix also compares unequal, so the substr below always starts
        // within the topic.
        if (r.topic.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        cJSON *json = cJSON_Parse(r.raw.c_str());
        const cJSON *protocol = cJSON_GetObjectItemCaseSensitive(json, "protocol");
        const cJSON *data = cJSON_GetObjectItemCaseSensitive(json, "data");
        // A payload that is not JSON gives null items, which fail these tests, so the record is
        // skipped.
        if (cJSON_IsNumber(protocol) && protocol->valueint == 16 && cJSON_IsObject(data)) {
            Progress p;
            p.dev_id = r.topic.substr(prefix.size());
            const cJSON *progress = cJSON_GetObjectItemCaseSensitive(data, "progress");
            const cJSON *type = cJSON_GetObjectItemCaseSensitive(data, "firmwareType");
            const cJSON *cid = cJSON_GetObjectItemCaseSensitive(data, "cid");
            p.progress = cJSON_IsString(progress) ? progress->valuestring : "";
            p.firmware_type = cJSON_IsNumber(type) ? type->valueint : -1;
            // has_cid tells an empty cid from a missing one, as both leave p.cid empty.
            p.has_cid = cJSON_IsString(cid);
            p.cid = p.has_cid ? cid->valuestring : "";
            out.push_back(p);
        }
        // The values were copied into p, so the tree can go, whether or not the record matched.
        cJSON_Delete(json);
    }
    return out;
}

}  // namespace cloud_sim
