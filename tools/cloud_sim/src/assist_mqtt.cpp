/*
 * Builds the device-configuration commands as JSON text and picks a gateway's new-device reports
 * out of the recorded messages. The builders share one helper that starts the object with its
 * "devConfig" member, then add their own members and print it. Reading goes the other way: each
 * record is filtered by protocol, parsed and checked before it counts as a report.
 */
#include "assist_mqtt.h"

#include <cjson/cJSON.h>

#include <memory>

namespace cloud_sim
{

namespace
{

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// cJSON allocates the printed text, so it is copied and then released here; a failed print gives
// "".
std::string text_of(const cJSON *object)
{
    char *text = cJSON_PrintUnformatted(object);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

Json command(const char *name)
{
    Json j(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(j.get(), "devConfig", name);
    return j;
}

bool string_member(const cJSON *object, const char *name, std::string *out)
{
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsString(m) || m->valuestring == nullptr) {
        return false;
    }
    *out = m->valuestring;
    return true;
}

}  // namespace

std::string dev_config_start(int server_timeout_s, int client_timeout_s, const std::string &token)
{
    Json j = command("start");
    cJSON_AddNumberToObject(j.get(), "serverTimeout", server_timeout_s);
    cJSON_AddNumberToObject(j.get(), "clientTimeout", client_timeout_s);
    if (!token.empty()) {
        cJSON_AddStringToObject(j.get(), "token", token.c_str());
    }
    return text_of(j.get());
}

std::string dev_config_add_device(const std::vector<std::string> &uuids, const std::string &token)
{
    Json j = command("addDevice");
    cJSON *ids = cJSON_AddArrayToObject(j.get(), "devIds");
    for (const auto &u : uuids) {
        // The array takes ownership of each string, so deleting the root object frees them too.
        cJSON_AddItemToArray(ids, cJSON_CreateString(u.c_str()));
    }
    // An empty token is still written here, whereas the start command leaves it out.
    cJSON_AddStringToObject(j.get(), "token", token.c_str());
    return text_of(j.get());
}

std::string dev_config_stop()
{
    // The temporary object lives until the full expression ends, so the pointer stays valid while
    // it is printed.
    return text_of(command("stop").get());
}

bool assist_report_of(const MqttRecord &record, AssistReport *out)
{
    if (record.protocol != kAssistReportProtocol || !record.refused.empty()) {
        return false;
    }
    Json data(cJSON_Parse(record.data.c_str()), cJSON_Delete);
    if (!cJSON_IsObject(data.get())) {
        return false;
    }
    AssistReport r;
    // Names are gathered before the required members are checked, in the order they were sent and
    // with duplicates kept, so unexpected members show up too.
    for (const cJSON *m = data->child; m != nullptr; m = m->next) {
        r.members.emplace_back(m->string != nullptr ? m->string : "");
    }
    // *out is written only after all three strings are found; on failure the caller's value is
    // unchanged.
    if (!string_member(data.get(), "uuid", &r.uuid) || !string_member(data.get(), "pid", &r.pid) ||
        !string_member(data.get(), "mac", &r.mac)) {
        return false;
    }
    *out = std::move(r);
    return true;
}

std::vector<AssistReport> assist_reports(const std::vector<MqttRecord> &records)
{
    std::vector<AssistReport> out;
    // Records that are not reports are skipped, and the input order is kept.
    for (const auto &rec : records) {
        AssistReport r;
        if (assist_report_of(rec, &r)) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

}  // namespace cloud_sim
