/*
 * Builds the fixed carrier-registration answer as JSON text; only the serial number depends on
 * whether the request body carries a MAC.
 */
#include "carrier_api.h"

#include <cjson/cJSON.h>

#include "sim_wire.h"

namespace cloud_sim
{

std::string sn_info_result(const std::string &body)
{
    cJSON *out = cJSON_CreateObject();
    cJSON_AddStringToObject(out, "code", "CTCC");
    cJSON_AddStringToObject(out, "cteiCode", "CTEI0000000000000001");
    cJSON_AddStringToObject(out, "reportCode", "CTCC-NJ");
    // A MAC in the request asks about a sub-device: its own serial number.
    cJSON *req = cJSON_Parse(body.c_str());
    // A body that does not parse leaves req null; the lookup and the string test both accept that,
    // so the gateway's serial number is answered.
    const cJSON *mac = cJSON_GetObjectItem(req, "mac");
    cJSON_AddStringToObject(out, "sn", cJSON_IsString(mac) ? "SN-SUB-0001" : "SN-GW-0001");
    cJSON_Delete(req);
    cJSON *channel = cJSON_AddObjectToObject(out, "channelInfo");
    cJSON_AddStringToObject(channel, "manufacturerId", "C011");
    cJSON_AddStringToObject(channel, "encryptKey", "0123456789abcdef");
    cJSON_AddStringToObject(channel, "version", "1.0");
    return json_take_text(out);
}

}  // namespace cloud_sim
