// The host's sub-device functions: argument checks, then the gateway
// core, the DP engine or the group/scene store.
#include "vexo_gw_com_api.h"

#include "group_scene.h"
#include "gw_dev_bind.h"
#include "gw_intf.h"
#include "iot_httpc_catalogue.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_time.h"

namespace
{

// Gives the host one entry point per sub-device operation and passes most results back unchanged.
// Functions that touch a device record look it up by id and hold a reference until they return,
// while the record's fields are read or written under the device lock. That lock is let go before
// the core, the cloud or a host callback is called. The wake-up flag links two functions: a
// heartbeat reports it to the host, and a successful cache push clears it.
constexpr u32 kAttrNumLimit = GW_ATTR_NUM_MAX + 1;
constexpr u8 kTpLimit = 20;
constexpr u32 kWakeupValue = 10;

// A registered record with a reference, given back at the end of the scope.
class DevRef
{
   public:
    // The lookup may find nothing, so users of this class test get() for nullptr before they touch
    // the record.
    explicit DevRef(const char *id) : dev_(get_dev_cntl(id)) {}
    ~DevRef() { put_dev_cntl(dev_); }
    // A copy would give the same reference back twice.
    DevRef(const DevRef &) = delete;
    DevRef &operator=(const DevRef &) = delete;
    dev_cntl_s *get() const { return dev_; }

