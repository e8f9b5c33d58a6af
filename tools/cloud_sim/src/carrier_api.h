// The carrier-registration call of the cloud stand-in.
#pragma once

#include <string>

namespace cloud_sim
{

constexpr const char *kSnInfoApi = "vexo.device.sn.info.get";

// The default result of "vexo.device.sn.info.get": a CTCC router with every
// member the device reads. A test scripts other answers with script().
std::string sn_info_result(const std::string &body);

}  // namespace cloud_sim
