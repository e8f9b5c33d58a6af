// The re-query after group commands and scene executions: 15 s after a
// command, the members' read-write DPs that have not reported since are
// queried through the host, one device at a time.
#include <cjson/cJSON.h>

#include <cstring>

#include "group_scene.h"
#include "group_scene_priv.h"
#include "gw_dev_cntl.h"
#include "gw_intf.h"
#include "mem_pool.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace grp_sce
{
namespace
{

// A command becomes due after kDueMs. Before each device's query the worker waits at most
// kGapChecks times kGapCheckMs, 10 x 100 ms = 1 s, for distance from another host command.
constexpr u32 kDueMs = 15000;
constexpr u32 kHostGapMs = 200;
constexpr u32 kGapCheckMs = 100;
constexpr u32 kGapChecks = 10;
constexpr u32 kDevicePauseMs = 1000;

i32 g_next_id = 0;  // store mutex

// Rebuilds the worker's list from the entries matching the command's group and scene. The caller
// holds the store mutex, since s.list is read here. New devices go to the front, so members A, B
// are queried as B, A.
i32 load_query_list(const Cmd &cmd)
{
    Info &s = info();
    // The previous command's list lives until this point; query_step does not free it when it
    // ends.
    free_dev_list(&s.query, &s.query_cnt);
    if (s.list == nullptr) {
        return 0;
    }
    cJSON *root = cJSON_Parse(s.list);
    if (root == nullptr) {
        return -1;
    }
    i32 rc = 0;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, root)
    {
        u16 g = 0;
        u16 sce = 0;
        if (!entry_id(entry, "grp", &g) || !entry_id(entry, "sce", &sce)) {
            rc = -9;
            break;
        }
        if (g != cmd.grp || sce != cmd.sce) {
            continue;
        }
        const cJSON *list = cJSON_GetObjectItem(entry, "dev_list");
        if (!cJSON_IsArray(list)) {
            rc = -9;
            break;
        }
        const cJSON *dev = nullptr;
        cJSON_ArrayForEach(dev, list)
        {
            const cJSON *id = cJSON_IsObject(dev) ? cJSON_GetObjectItem(dev, "dev") : nullptr;
            const cJSON *dps = cJSON_IsObject(dev) ? cJSON_GetObjectItem(dev, "dpid") : nullptr;
            if (!cJSON_IsString(id) || !cJSON_IsArray(dps)) {
                rc = -9;
                break;
            }
            const cJSON *dp = nullptr;
            cJSON_ArrayForEach(dp, dps)
            {
                if (cJSON_IsNumber(dp)) {
                    add_dev_dp(&s.query, &s.query_cnt, id->valuestring, static_cast<u8>(dp->valueint));
                }
            }
        }
        // The break above leaves just the device loop, so the error has to be tested again to end
        // the entry loop.
        if (rc != 0) {
            break;
        }
    }
    cJSON_Delete(root);
    return rc;
}

// Both differences are needed because they are unsigned. With t = 1000 and last = 1100, t - last
// wraps to a huge value, but last - t is 100 and counts as near.
bool near_host_call(u32 t)
{
    gw_cntl_lock();
    const u32 last = get_gw_cntl()->app_cmd_time_ms;
    gw_cntl_unlock();
    return t - last < kHostGapMs || last - t < kHostGapMs;
}

// Runs on the worker without the store mutex, as it sleeps and calls the host. The first pass
// marks the DPs to ask for, the second copies them into one query.
void query_device(DevTmp &e, const Cmd &cmd, bool single_dp)
{
    u32 marks = 0;
    for (i32 i = 0; i < e.cnt && i < static_cast<i32>(kDpSlots); ++i) {
        e.mark[i] = 0;
        const u8 dpid = single_dp ? cmd.dpid : e.dp[i];
        const dp_cntl_s *dp = dpid != 0 ? sf_dp_data_get(e.dev, dpid) : nullptr;
        // A report since the command makes the query needless: for a command queued at 50000, a DP
        // updated at 50200 is skipped and one updated at 49000 is asked for.
        if (dp != nullptr && dp->desc.mode == DP_MODE_RW && dp->upd_time_ms < cmd.time) {
            e.mark[i] = 1;
            ++marks;
        }
    }
    PR_DEBUG("query dp num is %d.", marks);
    if (marks == 0) {
        PR_DEBUG("Dev %s don't query.", e.dev);
        return;
    }
    auto *q = static_cast<dp_query_s *>(Malloc(sizeof(dp_query_s) + marks));
    if (q == nullptr) {
        PR_ERR("Malloc err");
        return;
    }
    // The query borrows the id from the list entry, and q itself is freed right after the callback
    // returns, so the host must not keep either pointer.
    q->cid = e.dev;
    q->cnt = marks;
    u32 n = 0;
    for (i32 i = 0; i < e.cnt && i < static_cast<i32>(kDpSlots); ++i) {
        if (e.mark[i] != 0) {
            q->dpid[n++] = single_dp ? cmd.dpid : e.dp[i];
        }
    }
    PR_DEBUG("Query dev:%s, dp_id:%d.", e.dev, q->dpid[0]);
    const u32 t = now_ms();
    for (u32 i = 0; i < kGapChecks && near_host_call(t); ++i) {
        vexo_hal_system_sleep(kGapCheckMs);
    }
    gw_cntl_s *gw = get_gw_cntl();
    if (gw->cbs.dev_query_cb != nullptr) {
        gw->cbs.dev_query_cb(q);
        gw_cntl_lock();
        // Stamps this query as a host command too, so near_host_call sees it.
        gw->app_cmd_time_ms = now_ms();
        gw_cntl_unlock();
    }
    Free(q);
    vexo_hal_system_sleep(kDevicePauseMs);
    // Saves between devices, so a long member list does not hold back a pending save until the
    // whole command is done.
    lazy_save();
}

}  // namespace

