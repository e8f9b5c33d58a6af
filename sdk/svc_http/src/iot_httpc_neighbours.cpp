// Stand-ins for the neighbouring services the cloud API calls (see the
// header); replaced in place by their own components.
#include "iot_httpc_neighbours.h"

#include <string.h>

#include <atomic>
#include <string>

#include "gw_intf.h"
#include "iot_httpc_priv.h"
#include "uni_module.h"
#include "uni_log.h"
#include "vexo_guard.h"

namespace
{

std::atomic<int> g_unregister{0};
std::atomic<int> g_unactive{0};
std::atomic<mutex_handle> g_mu{nullptr};  // guards the texts below (test setters against callers)
char g_pid_key[34];
bool g_pid_key_set = false;
std::string g_udf;
bool g_udf_set = false;
std::string g_udf_api;
std::string g_udf_ver;

}  // namespace

extern "C" {

i32 log_seq_insert_log(const char *seq, u8 item, const char *text)
{
    PR_DEBUG("seq %s item %u: %s", seq, static_cast<unsigned>(item), text != nullptr ? text : "");
    return OPRT_OK;
}

i32 log_seq_insert_error_log(const char *seq, u8 item, i32 value)
{
    PR_DEBUG("seq %s item %u: %d", seq, static_cast<unsigned>(item), value);
    return OPRT_OK;
}

// Once the gateway is started the request goes, as a one-byte copy, to the
// front of the gateway's message queue, where its reset flow runs it.
static i32 post_reset(msg_id gw_cntl_s::*id, u8 by_cloud)
{
    if (gw_cntl_get_flag(GW_FLAG_INITED) != 1) {
        return OPRT_OK;
    }
    return cmmod_post_instancy_msg_malloc(get_gw_cntl()->*id, &by_cloud, sizeof(by_cloud));
}

i32 gw_unregister(u8 by_cloud)
{
    g_unregister.fetch_add(1);
    return post_reset(&gw_cntl_s::msg_unregister, by_cloud);
}

i32 gw_unactive(u8 by_cloud)
{
    g_unactive.fetch_add(1);
    return post_reset(&gw_cntl_s::msg_unactive, by_cloud);
}

const char *gw_get_new_pid_key(void)
{
    vexo::MutexGuard lock(vexo::httpc::lazy_mutex(g_mu));
    return g_pid_key_set ? g_pid_key : nullptr;
}

const char *gw_get_udf(void)
{
    vexo::MutexGuard lock(vexo::httpc::lazy_mutex(g_mu));
    return g_udf_set ? g_udf.c_str() : nullptr;
}

i32 devos_get_udf_active(const char **api, const char **version)
{
    vexo::MutexGuard lock(vexo::httpc::lazy_mutex(g_mu));
    if (g_udf_api.empty() || api == nullptr || version == nullptr) {
        return 0;
    }
    *api = g_udf_api.c_str();
    *version = g_udf_ver.c_str();
    return 1;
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
    set_udf(nullptr);
    set_udf_active(nullptr, nullptr);
}

void set_new_pid_key(const char *product_key, const char *firmware_key)
{
    vexo::MutexGuard lock(vexo::httpc::lazy_mutex(g_mu));
    memset(g_pid_key, 0, sizeof(g_pid_key));
    g_pid_key_set = product_key != nullptr && firmware_key != nullptr;
    if (g_pid_key_set) {
        strncpy(g_pid_key, product_key, 16);
        strncpy(g_pid_key + 17, firmware_key, 16);
    }
}

void set_udf(const char *udf)
{
    vexo::MutexGuard lock(vexo::httpc::lazy_mutex(g_mu));
    g_udf_set = udf != nullptr;
    g_udf = udf != nullptr ? udf : "";
}

void set_udf_active(const char *api, const char *version)
{
    vexo::MutexGuard lock(vexo::httpc::lazy_mutex(g_mu));
    g_udf_api = api != nullptr ? api : "";
    g_udf_ver = version != nullptr ? version : "";
}

}  // namespace vexo::httpc_neighbours
