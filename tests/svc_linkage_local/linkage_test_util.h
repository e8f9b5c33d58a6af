// Shared pieces of the linkage suites: condition sets built by hand, JSON
// helpers, the local clock on the test tick, and recorders for what the
// store asks of the runtime part of the module.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scene_linkage_priv.h"
#include "temp_dir.h"

namespace linkage_test
{

// A condition set of n DP conditions (device "dev<i>", DP i+1, edge) in the
// given states ('1'..'3' per condition), without expression.
cond_set_s *make_set(const std::string &states);

// conditions_parse on a JSON text of the "conditions" array.
i32 parse_conditions(const std::string &json, cond_set_s **out, u8 match = CMT_OR, const char *expr = nullptr);
// actions_parse on a JSON text of the "actions" array.
i32 parse_actions(const std::string &json, action_set_s **out);

// POSIX seconds of a UTC date.
u32 utc(int year, int mon, int mday, int hour, int min, int sec = 0);
// Sets the library clock (UTC) with no zone offset and no summer windows.
void set_clock(u32 posix);

// What the cloud stand-ins were asked: the localize reports (type:list)
// made while their MQTT link is up (the default); rule queries all fail.
struct SeamLog {
    std::vector<std::string> localized;
};
void seams_install();
void seams_uninstall();
SeamLog seams();
void seams_set_mqtt(bool up);
void seams_clear();

// The module started on a real record store in a temporary directory, with
// the runtime stand-ins recording.
class ModuleTest : public ::testing::Test
{
   protected:
    void SetUp() override;
    void TearDown() override;
    // Stops and starts the module again (a restart of the gateway process
    // as far as the rules are concerned).
    void restart();
    // Stops the start-up rule download (suites without a cloud).
    void quiet_downloads();
    // Starts the store only; the test starts the module itself.
    bool start_module_ = true;
    std::string dir_;

   private:
    std::unique_ptr<vexo_test::TempDir> tmp_;
};

// Rule ids of a type, from the list head (newest first).
std::vector<std::string> rule_ids(u8 rule_type);

// A DP rule text with the given id, conditions and extra members.
std::string rule(const std::string &id, const std::string &extra = "");

}  // namespace linkage_test
