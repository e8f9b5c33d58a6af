// Reliable re-sending: a plain command for a read-write DP of a sub-device
// is handed to the host again (source 4) until the device reports the
// commanded value, on a fixed schedule, at most five times.
//
// The pass runs on "cmmod" every 200 ms. It checks the devices under the
// device mutex, which guards the caches it compares, and posts the re-sends
// after letting go of it, since composing a command takes the mutex again.
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "mem_pool.h"
#include "sf_priv.h"
#include "uni_log.h"
#include "uni_module.h"
#include "vexo_guard.h"

using namespace vexo::sf;

namespace
{

constexpr u32 kConfirmSettleMs = 100;
constexpr u32 kFirstIntervalMs = 1000;
constexpr u32 kSlowAbiIntervalMs = 3000;
constexpr u32 kSleepyIntervalMs = 10000;
constexpr u32 kLaterIntervalMs = 10000;
constexpr u32 kQuickResends = 2;
constexpr u32 kMaxResends = 4;
constexpr i32 kSlowAbi = 1024;
constexpr u32 kSleepyBit = 1u << 24;
constexpr u32 kPassMsgLen = 8;

std::atomic<u32> passes{0};

// One re-send waiting for the device mutex to be let go; a string value is
// a Malloc copy owned here.
struct Resend {
    std::string dev_id;
    obj_dp_s dp;
};

// The pause before the first two re-sends, by the device's kind.
u32 first_interval_ms(const dev_cntl_s &dev)
{
    const u32 uddd = static_cast<u32>(dev.dev_if.uddd);
    if ((uddd & kSleepyBit) != 0 && ((uddd >> 8) & 0xFFu) != 2) {
        return kSleepyIntervalMs;
    }
    return dev.dev_if.abi == kSlowAbi ? kSlowAbiIntervalMs : kFirstIntervalMs;
}

// Whether the cache holds the commanded value (or, for value and string
// DPs, a report came after the last send). A string DP not confirmed gets a
// copy of its commanded text in *text (nullptr when out of memory).
bool confirmed(dp_cntl_s &dp, char **text)
{
    const bool has_state = dp.pv_stat != PV_STAT_INVALID;
    const bool reported_since = static_cast<i32>(dp.upd_time_ms - dp.send_time_ms) > 0;
    const dp_prop_value_s &c = dp.prop;
    const dp_prop_value_s &m = dp.cmd_prop;
    switch (dp.desc.prop_tp) {
        case PROP_BOOL:
            return has_state && c.prop_bool.value == m.prop_bool.value;
        case PROP_VALUE:
            return (has_state && c.prop_value.value == m.prop_value.value) || reported_since;
        case PROP_ENUM:
            return has_state && c.prop_enum.value == m.prop_enum.value;
        case PROP_BITMAP:
            return has_state && c.prop_bitmap.value == m.prop_bitmap.value;
        case PROP_STR: {
            vexo::MutexGuard guard(c.prop_str.mutex);
            if ((has_state && same_text(c.prop_str.value, m.prop_str.value)) || reported_since) {
                return true;
            }
            const char *cmd = m.prop_str.value != nullptr ? m.prop_str.value : "";
            const size_t len = strlen(cmd);
            *text = static_cast<char *>(Malloc(static_cast<u32>(len + 1)));
            if (*text == nullptr) {
                PR_ERR("Malloc err:%zu.", len);
            } else {
                memcpy(*text, cmd, len + 1);
            }
            return false;
        }
        default:
            return false;
    }
}

obj_dp_s commanded(const dp_cntl_s &dp, char *text)
{
    obj_dp_s out{};
    out.dpid = dp.desc.dp_id;
    out.type = dp.desc.prop_tp;
    switch (dp.desc.prop_tp) {
        case PROP_BOOL:
            out.value.dp_bool = dp.cmd_prop.prop_bool.value;
            break;
        case PROP_VALUE:
            out.value.dp_value = dp.cmd_prop.prop_value.value;
            break;
        case PROP_STR:
            out.value.dp_str = text;
            break;
        case PROP_ENUM:
            out.value.dp_enum = static_cast<u32>(dp.cmd_prop.prop_enum.value);
            break;
        default:
            out.value.dp_bitmap = dp.cmd_prop.prop_bitmap.value;
            break;
    }
    return out;
}

bool known_type(u8 prop_tp)
{
    return prop_tp <= PROP_BITMAP;
}

}  // namespace

