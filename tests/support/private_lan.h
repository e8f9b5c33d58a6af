// A network namespace of the test process's own for suites that use fixed
// LAN ports or broadcasts: loopback up, and a veth pair (first and second
// given by name) with addresses 10.77.0.1/24 and 10.77.0.2/24 and a default
// route over the first, so that broadcasts to 255.255.255.255 leave and come
// back. Aborts when the namespace cannot be made.
#pragma once

namespace vexo_test
{

void enter_private_lan(const char *first, const char *second);

}  // namespace vexo_test