// The queue is in order of time, so if its head is not due, no other command is.
bool query_step()
{
    Info &s = info();
    Cmd *cmd = nullptr;
    {
        vexo::MutexGuard guard(s.mutex);
        // Read under the lock: a command queued after an earlier reading
        // would be later than it, and the unsigned wait would wrap to "due".
        const u32 now = now_ms();
        cmd = s.cmds;
        // Unsigned subtraction survives the wrap of the uptime: queued at 0xFFFFFF00 and read at
        // 0x3A00, the wait is 15104 ms, which is due.
        if (cmd == nullptr || now - cmd->time < kDueMs) {
            return false;
        }
        // Keeps group_scene_cmd_exce from freeing this command while it is used below without the
        // mutex.
        cmd->in_use = 1;
        if (load_query_list(*cmd) != 0) {
            PR_ERR("_load_query_list error");
        }
    }
    const bool single_dp = cmd->sce == 0;
    for (DevTmp *e = s.query; e != nullptr; e = e->next) {
        query_device(*e, *cmd, single_dp);
    }
    vexo::MutexGuard guard(s.mutex);
    // The queue may have changed while the mutex was free, so the link to the command is searched
    // for again by its address.
    for (Cmd **p = &s.cmds; *p != nullptr; p = &(*p)->next) {
        if (*p == cmd) {
            *p = cmd->next;
            --s.cmd_cnt;
            break;
        }
    }
    Free(cmd);
    return true;
}

}  // namespace grp_sce

using namespace grp_sce;

VEXO_API i32 group_scene_cmd_exce(u16 grp_no, u16 sce_no, const char *dev_id, u8 dpid)
{
    if (dev_id == nullptr) {
        PR_DEBUG("Parma is null.");
        return OPRT_INVALID_PARM;
    }
    Info &s = info();
    vexo::MutexGuard guard(s.mutex);
    for (Cmd **p = &s.cmds; *p != nullptr; p = &(*p)->next) {
        Cmd *c = *p;
        // A command the worker is already handling is left alone, and the new one is queued beside
        // it.
        if (c->grp == grp_no && c->sce == sce_no && c->dpid == dpid && c->in_use == 0) {
            *p = c->next;
            --s.cmd_cnt;
            Free(c);
            break;
        }
    }
    auto *c = static_cast<Cmd *>(Malloc(sizeof(Cmd)));
    if (c == nullptr) {
        PR_ERR("Malloc err");
        return 0;
    }
    std::memset(c, 0, sizeof(*c));
    c->grp = grp_no;
    c->sce = sce_no;
    std::strncpy(c->dev, dev_id, kDevIdMax);
    c->dpid = dpid;
    c->time = now_ms();
    // Ids restart at 1 after 0x7fffffff, so a success is never 0 or negative, the values used for
    // errors.
    g_next_id = g_next_id == 0x7fffffff ? 1 : g_next_id + 1;
    c->id = g_next_id;
    Cmd **tail = &s.cmds;
    // Appending keeps the queue ordered by time, on which query_step relies when it looks at the
    // head alone.
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = c;
    ++s.cmd_cnt;
    // The id is read before the guard releases the mutex; after that the worker may free the
    // command.
    return c->id;
}
