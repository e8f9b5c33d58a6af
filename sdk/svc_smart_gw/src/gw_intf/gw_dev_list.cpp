// Synchronisation of the sub-device list with the cloud: cloud-bound
// sub-devices that the cloud no longer lists are removed locally. The first
// finished run opens the gate of the bind work.
#include <cjson/cJSON.h>
#include <string.h>

#include <atomic>

#include "gw_cntl_priv.h"
#include "gw_dev_bind.h"
#include "gw_dev_priv.h"
#include "gw_dev_walk.h"
#include "iot_httpc_catalogue.h"
#include "mqc_pending.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_time_queue.h"
#include "uni_work_queue.h"
#include "vexo_hal.h"

namespace
{

using vexo::gw::DevMutex;

constexpr u8 kNwLanOnly = 1;
constexpr u32 kNotConnectedMs = 5000;
constexpr u32 kDayMs = 86400000;
constexpr u32 kMinuteMs = 60000;
constexpr u32 kRetryBaseMin = 5;
constexpr u32 kRetrySpreadMin = 6;
constexpr u32 kMaxFailures = 3;
constexpr u8 kTpHostTold = 10;

std::atomic<u32> fail_cnt{0};

gw_cntl_s &gw()
{
    return *get_gw_cntl();
}

void restart(u32 ms)
{
    vexo::gw::start_subdev_tm(gw().tm_get_dev_list, ms);
}

// The cloud lists id (same length, letters compared ignoring case).
// Elements that are not texts name no device.
bool listed(const cJSON *nodes, const char *id)
{
    const size_t len = strlen(id);
    const cJSON *node = nullptr;
    cJSON_ArrayForEach(node, nodes)
    {
        if (cJSON_IsString(node) && node->valuestring != nullptr && strlen(node->valuestring) == len &&
            vexo_strncasecmp(node->valuestring, id, static_cast<u32>(len)) == 0) {
            return true;
        }
    }
    return false;
}

// Removes every cloud-bound sub-device the cloud does not list. Each id is
// handled once per run, so a removal that fails cannot keep the walk going.
void remove_unlisted(const cJSON *nodes)
{
    vexo::gw::DevIdSnapshot ids(
        [nodes](const dev_cntl_s *d) { return d->dev_if.bind == 1 && !listed(nodes, d->dev_if.id); });
    gw_cbs_intf_s cbs;
    gw_cntl_copy_gw_cbs(&cbs);
    for (u32 i = 0; i < ids.count(); ++i) {
        const char *id = ids.id(i);
        u8 tp = 0;
        {
            DevMutex lock;
            const dev_cntl_s *dev = __get_dev_cntl_unlock(id);
            if (dev == nullptr || dev->dev_if.bind != 1) {
                continue;
            }
            tp = dev->dev_if.tp;
        }
        PR_NOTICE("dev %s is not in cloud", id);
        if (tp >= kTpHostTold && cbs.gw_dev_del_cb != nullptr) {
            cbs.gw_dev_del_cb(id);
        }
        DevMutex lock;
        dev_cntl_s *dev = __get_dev_cntl_unlock(id);
        if (dev == nullptr) {
            PR_NOTICE("no found dev:%s", id);
            continue;
        }
        const i32 rc = __gw_unbind_device_inner_unlock(dev);
        if (rc != OPRT_OK) {
            PR_ERR("unbind dev err:%d", rc);
        }
    }
}

}  // namespace

void __tmm_get_dev_list(tm_msg_s *)
{
    const i32 rc = vx_work_queue_add(__tmm_get_dev_list_work, nullptr);
    if (rc != OPRT_OK) {
        PR_ERR("work add err:%d", rc);
    }
}

void __tmm_get_dev_list_work(void *)
{
    if (get_gw_nw_status() <= kNwLanOnly) {
        restart(kNotConnectedMs);
        return;
    }
    cJSON *answer = nullptr;
    const i32 rc = http_get_dev_list_v20(&answer);
    if (rc != OPRT_OK) {
        PR_ERR("op_ret:%d", rc);
        if (fail_cnt.fetch_add(1) + 1 < kMaxFailures) {
            const u32 next_min = kRetryBaseMin + vexo_hal_get_random_data(kRetrySpreadMin);
            PR_NOTICE("next_min:%d", static_cast<int>(next_min));
            const i32 trc = cmmod_start_tm_msg(gw().tm_get_dev_list, next_min * kMinuteMs, TIMER_ONCE);
            if (trc != OPRT_OK) {
                PR_ERR("tm_msg start timerID[%d] err", trc);
            }
            cJSON_Delete(answer);
            return;
        }
    } else {
        fail_cnt.store(0);
        const cJSON *nodes = cJSON_GetObjectItemCaseSensitive(answer, "nodes");
        if (answer == nullptr) {
            PR_NOTICE("no result");
        } else if (cJSON_IsArray(nodes)) {
            PR_DEBUG("dev_num:%d", cJSON_GetArraySize(nodes));
            char *text = cJSON_PrintUnformatted(nodes);
            PR_DEBUG("dev_list:%s.", text != nullptr ? text : "");
            cJSON_free(text);
            remove_unlisted(nodes);
        } else if (nodes != nullptr) {
            // Anything but a list would read as "no devices" and remove all.
            PR_ERR("nodes is not a list");
        }
    }
    cJSON_Delete(answer);
    restart(kDayMs);
    if (gw_cntl_get_flag(GW_FLAG_LIST_SYNCED) == 0) {
        gw_cntl_set_flag(GW_FLAG_LIST_SYNCED, 1);
    }
}
