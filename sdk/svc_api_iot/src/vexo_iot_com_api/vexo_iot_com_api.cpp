// Library start-up: the base services in a fixed order, each relying on the
// ones before it, and the gateway's hooks into the DNS cache and the TLS
// adapter.
#include "vexo_iot_com_api.h"

#include <cjson/cJSON.h>
#include <string.h>

#include <atomic>

#include "base_event.h"
#include "gw_intf.h"
#include "iot_init_step_hook.h"
#include "group_scene_serve.h"
#include "iot_httpc.h"
#include "mqc_app.h"
#include "mqc_pending.h"
#include "online_log.h"
#include "smart_frame.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_work_queue.h"
#include "vexo_hal.h"
#include "vexo_json_tree.h"
#include "vexo_tls.h"
#include "vexo_uf_db.h"
#include "vexo_ws_db.h"
#include "ws_db_gw.h"

namespace
{

// The first look at the network comes 100 ms after the TLS event, later ones every 1000 ms while
// offline. If the network returns after 2500 ms, the looks at 100, 1100 and 2100 fail and the one
// at about 3100 queues the fetch.
constexpr u32 kTlsRefetchFirstMs = 100;
constexpr u32 kTlsRefetchOfflineMs = 1000;

// Null until step_tls_timer has made the message; afterwards it is kept for good and re-armed for
// each certificate failure.
std::atomic<tm_msg_s *> s_tm_update_tls_url{nullptr};
std::atomic<vexo_iot_init_step_hook> step_hook{nullptr};

// What the steps need of the call.
struct InitArgs {
    // Both pointers are borrowed from the caller and used only while the steps run; params may be
    // null, so each step that reads it tests it first.
    const char *path;
    const iot_init_params_s *params;
};

struct Step {
    i32 (*run)(const InitArgs &);
    // Used as the format of the error log, so it must contain exactly one %d for the result.
    const char *fail_msg;  // nullptr: the result does not stop the start-up
};

// Runs on the work queue. The result is dropped: a failed fetch is not repeated from here, and the
// next TLS event 0 starts a new round.
void __http_iot_dns_get_cloud_url_work(void *)
{
    (void)http_iot_dns_get_cloud_url();
}

void __update_tls_url_cb(tm_msg_s *tm)
{
    // The timer fires once per start, so waiting for the network means arming the same message
    // again. Once online it is not re-armed, and the fetch goes to the work queue so that the
    // timer callback does not wait for the network.
    if (get_gw_nw_status() == 0) {
        (void)cmmod_start_tm_msg(tm, kTlsRefetchOfflineMs, TIMER_ONCE);
        return;
    }
    PR_NOTICE("local cert exipred. require New CA");
    (void)vx_work_queue_add(__http_iot_dns_get_cloud_url_work, nullptr);
}

i32 step_os(const InitArgs &)
{
    return vexo_os_intf_init();
}
i32 step_utilities(const InitArgs &)
{
    return vexo_base_utilities_init(__query_dns_cb, __save_dns_info);
}
i32 step_uf_db(const InitArgs &)
{
    return uf_db_init();
}
i32 step_ws_db(const InitArgs &a)
{
    // Only the exact value 1 opens the store when params is given. Skipping reports 0, so start-up
    // goes on and the host can open it with vexo_iot_kv_flash_init_param.
    if (a.params != nullptr && a.params->init_db != 1) {
        return 0;
    }
    return ws_db_init(a.path, nullptr);
}
i32 step_early_event(const InitArgs &)
{
    return vx_publish_event("early.init", nullptr);
}
i32 step_mqc(const InitArgs &)
{
    return mqc_app_init();
}
i32 step_frame(const InitArgs &)
{
    return smart_frame_init();
}
i32 step_online_log(const InitArgs &a)
{
    if (a.params == nullptr) {
        return online_log_init(nullptr, a.path);
    }
    // The host's record need not be terminated: use bounded copies.
    char env[IOT_SYS_ENV_LEN];
    char seq[IOT_LOG_SEQ_PATH_LEN];
    // A 20-byte field filled without a terminator is read no further than 19 characters, and the
    // terminator is put at index 19.
    const size_t env_len = strnlen(a.params->sys_env, sizeof(env) - 1);
    memcpy(env, a.params->sys_env, env_len);
    env[env_len] = '\0';
    const size_t seq_len = strnlen(a.params->log_seq_path, sizeof(seq) - 1);
    memcpy(seq, a.params->log_seq_path, seq_len);
    seq[seq_len] = '\0';
    return online_log_init(env, seq);
}
i32 step_work_queue(const InitArgs &)
{
    return vx_work_queue_init();
}
i32 step_tls_timer(const InitArgs &)
{
    if (s_tm_update_tls_url.load(std::memory_order_acquire) != nullptr) {
        return 0;  // a retried start keeps the one timer message
    }
    tm_msg_s *tm = nullptr;
    const i32 rt = cmmod_cr_tm_msg_hand(__update_tls_url_cb, nullptr, &tm);
    // Published only when creation succeeded. The release store pairs with the acquire load in the
    // TLS hook, so another thread that sees the pointer also sees the finished message.
    if (rt == 0) {
        s_tm_update_tls_url.store(tm, std::memory_order_release);
    }
    return rt;
}
i32 step_tls(const InitArgs &)
{
    return vexo_tls_init(__vx_tls_event_cb);
}
i32 step_group_scene(const InitArgs &a)
{
    return group_scene_serve_init(a.path, 0);
}

// The position is the step number the test hook gets. The work queue (9) and the timer (10)
// precede TLS (11), because the hook registered there arms the timer, whose callback queues work.
// Steps 5, 10 and 12 have no message, so their failures are passed over silently.
constexpr Step kSteps[] = {
    {step_os, "vexo_os_adapter_init err %d"},
    {step_utilities, "vexo base utilities init err %d"},
    {step_uf_db, "uf_db_init err %d"},
    {step_ws_db, "db init fails %d"},
    {step_early_event, nullptr},
    {step_mqc, "mqc app init fails %d"},
    {step_frame, "smart frame init fails %d"},
    {step_online_log, "log_serv_init err %d"},
    {step_work_queue, "vx_work_queue init fails %d"},
    {step_tls_timer, nullptr},
    {step_tls, "vexo tls init fails %d"},
    {step_group_scene, nullptr},
};
// Adding or removing a step breaks the build here, a reminder that the hook's documented range of
// 1 to 12 and the step numbers tests use must change too.
static_assert(sizeof(kSteps) / sizeof(kSteps[0]) == 12);

}  // namespace

