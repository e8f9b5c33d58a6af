/*
 * Answers two API calls by parsing the request body, looking up the device by uuid and checking an
 * HMAC made with the start of its auth key. The dispatcher at the end picks the handler and owns
 * the parsed JSON. Test controls reach the handlers through two process-wide variables under one
 * mutex, so settings outlive a single simulator until they are reset.
 */
#include "assist_api.h"

#include <cjson/cJSON.h>

#include <mutex>
#include <set>

#include "sim_wire.h"

namespace cloud_sim
{

namespace
{

std::mutex g_mu;
std::string g_next_rb;
std::set<std::string> g_outside;

// A missing member, a non-string and a null object (a body that did not parse) all read as "",
// which the checks below then reject.
std::string text_of(const cJSON *obj, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

std::string take_rb()
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::string rb;
    // Just a 16-byte preset is used; one of another length stays stored while random bytes are
    // served.
    if (g_next_rb.size() == 16) {
        // The swap empties the preset, so it serves one call and the next is random again.
        rb.swap(g_next_rb);
        return rb;
    }
    hex_decode(random_hex(16), &rb);
    return rb;
}

// The client's challenge checked under its auth key, and the four values.
std::string config_result(const cJSON *req, const DeviceTable &devices)
{
    const std::string uuid = text_of(req, "uuid");
    Device client;
    std::string enc;
    std::string mac;
    std::string ra;
    // 32 bytes are two AES blocks, which must decrypt to a 16-byte RA.
    if (!devices.by_uuid(uuid, &client) || !hex_decode(text_of(req, "encryptedAuthKey"), &enc) ||
        !hex_decode(text_of(req, "hmac"), &mac) || enc.size() != 32) {
        return "{}";
    }
    const std::string key = client.auth_key.substr(0, 16);
    if (!aes_ecb_decrypt(key, enc, &ra) || ra.size() != 16 || hmac_sha256(key, ra + uuid) != mac) {
        return "{}";
    }
    const std::string rb = take_rb();
    std::string x(16, '\0');
    for (size_t i = 0; i < 16; ++i) {
        // Byte by byte, for example 0x5a ^ 0x0f = 0x55.
        x[i] = static_cast<char>(ra[i] ^ rb[i]);
    }
    // The 32 hex characters are encrypted as text, in lower or upper case as the flag says, so
    // changing it changes the key. The first 16 bytes of output are the session key.
    const std::string session = aes_ecb_encrypt(key, hex_encode(x, false)).substr(0, 16);
    cJSON *out = cJSON_CreateObject();
    cJSON_AddStringToObject(out, "hmacRandomA", hex_encode(hmac_sha256(key, ra), true).c_str());
    cJSON_AddStringToObject(out, "hmacRandomB", hex_encode(hmac_sha256(key, rb), true).c_str());
    cJSON_AddStringToObject(out, "aesRandomB", hex_encode(aes_ecb_encrypt(key, rb), true).c_str());
    cJSON_AddStringToObject(out, "sessionKey", hex_encode(session, true).c_str());
    return json_take_text(out);
}

// Unlike the config call, a failed check here still gives a full answer, with isFamily "0".
std::string relation_result(const cJSON *req, const DeviceTable &devices)
{
    const std::string uuid = text_of(req, "uuid");
    Device peer;
    std::string mac;
    bool family = devices.by_uuid(uuid, &peer) && hex_decode(text_of(req, "hmacAuthKey"), &mac) &&
                  hmac_sha256(peer.auth_key.substr(0, 16), uuid) == mac;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // The outside list can only turn a verified peer away, never admit an unverified one.
        family = family && g_outside.count(uuid) == 0;
    }
    cJSON *out = cJSON_CreateObject();
    cJSON_AddStringToObject(out, "isIndependent", "0");
    cJSON_AddStringToObject(out, "isSub", "0");
    cJSON_AddStringToObject(out, "isFamily", family ? "1" : "0");
    return json_take_text(out);
}

}  // namespace

bool assist_api_result(const std::string &api, const std::string &body, const DeviceTable &devices,
                       std::string *result)
{
    // For other names *result is left untouched.
    if (api != kAssistConfigApi && api != kAssistRelationApi) {
        return false;
    }
    cJSON *req = cJSON_Parse(body.c_str());
    *result = api == kAssistConfigApi ? config_result(req, devices) : relation_result(req, devices);
    cJSON_Delete(req);
    return true;
}

void assist_set_next_rb(const std::string &rb)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_next_rb = rb;
}

void assist_set_family(const std::string &uuid, bool in_family)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (in_family) {
        g_outside.erase(uuid);
    } else {
        g_outside.insert(uuid);
    }
}

void assist_reset()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_next_rb.clear();
    g_outside.clear();
}

}  // namespace cloud_sim
