// The neighbouring services the cloud API calls (see the header); the
// stand-ins among them are replaced in place by their own components.
#include "iot_httpc_neighbours.h"

#include <string.h>

#include <atomic>
#include <string>

#include "gw_cloud_cfg.h"
#include "gw_intf.h"
#include "iot_httpc_priv.h"
#include "uni_module.h"
#include "uni_log.h"
#include "vexo_devos_priv.h"
#include "vexo_guard.h"

namespace
{

std::atomic<int> g_unregister{0};
std::atomic<int> g_unactive{0};
std::atomic<mutex_handle> g_mu{nullptr};  // guards the texts below (test setters against callers)
std::string g_udf_api;
std::string g_udf_ver;

}  // namespace

extern "C" {

i32 httpc_gw_unregister(void)
{
    g_unregister.fetch_add(1);
    return gw_unregister(1);
}

i32 httpc_gw_unactive(void)
{
    g_unactive.fetch_add(1);
    return gw_unactive(1);
}

}  // extern "C"

namespace vexo::httpc_neighbours
{

Calls calls()
{
    return Calls{g_unregister.load(), g_unactive.load()};
}

void reset()
{
    g_unregister.store(0);
    g_unactive.store(0);
    set_new_pid_key(nullptr, nullptr);
    gw_udf_clear();
    set_udf_active(nullptr, nullptr);
}

void set_new_pid_key(const char *product_key, const char *firmware_key)
{
    gw_set_new_pid_key(product_key, firmware_key);
}

// The flags record keeps the caller's pointers, so the texts live here.
void set_udf_active(const char *api, const char *version)
{
    vexo::MutexGuard lock(vexo::httpc::lazy_mutex(g_mu));
    if (api == nullptr || version == nullptr) {
        vexo::devos::clear_udf_active_for_test();
        return;
    }
    g_udf_api = api;
    g_udf_ver = version;
    (void)devos_set_udf_active(g_udf_api.c_str(), g_udf_ver.c_str());
}

}  // namespace vexo::httpc_neighbours
