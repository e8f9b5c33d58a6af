// The online log service's start, its topics and uploads, and the one-time
// upload of the host's environment tag as a device property.
#include "online_log.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "gw_intf.h"
#include "iot_httpc_catalogue.h"
#include "lazy_mutex.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "online_log_priv.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time_queue.h"
#include "vexo_guard.h"
#include "vexo_ws_db.h"

namespace vexo::online_log
{
namespace
{

constexpr char kEnvKey[] = "em_sys_env";
constexpr char kDefaultEnv[] = "em_sys_env";
constexpr u32 kPropertyDelayMs = 1000;
constexpr u32 kRetrySeedStep = 2;
constexpr u32 kRetrySeedMax = 49;  // 24 retries after the first failure

// The entries are positional, so their order must match the members of Ops.
const Ops kRealOps = {mqc_app_register_cb, mqc_prot_data_rept_seq, mqc_custom_pub_async,
                      mqc_custom_pub_sync, http_gw_property_save,  get_gw_nw_status,
                      get_mqc_conn_stat};
// The wrappers at the end call through this copy, so replacing a member through ops() redirects
// them; real_ops() gives the values to restore.
Ops g_ops = kRealOps;

std::atomic<mutex_handle> g_init_slot{nullptr};

struct Service {
    bool inited = false;
    char env[ONLINE_LOG_ENV_LEN] = {};
    char path[256] = {};  // the recorder's prefix as given
    tm_msg_s *property = nullptr;
} g_svc;  // guarded by the init lock; env is fixed once inited

// Built once by the first activation, then only read.
struct Topics {
    char realtime[ONLINE_LOG_TOPIC_LEN] = {};
    char log_seq[ONLINE_LOG_TOPIC_LEN] = {};
    char runstat[ONLINE_LOG_TOPIC_LEN] = {};
} g_topics;
// Set with release after all three texts are written; topics() reads it with acquire, so a
// non-null result points to complete topics.
std::atomic<bool> g_topics_built{false};

// Process-wide: a later start never retries again after giving up.
u32 g_retry_seed = 1;

mutex_handle init_lock()
{
    return vexo::lazy_mutex(g_init_slot);
}

const Topics *topics()
{
    return g_topics_built.load(std::memory_order_acquire) ? &g_topics : nullptr;
}

// Takes a length, so the text need not end in NUL. Always QoS 0.
i32 publish_on(const char *topic, const char *text, u32 len)
{
    return online_log_mqtt_publish_async(topic, reinterpret_cast<const u8 *>(text), static_cast<i32>(len), 0);
}

// The property timer: waits for the cloud, then stores env once, retrying
// a failed save with growing random delays.
void property_upload(tm_msg_s *tm)
{
    u32 delay = kPropertyDelayMs;
    // Waiting for the network re-arms the timer without touching g_retry_seed, so it does not use
    // up retries.
    if (g_ops.nw_status() <= 1) {
        (void)cmmod_start_tm_msg(tm, delay, TIMER_ONCE);
        return;
    }
    const char *env = g_svc.env;
    u8 *stored = nullptr;
    u32 stored_len = 0;
    if (online_log_db_read(kEnvKey, &stored, &stored_len) == OPRT_OK && stored != nullptr) {
        char prev[ONLINE_LOG_ENV_LEN] = {};
        // At most 19 bytes are copied into the zeroed buffer, so prev ends in NUL even if the
        // stored value is longer or has none.
        memcpy(prev, stored, stored_len < sizeof(prev) - 1 ? stored_len : sizeof(prev) - 1);
        (void)online_log_db_free(stored);
        PR_DEBUG("load env success %s", prev);
        if (strcmp(prev, env) == 0) {
            PR_DEBUG("env %s same. need not to update", env);
            // The timer is not armed again, which ends the upload for this start.
            return;
        }
    } else {
        PR_DEBUG("load env fail. maybe not exist.");
    }
    char body[128];
    // The value is itself JSON held in a string, hence the doubled escaping. With env "prod" the
    // body is {"value":"{\"embed_sys_env\":\"prod\"}"}.
    snprintf(body, sizeof(body), "{\"value\":\"{\\\"embed_sys_env\\\":\\\"%s\\\"}\"}", env);
    PR_DEBUG("update property:%s", body);
    const i32 rc = online_log_http_property_save(body);
    if (rc == OPRT_OK) {
        (void)online_log_db_write(kEnvKey, reinterpret_cast<const u8 *>(env), ONLINE_LOG_ENV_LEN);
        return;
    }
    // The seed goes 1, 3, 5 and so on. After the first failure the delay is 1000, 2000 or 3000 ms;
    // after the 24th the seed is 49 and the delay at most 49000 ms. The 25th makes it 51 and ends
    // the retries.
    g_retry_seed += kRetrySeedStep;
    if (g_retry_seed > kRetrySeedMax) {
        return;
    }
    delay = (uni_random() % g_retry_seed) * 1000 + kPropertyDelayMs;
    PR_ERR("http_gw_property_save error:%d next:%d %d", rc, static_cast<i32>(g_retry_seed),
           static_cast<i32>(delay));
    (void)cmmod_start_tm_msg(tm, delay, TIMER_ONCE);
}

}  // namespace

Ops &ops()
{
    return g_ops;
}

const Ops &real_ops()
{
    return kRealOps;
}

// Returns -1 without logging while the topics are not built, and leaves checks for empty text to
// the caller.
i32 publish_realtime(const char *data, u32 len)
{
    const Topics *t = topics();
    return t == nullptr ? OPRT_COM_ERROR : publish_on(t->realtime, data, len);
}

// env must have room for ONLINE_LOG_ENV_LEN bytes. Both outputs are untouched when the service is
// not started.
bool init_args_for_test(char *env, char *path, size_t path_len)
{
    vexo::MutexGuard lock(init_lock());
    if (!g_svc.inited) {
        return false;
    }
    snprintf(env, ONLINE_LOG_ENV_LEN, "%s", g_svc.env);
    snprintf(path, path_len, "%s", g_svc.path);
    return true;
}

void release_for_test()
{
    windows_release();
    tm_msg_s *property = nullptr;
    {
        vexo::MutexGuard lock(init_lock());
        // The timer is taken out under the lock and released after it, so the lock is not held
        // during that call. g_retry_seed keeps its value.
        property = g_svc.property;
        g_svc = Service{};
    }
    cmmod_release_tm_msg(property);
    g_topics_built.store(false, std::memory_order_release);
}

}  // namespace vexo::online_log