   private:
    dev_cntl_s *dev_;
};

i32 check_update_args(u32 attr_num, const char *ver)
{
    // The limit is exclusive: GW_ATTR_NUM_MAX attributes still pass, one more is refused.
    if (attr_num >= kAttrNumLimit) {
        PR_ERR("attr_num is invalid %d", static_cast<int>(attr_num));
        return OPRT_INVALID_PARM;
    }
    if (ver == nullptr || is_valid_version(ver) != 1) {
        PR_ERR("ver is invalid");
        return OPRT_INVALID_PARM;
    }
    return OPRT_OK;
}

void log_attrs(const gw_attr_s *attrs, u32 attr_num)
{
    // A null list logs nothing, even when attr_num is not zero.
    for (u32 i = 0; attrs != nullptr && i < attr_num; ++i) {
        PR_DEBUG("attr:%d version:%s", attrs[i].tp, attrs[i].ver);
    }
}

// A failed removal or reset: the device is reported offline, and the
// caller still learns that the removal failed.
i32 report_offline_after(const char *id, i32 rc)
{
    if (rc != OPRT_OK) {
        // An error of this report is only logged, so that it cannot replace the removal's own
        // error in the result.
        const i32 orc = sf_dev_online_stat_update(id, 0, 0);
        if (orc != OPRT_OK) {
            PR_ERR("sf_dev_online_stat_update err:%d", orc);
        }
    }
    return rc;
}

// The caller must hold a reference to dev. The value is a snapshot: the flag may change as soon as
// the lock is released.
u32 wakeup_of(dev_cntl_s *dev)
{
    gw_dev_lock();
    const u32 wakeup = dev->wakeup;
    gw_dev_unlock();
    return wakeup;
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_iot_gw_bind_dev_attr(u8 tp, u32 uddd, u32 uddd2, const char *id, const char *pk,
                                       const char *ver, const gw_attr_s *attrs, u32 attr_num, u32 oem,
                                       const char *fk)
{
    // This also proves ver non-null, so the log line below can print it directly, while pk and id
    // may still be null there.
    i32 rc = check_update_args(attr_num, ver);
    if (rc != OPRT_OK) {
        return rc;
    }
    if (tp >= kTpLimit) {
        PR_ERR("tp is invalid %d", tp);
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("bind device type:%d uddd:%d uddd2:%d pid:%s. devid:%s ver:%s", tp, static_cast<int>(uddd),
              static_cast<int>(uddd2), pk != nullptr ? pk : "", id != nullptr ? id : "", ver);
    log_attrs(attrs, attr_num);
    // The core takes fk before ver, unlike this function's own order. Swapping the two would still
    // compile, since both are plain texts.
    return gw_bind_device(tp, uddd, uddd2, id, pk, fk, ver, attrs, attr_num, oem, 0, 0, 0, 0);
}

VEXO_API i32 vexo_iot_gw_subdevice_update_versions(const char *id, const char *ver, const gw_attr_s *attrs,
                                                   u32 attr_num, u32 force)
{
    i32 rc = check_update_args(attr_num, ver);
    if (rc != OPRT_OK) {
        return rc;
    }
    // Tested before the log line prints id. The bind function instead leaves a null id to the
    // core.
    if (id == nullptr) {
        PR_ERR("id is null");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("update device versions. devid:%s ver:%s", id, ver);
    log_attrs(attrs, attr_num);
    return gw_subdevice_update(id, ver, attrs, attr_num, force);
}

VEXO_API i32 vexo_iot_gw_unbind_dev(const char *id)
{
    DevRef dev(id);
    if (dev.get() == nullptr) {
        PR_ERR("OPRT_NOT_FOUND");
        return OPRT_DEV_NOT_FOUND;
    }
    // Only this read needs the lock. During the removal and the offline report it is the reference
    // that holds the record.
    gw_dev_lock();
    const i32 bound = dev.get()->dev_if.bind;
    gw_dev_unlock();
    if (bound != 1) {
        PR_ERR("OPRT_DEV_NOT_BIND");
        return OPRT_DEV_NOT_BIND;
    }
    // The removal runs first, as the argument, and its result decides whether the device is
    // reported offline. The reference is given back only after both.
    return report_offline_after(id, gw_unbind_device(dev.get()));
}

VEXO_API i32 vexo_iot_gw_reset_dev(const char *id)
{
    DevRef dev(id);
    if (dev.get() == nullptr) {
        PR_ERR("OPRT_NOT_FOUND");
        return OPRT_DEV_NOT_FOUND;
    }
    // Unlike the unbind, this does not ask for a bound device, so an unbound one is passed on to
    // the reset too.
    return report_offline_after(id, gw_reset_device(dev.get()));
}

VEXO_API i32 vexo_iot_dev_online_update(const char *id, u8 online, i32 force)
{
    DevRef dev(id);
    if (dev.get() == nullptr) {
        PR_ERR("OPRT_NOT_FOUND");
        return OPRT_DEV_NOT_FOUND;
    }
    // Tested after the lookup, so an unknown id together with a bad online value gives the
    // not-found error.
    if (online > 1) {
        return OPRT_INVALID_PARM;
    }
    // Going offline stores 0 as the last heartbeat time, and only going online stores the present
    // time. It is written before the status update and stays changed even if that update fails.
    u32 now = 0;
    if (online == 1) {
        uni_get_system_time(&now, nullptr);
    }
    gw_dev_lock();
    dev.get()->last_hb_time = now;
    gw_dev_unlock();
    return sf_dev_online_stat_update(id, online, force);
}

VEXO_API i32 vexo_iot_fresh_dev_hb(const char *id)
{
    // A refresh that fails ends the call here, so the host hears of a wake-up only after a
    // heartbeat that counted.
    const i32 rc = sf_refresh_dev_hb(id);
    if (rc != OPRT_OK) {
        return rc;
    }
    gw_cbs_intf_s cbs;
    gw_cntl_copy_gw_cbs(&cbs);
    if (cbs.gw_dev_wakeup_cb == nullptr) {
        return rc;
    }
    DevRef dev(id);
    if (dev.get() != nullptr && wakeup_of(dev.get()) == 1) {
        // Called without the device lock but with the reference still held. The flag is not
        // cleared here, so further heartbeats report it again until it is cleared elsewhere.
        cbs.gw_dev_wakeup_cb(id, kWakeupValue);
    }
    return rc;
}

VEXO_API i32 vexo_iot_push_dev_wakeup_status(const char *id)
{
    gw_cbs_intf_s cbs;
    gw_cntl_copy_gw_cbs(&cbs);
    // The callback is not called in this function. Its absence just means that no push is
    // requested.
    if (cbs.gw_dev_wakeup_cb == nullptr) {
        return OPRT_OK;
    }
    DevRef dev(id);
    if (dev.get() == nullptr || wakeup_of(dev.get()) != 1) {
        return OPRT_OK;
    }
    // The flag is cleared only after a successful push. A failed one leaves it set, so a later
    // call asks again, and the caller gets 0 either way.
    if (http_device_dp_cache_push_v10(id) == OPRT_OK) {
        gw_dev_lock();
        dev.get()->wakeup = 0;
        gw_dev_unlock();
    }
    return OPRT_OK;
}

VEXO_API i32 vexo_gw_set_subdev_max_cnt(u32 cnt)
{
    return gw_set_subdev_max_cnt(cnt);
}

VEXO_API i32 vexo_gw_get_subdev_cnt(void)
{
    return gw_get_subdev_cnt();
}

// This and the three heartbeat settings below are handed on as they come, so range checks and
// errors are left to the functions called.
VEXO_API i32 vexo_iot_sys_mag_hb_send_init(sf_hb_send_cb cb, u32 min_interval_ms)
{
    return sf_sys_mag_hb_init(cb, min_interval_ms);
}

VEXO_API i32 vexo_iot_set_dev_hb_timeout_cfg(const char *id, u32 hb_timeout_s, u32 max_miss)
{
    return sf_set_dev_hb_timeout(id, hb_timeout_s, max_miss);
}

VEXO_API i32 vexo_iot_set_dev_hb_cfg(const char *id, u32 hb_timeout_s, u32 max_miss, i32 no_query)
{
    return sf_set_dev_hb_cfg(id, hb_timeout_s, max_miss, no_query);
}

VEXO_API i32 vexo_iot_set_hb_status(i32 status)
{
    return sf_set_hb_status(status);
}

VEXO_API dp_cntl_s *gw_sf_dp_data_get(const char *id, u8 dpid)
{
    return sf_dp_data_get(id, dpid);
}

VEXO_API i32 gw_sf_dp_data_is_equl(cJSON *cmd)
{
    return sf_dp_data_is_equl(cmd);
}

VEXO_API i32 vexo_iot_grp_sce_exce_sys(u16 grp_id, u16 sce_id, u8 flag)
{
    return group_scene_cmd_exce(grp_id, sce_id, "", flag);
}

// No size goes with out, so the caller must provide enough room for the result.
VEXO_API i32 vexo_iot_get_one_dev_by_group_scene(u16 grp_id, u16 sce_id, i32 index, char *out)
{
    return get_one_dev_by_group_scene(grp_id, sce_id, index, out);
}

// The reverse lookup: here the device id is the input, and the group and scene numbers come back
// through the pointers.
VEXO_API i32 vexo_iot_get_one_group_by_dev(u16 *grp_id, u16 *sce_id, i32 index, const char *id)
{
    return get_one_group_by_dev(grp_id, sce_id, index, id);
}

VEXO_API i32 vexo_iot_group_scene_del_store_by_grp(u16 grp_id)
{
    return group_scene_del_store_by_grp(grp_id);
}

}  // extern "C"
