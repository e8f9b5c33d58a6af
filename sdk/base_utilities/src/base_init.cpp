// The base-utilities start-up: log manager, DNS cache, memory pools and
// clock, in this order. The log manager and the DNS cache come before the
// pools, so they live on the platform heap. A start-up that failed part way
// may be run again; what was already brought up counts as done.
#include "base_init.h"

#include <atomic>

#include "mem_pool.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_hal.h"

namespace
{

constexpr i32 kStartLogLevel = LOG_LEVEL_DEBUG;
constexpr i32 kLogLineLen = 1024;

std::atomic<bool> s_base_ready{false};
std::atomic<bool> s_pools_ready{false};
std::atomic<dns_query_cb> s_gateway_query{nullptr};
std::atomic<dns_save_cb> s_gateway_save{nullptr};

}  // namespace

namespace vexo
{

void set_gateway_dns_hooks(dns_query_cb query, dns_save_cb save)
{
    s_gateway_query.store(query);
    s_gateway_save.store(save);
}

dns_query_cb gateway_dns_query_hook()
{
    return s_gateway_query.load();
}
dns_save_cb gateway_dns_save_hook()
{
    return s_gateway_save.load();
}

i32 base_utilities_init_with_gateway_hooks()
{
    return vexo_base_utilities_init(gateway_dns_query_hook(), gateway_dns_save_hook());
}

}  // namespace vexo

extern "C" VEXO_API i32 vexo_base_utilities_init(dns_query_cb query, dns_save_cb save)
{
    if (s_base_ready.load()) {
        return OPRT_OK;
    }
    i32 rc = CreateLogManageAndInit(kStartLogLevel, kLogLineLen, vexo_hal_output_log);
    if (rc != OPRT_OK) {
        PR_ERR("CreateLogManageAndInit err:%d", rc);
        return rc;
    }
    rc = unw_init_dns_cache(query, save);
    if (rc != OPRT_OK && rc != OPRT_COM_ERROR) {  // -1: a cache from an earlier run
        PR_ERR("init_dns_cache err:%d", rc);
        return rc;
    }
    if (!s_pools_ready.load()) {
        rc = SysMemoryPoolSetup();
        if (rc != OPRT_OK) {
            PR_ERR("SysMemoryPoolSetup err:%d", rc);
            return rc;
        }
        s_pools_ready.store(true);
    }
    rc = uni_time_init();
    if (rc != OPRT_OK) {
        PR_ERR("uni_time_init err:%d", rc);
        return rc;
    }
    s_base_ready.store(true);
    return OPRT_OK;
}