extern "C" {

VEXO_API i32 vexo_iot_init_params(const char *path, const iot_init_params_s *params)
{
    if (path == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const InitArgs args{path, params};
    u32 step = 1;
    // No progress is remembered and nothing is undone on failure: a second call runs every step
    // again from the first.
    for (const Step &s : kSteps) {
        i32 rt = s.run(args);
        // The hook sees the step after it has run, so it can replace the result but not prevent
        // the work. Returning 0 for a failed step lets start-up continue; returning an error for a
        // good one stops it if the step has a message.
        if (auto hook = step_hook.load(std::memory_order_acquire)) {
            rt = hook(step, rt);
        }
        if (rt != 0 && s.fail_msg != nullptr) {
            PR_ERR(s.fail_msg, rt);
            return rt;
        }
        ++step;
    }
    return 0;
}

VEXO_API i32 vexo_iot_kv_flash_init_param(const char *path)
{
    const i32 rt = ws_db_init(path, nullptr);
    if (rt != 0) {
        PR_ERR("db init fails %d", rt);
    }
    return rt;
}

VEXO_API i32 __query_dns_cb(const char *host, u32 *ip)
{
    if (host == nullptr || ip == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::JsonTree answer;
    i32 rt = http_iot_dns_get_host_ip(host, answer.out());
    if (rt == 0 && answer.get() == nullptr) {
        rt = OPRT_COM_ERROR;  // success without a document is still no address
    }
    if (rt != 0) {
        PR_ERR("custom dns fail.%s", host);
        return rt;
    }
    // The answer is an object keyed by the host name itself, and the lookup is case-sensitive.
    // This service spells the list "Ips", while the one in __query_custom_dns_cb uses "ips".
    const cJSON *entry = cJSON_GetObjectItemCaseSensitive(answer.get(), host);
    if (entry == nullptr) {
        PR_ERR("no json obj for %s", host);
        return OPRT_COM_ERROR;
    }
    const cJSON *ips = cJSON_GetObjectItemCaseSensitive(entry, "Ips");
    if (ips == nullptr) {
        PR_ERR("no json obj for ips");
        return OPRT_COM_ERROR;
    }
    // The first address is taken; an empty list gives null here and is refused. *ip is written
    // only after this test, so failures leave it as it was.
    const cJSON *first = cJSON_GetArrayItem(ips, 0);
    if (first == nullptr || !cJSON_IsString(first)) {
        PR_ERR("no ip return from dns server.");
        return OPRT_COM_ERROR;
    }
    *ip = vexo_hal_net_str2addr(first->valuestring);
    PR_DEBUG("get ip %s", first->valuestring);
    return 0;
}

VEXO_API i32 __save_dns_info(i32 prio, i32 region)
{
    gw_cntl_s *gw = get_gw_cntl();
    // Before activation nothing is stored, and the test order means the gateway record is not read
    // then. An unchanged priority returns 0 without a write, sparing the storage. The region goes
    // only into the log.
    if (gw_cntl_get_wsm_stat() < GW_WSM_ACTIVATED || prio == gw->gw_wsm.dns_prio) {
        return 0;
    }
    PR_DEBUG("save dns info now prio %d region %d", prio, region);
    gw->gw_wsm.dns_prio = prio;
    return wd_gw_wsm_write(&gw->gw_wsm);
}

VEXO_API i32 __query_custom_dns_cb(const char *host, u32 *ip)
{
    if (host == nullptr || ip == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::JsonTree answer;
    // The service takes a list of hosts; a list of one is asked for here, yet the answer is still
    // an array that has to be searched by name.
    const char *hosts[] = {host};
    i32 rt = http_dns_by_vexo(hosts, 1, answer.out());
    if (rt == 0 && answer.get() == nullptr) {
        rt = OPRT_COM_ERROR;
    }
    if (rt != 0) {
        PR_ERR("custom dns fail.%s", host);
        return rt;
    }
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, answer.get())
    {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(item, "host");
        if (!cJSON_IsString(name) || strcmp(name->valuestring, host) != 0) {
            continue;
        }
        const cJSON *ips = cJSON_GetObjectItemCaseSensitive(item, "ips");
        // A missing "ips" member counts as size 0 in cJSON, so it is refused together with an
        // empty list, and the random call below gets a positive bound.
        const i32 n = cJSON_GetArraySize(ips);
        if (n <= 0) {
            PR_ERR("host %s dns fail.", host);
            return OPRT_COM_ERROR;
        }
        // One of the listed addresses is picked at random, which spreads devices over the servers.
        // An index outside the list would give a null item, which the string test refuses.
        const u32 index = vexo_hal_get_random_data(static_cast<u32>(n));
        const cJSON *chosen = cJSON_GetArrayItem(ips, static_cast<int>(index));
        if (!cJSON_IsString(chosen)) {
            PR_ERR("host %s dns fail.", host);
            return OPRT_COM_ERROR;
        }
        *ip = vexo_hal_net_str2addr(chosen->valuestring);
        PR_DEBUG("host:%s custom dns:%s %u", host, chosen->valuestring, index);
        return 0;
    }
    PR_ERR("cannot find host. %s should not enter here.", host);
    return OPRT_COM_ERROR;
}

VEXO_API void __vx_tls_event_cb(i32 event, i32)
{
    // Only a failed server certificate matters here. The hook does no network work itself: it just
    // arms the timer, leaving the fetch to the work queue.
    if (event != 0) {
        return;
    }
    PR_DEBUG("tls cert expired");
    (void)cmmod_start_tm_msg(s_tm_update_tls_url.load(std::memory_order_acquire), kTlsRefetchFirstMs, TIMER_ONCE);
}

void vexo_iot_set_init_step_hook(vexo_iot_init_step_hook hook)
{
    // Replaces any earlier hook. The loop loads it anew after each step, so a change during
    // start-up counts from the next load.
    step_hook.store(hook, std::memory_order_release);
}

}  // extern "C"
