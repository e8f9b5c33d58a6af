// The CoAP suites' process: a network namespace of its own (so UDP 5683 is
// free), the runtime base and "cmmod"; libcoap's example programs run as
// real peers inside it.
#pragma once

#include <string>

namespace vexo_test
{

void coap_env_start();
// The fake wired table with the MAC 02:11:22:33:44:55 (the CMCC client's).
void install_wired_mac();
// Runs a command, returning its standard output (without the final
// newlines) and exit status.
std::string run_peer(const std::string &cmd, int *status = nullptr);

}  // namespace vexo_test
