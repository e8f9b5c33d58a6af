// The timer calls of the cloud stand-in: the cloud timer list (version,
// count and pages) and the astronomical timer list.
#pragma once

#include <string>
#include <vector>

namespace cloud_sim
{

constexpr const char *kTimerCountApi = "vexo.device.timer.count";
constexpr const char *kTimerGetApi = "vexo.device.timer.get";
constexpr const char *kAstroListApi = "vexo.device.timer.astronomical.list";

// What the stand-in's timer calls answer; one for the process, set by a test.
struct TimerCloud {
    unsigned last_fetch_time = 0;
    std::vector<std::string> timers;  // JSON text of each "timers" item
    // The whole result of the astronomical call ({"code":..,"data":..}).
    std::string astro = R"({"code":200,"data":{}})";
};

void set_timer_cloud(const TimerCloud &cloud);
TimerCloud timer_cloud();

// The result of a timer call: "count" with the version, the page of
// "offset"/"limit" (numbers or decimal texts in the body), or the
// astronomical list. False when api is none of them.
bool timer_api_result(const std::string &api, const std::string &body, std::string *out);

}  // namespace cloud_sim
