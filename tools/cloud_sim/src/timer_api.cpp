/*
 * Answers the timer calls from one process-wide TimerCloud guarded by a mutex. A test replaces it
 * whole through set_timer_cloud, and timer_api_result works on a copy taken at its start, so one
 * answer never mixes two settings. The call name then selects the stored astronomical text, a
 * count object or a page of timers.
 */
#include "timer_api.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <mutex>

#include "sim_wire.h"

namespace cloud_sim
{
namespace
{

std::mutex g_mu;
TimerCloud g_cloud;

long number_in(const cJSON *obj, const char *key, long fallback)
{
    // A body that is not JSON parses to null; the lookup then finds nothing and the fallback
    // applies.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (cJSON_IsNumber(v)) {
        return static_cast<long>(v->valuedouble);
    }
    if (cJSON_IsString(v)) {
        return std::strtol(v->valuestring, nullptr, 10);
    }
    return fallback;
}

}  // namespace

void set_timer_cloud(const TimerCloud &cloud)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_cloud = cloud;
}

TimerCloud timer_cloud()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_cloud;
}

bool timer_api_result(const std::string &api, const std::string &body, std::string *out)
{
    const TimerCloud cloud = timer_cloud();
    if (api == kAstroListApi) {
        *out = cloud.astro;
        return true;
    }
    if (api == kTimerCountApi) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "lastFetchTime", cloud.last_fetch_time);
        cJSON_AddNumberToObject(o, "count", static_cast<double>(cloud.timers.size()));
        *out = json_take_text(o);
        return true;
    }
    if (api != kTimerGetApi) {
        return false;
    }
    cJSON *req = cJSON_Parse(body.c_str());
    const long offset = number_in(req, "offset", 0);
    const long limit = number_in(req, "limit", 6);
    cJSON_Delete(req);
    cJSON *o = cJSON_CreateObject();
    cJSON *arr = cJSON_AddArrayToObject(o, "timers");
    // With 8 timers, offset 6 and limit 6 the page holds items 6 and 7. A negative or too large
    // offset gives an empty array.
    for (long i = offset; i >= 0 && i < offset + limit && i < static_cast<long>(cloud.timers.size()); ++i) {
        cJSON *item = cJSON_Parse(cloud.timers[static_cast<size_t>(i)].c_str());
        // A timer text that does not parse becomes a JSON null, so the later items keep their
        // places in the page.
        cJSON_AddItemToArray(arr, item != nullptr ? item : cJSON_CreateNull());
    }
    *out = json_take_text(o);
    return true;
}

}  // namespace cloud_sim
