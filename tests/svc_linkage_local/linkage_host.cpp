/*
 * Brings up the DP engine once with a gateway and three devices bound, and records what the engine
 * hands to its host. Commands and group scenes arrive through callbacks on the engine's side and
 * are appended under one mutex; the tests read copies of the lists. Since commands are handled
 * asynchronously, a test posts its work, calls host_flush and only then reads. host_start must
 * have run before the other calls that touch the engine, as it registers the fence message and
 * binds the devices.
 */
#include "linkage_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "fake_clock.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "sf_mqc_ops.h"
#include "smart_frame.h"
#include "uni_module.h"
#include "wait_until.h"

namespace linkage_test
{

namespace
{

// One schema serves the gateway and the devices alike, so a DP id means the same type whichever of
// them a test addresses.
const char *const kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                            R"({"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}},)"
                            R"({"id":3,"mode":"rw","property":{"type":"string","maxlen":32}},)"
                            R"({"id":4,"mode":"rw","property":{"type":"enum","range":["low","mid","high"]}},)"
                            R"({"id":5,"mode":"rw","property":{"type":"bitmap","maxlen":32}}])";

// Never destroyed: the DP engine's threads may still deliver a command while
// the process exits.
std::mutex &mu = *new std::mutex();
std::vector<HostCmd> &cmds = *new std::vector<HostCmd>();
std::vector<std::string> &scenes = *new std::vector<std::string>();

i32 not_connected()
{
    return 0;
}

i32 reg(i32, i32 (*)(cJSON *))
{
    return 0;
}

u8 lan_only()
{
    return 1;
}

// The form shows the type as well as the value: strings are quoted and enums carry a '#', so enum
// 1 reads "#1" and value 1 reads "1".
std::string value_text(const obj_dp_s &d)
{
    switch (d.type) {
        case PROP_BOOL:
            return d.value.dp_bool != 0 ? "true" : "false";
        case PROP_VALUE:
            return std::to_string(d.value.dp_value);
        case PROP_STR:
            return std::string("\"") + d.value.dp_str + "\"";
        case PROP_ENUM:
            return "#" + std::to_string(d.value.dp_enum);
        default:
            return std::to_string(d.value.dp_bitmap);
    }
}

void on_obj(const obj_dp_cmd_s *cmd)
{
    // Taken from the steady clock, so only differences between two stamps mean anything; it is not
    // the time of day.
    const u64 wall = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    HostCmd h{cmd->cmd_src, cmd->cid != nullptr ? cmd->cid : "(null)", "", vexo_test::fake_clock_now(), wall};
    for (u32 i = 0; i < cmd->dps_cnt; ++i) {
        // Two DPs give, for example, "1:true,2:50", in the order of the command's array.
        h.dps += (i > 0 ? "," : "") + std::to_string(cmd->dps[i].dpid) + ":" + value_text(cmd->dps[i]);
    }
    std::lock_guard<std::mutex> l(mu);
    cmds.push_back(h);
}

// Atomic because a test may change the hook while the scene callback is running.
std::atomic<void (*)()> scene_hook{nullptr};

i32 on_scene(u8 action, const char *, const char *gid, const char *sid)
{
    if (action == 2) {
        std::lock_guard<std::mutex> l(mu);
        scenes.push_back(std::string(gid != nullptr ? gid : "") + "/" + (sid != nullptr ? sid : ""));
    }
    // The hook runs for any action, not just the recorded one, and after the mutex is released, so
    // it may call host_scenes() without blocking on itself.
    if (void (*hook)() = scene_hook.load()) {
        hook();
    }
    return 0;
}

// Counts the fence messages handled so far; host_flush waits for it to grow.
std::atomic<int> fences{0};
msg_id fence_msg = 0xFFFF;
void on_fence(msg_entry_s *)
{
    fences.fetch_add(1);
}

void bind(const char *id)
{
    // The zeroed struct and the size less one keep both ids terminated even when strncpy cuts
    // them.
    dev_desc_if_s d{};
    strncpy(d.id, id, sizeof(d.id) - 1);
    strncpy(d.s_id, id, sizeof(d.s_id) - 1);
    d.bind = 1;
    d.tp = strcmp(id, kHostGw) == 0 ? 0 : 1;
    ASSERT_EQ(__gw_lc_bind_device(&d, kSchema, 1), 0);
}

}  // namespace

void host_start()
{
    // Static so that the table outlives this function, whose address is all that is handed over.
    static const sf_mqc_ops_s ops = {not_connected, reg, nullptr, nullptr, nullptr, lan_only};
    sf_set_mqc_ops(&ops);
    ASSERT_EQ(smart_frame_init(), 0);
    ASSERT_EQ(cmmod_reg_msgcb(on_fence, &fence_msg), 0);
    gw_desc_if_s gw{};
    strncpy(gw.id, kHostGw, sizeof(gw.id) - 1);
    gw_cntl_set_desc_if(&gw);
    gw_cntl_set_wsm_stat(GW_WSM_ACTIVATED);
    iot_cbs_intf_s cbs{};
    cbs.dev_obj_cmd_cb = on_obj;
    gw_register_cbs(&cbs);
    gw_cbs_intf_s gcbs{};
    gcbs.gw_dev_scene_cb = on_scene;
    gw_register_gw_cbs(&gcbs);
    for (const char *id : {kHostGw, kLamp, kSensor, kPlug}) {
        bind(id);
    }
}

std::vector<HostCmd> host_cmds()
{
    std::lock_guard<std::mutex> l(mu);
    return cmds;
}

std::vector<std::string> host_scenes()
{
    std::lock_guard<std::mutex> l(mu);
    return scenes;
}

void host_clear()
{
    // The flush comes before the lock: commands still queued would otherwise be recorded after the
    // clearing, and waiting with the mutex held would block on_obj and so the flush itself.
    host_flush();
    std::lock_guard<std::mutex> l(mu);
    cmds.clear();
    scenes.clear();
}

void host_set_scene_hook(void (*hook)())
{
    scene_hook.store(hook);
}

void host_flush()
{
    // The fence goes in behind the messages posted earlier, so its handling shows that those are
    // done. The count before posting is the mark, as it keeps growing over the process.
    const int before = fences.load();
    ASSERT_EQ(cmmod_post_msg(fence_msg, nullptr, 0), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return fences.load() > before; }));
}

void host_set_cache_bool(const char *dev, u8 dpid, bool value)
{
    gw_dev_lock();
    dp_cntl_s *dp = get_dev_dp_cntl(dev, dpid);
    // A device or DP that is not found is ignored. Clearing is_set also drops an awaited command,
    // which would otherwise take precedence over the cache in a toggle.
    if (dp != nullptr) {
        dp->prop.prop_bool.value = value ? 1 : 0;
        dp->pv_stat = PV_STAT_LOCAL;
        dp->is_set = 0;
    }
    gw_dev_unlock();
}

}  // namespace linkage_test
