// The CoAP suites' process: a network namespace of its own (so UDP 5683 is
// free), the runtime base and "cmmod"; libcoap's example programs run as
// real peers inside it.
#pragma once

#include <string>

namespace vexo_test
{

void coap_env_start();
// Runs a command, returning its standard output and exit status.
std::string run_peer(const std::string &cmd, int *status = nullptr);

}  // namespace vexo_test
