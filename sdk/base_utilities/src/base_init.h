// The base-utilities start-up as other components reach it. The gateway core
// owns the DNS cache's two resolver hooks; it installs them here when it
// starts, and until then both are NULL (no hook).
#pragma once

#include "uni_dns_cache.h"

namespace vexo
{

void set_gateway_dns_hooks(dns_query_cb query, dns_save_cb save);
dns_query_cb gateway_dns_query_hook();
dns_save_cb gateway_dns_save_hook();

// vexo_base_utilities_init with the gateway core's hooks: what the event bus
// runs when its first use comes before the library's start-up.
i32 base_utilities_init_with_gateway_hooks();

}  // namespace vexo