// One device's check. Device mutex held; due re-sends go to *out.
void __sf_gw_dev_check_reliable_transfer(dev_cntl_s *dev, std::vector<Resend> *out)
{
    bool had_set = false;
    const u32 interval = first_interval_ms(*dev);
    for (u32 i = 0; i < dev->dp_num; ++i) {
        dp_cntl_s &dp = dev->dps[i];
        if (dp.is_set != 1) {
            continue;
        }
        had_set = true;
        if (!known_type(dp.desc.prop_tp)) {
            continue;
        }
        char *text = nullptr;
        const bool ok = confirmed(dp, &text);
        if (!ok && dp.desc.prop_tp == PROP_STR && text == nullptr) {
            continue;
        }
        const u32 now = static_cast<u32>(sys_ms());
        const u32 since = now - dp.send_time_ms;
        if (ok) {
            PR_DEBUG("re_id:%s, dpid:%d, rept_num:%u.", dev->dev_if.id, dp.desc.dp_id, dp.rept_num);
            if (since >= kConfirmSettleMs) {
                dp.is_set = 0;
            }
            dp.rept_num = 0;
            continue;
        }
        bool due = false;
        if (dp.rept_num < kQuickResends) {
            due = since >= interval;
            if (due) {
                PR_DEBUG("%ums reliable transfer.", interval);
            }
        } else {
            due = since > kLaterIntervalMs;
            if (due) {
                PR_DEBUG("10s reliable transfer.");
            }
        }
        if (!due) {
            Free(text);
            continue;
        }
        ++dp.rept_num;
        dp.send_time_ms = now;
        out->push_back({dev->dev_if.id, commanded(dp, text)});
        if (dp.rept_num > kMaxResends) {
            PR_NOTICE("node_id:%s dp_id:%d.", dev->dev_if.id, dp.desc.dp_id);
            dp.rept_num = 0;
            dp.is_set = 0;
        }
    }
    dev->rt_pending = had_set ? 1 : 0;
}

i32 __sf_gw_dev_reliable_transfer(const char *dev_id, const obj_dp_s *dp)
{
    char *dps = nullptr;
    const i32 rc = sf_dp_data_composition(dev_id, dp, 1, &dps, nullptr);
    if (rc != 0) {
        PR_ERR("dp comp fail:%d", rc);
        return rc;
    }
    const std::string text = "{\"cid\":" + json_quote(dev_id) + ",\"dps\":" + dps + "}";
    Free(dps);
    PR_DEBUG("id:%s, cmd:%s.", dev_id, text.c_str());
    cJSON *tree = cJSON_Parse(text.c_str());
    if (tree == nullptr) {
        PR_ERR("json null");
        return -1;
    }
    const sf_gw_dev_cmd_s cmd{DP_CMD_RELIABLE_TRANSFER, tree};
    const i32 post = sf_send_gw_dev_cmd(&cmd);
    if (post != 0) {
        PR_ERR("send_gw_dev_cmd err:%d", post);
        cJSON_Delete(tree);
    }
    return post;
}

void __tmm_gw_dev_cmd_reliable_transfer_cb(tm_msg_s *)
{
    const u8 empty[kPassMsgLen] = {};
    const msg_id id = sf_cntl_ref().rt_msg;
    if (id != INVALID_MSG_ID) {
        cmmod_post_msg_malloc(id, empty, sizeof(empty));
    }
}

void __sf_gw_dev_cmd_reliable_transfer(msg_entry_s *msg)
{
    Free(msg->pMsgData);
    std::vector<Resend> due;
    {
        RegLock lock;
        for (dev_cntl_s *d = get_gw_cntl()->dev_list; d != nullptr; d = d->next) {
            if (d->deleted != 0 || d->dev_if.bind != 1) {
                continue;
            }
            bool online = false;
            {
                vexo::MutexGuard ol(sf_cntl_ref().ol_mutex);
                online = d->online == 1;
            }
            if (!online) {
                d->rt_pending = 0;
            } else if (d->rt_pending == 1) {
                __sf_gw_dev_check_reliable_transfer(d, &due);
            }
        }
    }
    for (Resend &r : due) {
        __sf_gw_dev_reliable_transfer(r.dev_id.c_str(), &r.dp);
        if (r.dp.type == PROP_STR) {
            Free(r.dp.value.dp_str);
        }
    }
    passes.fetch_add(1);
}

u32 sf_rt_pass_count()
{
    return passes.load();
}