using namespace vexo::online_log;

VEXO_API i32 online_log_init(const char *sys_env, const char *log_seq_path)
{
    // Held through the whole start, so a second caller waits and then sees the finished state. A
    // step that fails undoes the ones before it and leaves inited false, so a later call can try
    // again.
    vexo::MutexGuard lock(init_lock());
    if (g_svc.inited) {
        return OPRT_OK;
    }
    i32 rc = windows_create();
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(property_upload, nullptr, &g_svc.property);
        if (rc != OPRT_OK) {
            windows_release();
        }
    }
    if (rc == OPRT_OK) {
        // The recorder takes a name prefix: a directory given without its
        // final "/" would put the files beside it.
        char prefix[sizeof(g_svc.path) + 1];
        const char *dir = log_seq_path != nullptr ? log_seq_path : "";
        const size_t n = strlen(dir);
        // "/data/log" becomes "/data/log/", while "/data/log/" and an empty path stay as they are.
        // Testing n first keeps dir[n - 1] in range, and the buffer has one byte more than path
        // for the added slash.
        snprintf(prefix, sizeof(prefix), "%s%s", dir, n > 0 && dir[n - 1] != '/' ? "/" : "");
        rc = log_seq_init(prefix, __log_seq_upload_log);
        if (rc != OPRT_OK) {
            windows_release();
            cmmod_release_tm_msg(g_svc.property);
            g_svc.property = nullptr;
        }
    }
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        return rc;
    }
    // Filled before the timer is armed, because property_upload reads env without the lock. Longer
    // text is cut to 19 characters.
    snprintf(g_svc.env, sizeof(g_svc.env), "%s", sys_env != nullptr ? sys_env : kDefaultEnv);
    snprintf(g_svc.path, sizeof(g_svc.path), "%s", log_seq_path != nullptr ? log_seq_path : "");
    (void)cmmod_start_tm_msg(g_svc.property, kPropertyDelayMs, TIMER_ONCE);
    g_svc.inited = true;
    PR_NOTICE("svc online log init success");
    return OPRT_OK;
}

VEXO_API i32 online_log_active(void)
{
    {
        vexo::MutexGuard lock(init_lock());
        // Later activations keep the first topics, even if the gateway id has changed, since
        // readers use them without a lock.
        if (!g_topics_built.load(std::memory_order_acquire)) {
            char id[26] = {};
            gw_cntl_copy_dev_id(id);
            // The longest prefix has 13 characters; with up to 25 of id and the NUL that makes 39,
            // within the 45 of the buffer.
            snprintf(g_topics.realtime, sizeof(g_topics.realtime), "log/realtime/%s", id);
            snprintf(g_topics.log_seq, sizeof(g_topics.log_seq), "log/log_seq/%s", id);
            snprintf(g_topics.runstat, sizeof(g_topics.runstat), "log/runstat/%s", id);
            g_topics_built.store(true, std::memory_order_release);
            PR_DEBUG("mqtt log topic init %s", g_topics.realtime);
            PR_DEBUG("mqtt log topic init %s", g_topics.log_seq);
            PR_DEBUG("mqtt log topic init %s", g_topics.runstat);
        }
    }
    // Runs on every activation, outside the lock, so the handler registration does not hold up
    // other users of it.
    const i32 rc = online_log_mqtt_init();
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
        return rc;
    }
    PR_NOTICE("svc online log active success");
    return OPRT_OK;
}

