// The assisted-pairing calls of the cloud stand-in: the cloud knows every
// device's auth key, so it checks a client's challenge for a server and
// answers the values that let both sides end with one session key.
#pragma once

#include <string>

#include "cloud_sim/cloud_sim.h"

namespace cloud_sim
{

constexpr const char *kAssistConfigApi = "vexo.device.fa.config.get";
constexpr const char *kAssistRelationApi = "vexo.device.fa.relation.get";

// true when api is one of the two calls; *result is the inner "result" text.
// A challenge that does not verify, or an unknown uuid, answers "{}".
bool assist_api_result(const std::string &api, const std::string &body, const DeviceTable &devices,
                       std::string *result);

// Test controls, process-wide: the next RB the cloud chooses (16 bytes; ""
// for random) and the uuids the relation call reports outside the family.
void assist_set_next_rb(const std::string &rb);
void assist_set_family(const std::string &uuid, bool in_family);
void assist_reset();

}  // namespace cloud_sim