namespace
{
// The topic a text goes to, after its checks: nullptr with *rc -2 for NULL
// or empty text, -1 before the topics exist (missing names the topic).
const char *upload_topic(const char *text, char (Topics::*which)[ONLINE_LOG_TOPIC_LEN], const char *missing,
                         i32 *rc)
{
    if (text == nullptr || text[0] == '\0') {
        PR_ERR("runstat log invalid");
        *rc = OPRT_INVALID_PARM;
        return nullptr;
    }
    const Topics *t = topics();
    if (t == nullptr) {
        PR_DEBUG("%s topic is NULL", missing);
        *rc = OPRT_COM_ERROR;
        return nullptr;
    }
    // Points into g_topics, so the caller must not free it. On this path rc keeps the value the
    // caller gave it.
    return t->*which;
}
}  // namespace

VEXO_API i32 online_log_upload_runstat(const char *text)
{
    i32 rc = OPRT_OK;
    const char *topic = upload_topic(text, &Topics::runstat, "runstat_topic", &rc);
    return topic == nullptr ? rc : publish_on(topic, text, static_cast<u32>(strlen(text)));
}

VEXO_API i32 online_log_upload_realtime(const char *text)
{
    i32 rc = OPRT_OK;
    const char *topic = upload_topic(text, &Topics::realtime, "realtime_topic", &rc);
    return topic == nullptr ? rc : publish_on(topic, text, static_cast<u32>(strlen(text)));
}

// online_log_init hands this to the recorder as its upload function, so the publish result goes
// straight back to the recorder.
VEXO_API i32 __log_seq_upload_log(const char *text)
{
    i32 rc = OPRT_OK;
    const char *topic = upload_topic(text, &Topics::log_seq, "logseq_topic", &rc);
    return topic == nullptr ? rc
                            : online_log_mqtt_publish_sync(topic, reinterpret_cast<const u8 *>(text),
                                                           static_cast<i32>(strlen(text)), 1);
}

namespace
{
// The result of one outside call, logged when it is not 0.
i32 logged(i32 rc)
{
    // The result passes through unchanged, so callers can still tell the error codes apart.
    if (rc != OPRT_OK) {
        PR_ERR("ret:%d", rc);
    }
    return rc;
}
}  // namespace

VEXO_API i32 vexo_svc_online_log_upload_runstat(const char *text)
{
    return logged(online_log_upload_runstat(text));
}

VEXO_API i32 vexo_svc_online_log_upload_realtime(const char *text)
{
    return logged(online_log_upload_realtime(text));
}

VEXO_API i32 vexo_svc_online_log_upload_custom_seq_log(const char *text)
{
    // Goes through the recorder instead of upload_topic, so no topic check is made here.
    return logged(log_seq_upload_custom_log(text));
}

VEXO_API i32 online_log_http_property_save(const char *text)
{
    return logged(g_ops.property_save(text));
}

VEXO_API i32 online_log_mqtt_init(void)
{
    // The logging wrapper is what gets registered, so a failed protocol-55 command also leaves a
    // line in the log.
    return logged(g_ops.register_cb(ONLINE_LOG_PROTOCOL, online_log_mqtt_proc_LOG_CFG_55));
}

VEXO_API i32 online_log_mqtt_proc_LOG_CFG_55(cJSON *root)
{
    return logged(online_log_proc_mqtt_log_config(root));
}

VEXO_API i32 online_log_mqtt_response(const char *text)
{
    return logged(g_ops.rept_seq(ONLINE_LOG_PROTOCOL, text, 0, 0, nullptr, nullptr));
}

VEXO_API i32 online_log_mqtt_publish_async(const char *topic, const u8 *data, i32 len, u8 qos)
{
    // The publish functions take data and length before the topic, the reverse of this wrapper's
    // order.
    return logged(g_ops.pub_async(data, len, topic, qos, 0, nullptr, nullptr));
}

VEXO_API i32 online_log_mqtt_publish_sync(const char *topic, const u8 *data, i32 len, u8 qos)
{
    return logged(g_ops.pub_sync(data, len, topic, qos, 0));
}

VEXO_API i32 online_log_db_write(const char *key, const u8 *data, i32 len)
{
    return logged(wd_common_write(key, data, len));
}

// A buffer returned here goes back through online_log_db_free, as property_upload does once it has
// copied the value.
VEXO_API i32 online_log_db_read(const char *key, u8 **data, u32 *len)
{
    return logged(wd_common_read(key, data, len));
}

VEXO_API i32 online_log_db_free(u8 *data)
{
    return logged(wd_common_free_data(data));
}
