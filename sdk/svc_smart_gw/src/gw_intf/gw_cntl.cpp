// The gateway control record: the one global, its data lock, the accessors,
// and the tables of the gateway's messages and timer messages.
//
// Identity, keys, endpoints, work state and callbacks are written by the
// work-queue, "cmmod" and host threads and read by the MQTT and LAN
// threads, so they change and are copied only under the data lock; the
// state bytes and flags that are polled from everywhere are atomic.
#include <string.h>

#include <atomic>

#include "atomic_field.h"
#include "gw_cntl_priv.h"
#include "lazy_mutex.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

gw_cntl_s gw_cntl;

// Made on first use, before the start-up runs, and kept for the process.
std::atomic<mutex_handle> data_mutex{nullptr};

template <typename T>
void locked_copy(T *dst, const T &src)
{
    if (dst == nullptr) {
        return;
    }
    vexo::gw::DataLock lock;
    memcpy(dst, &src, sizeof(T));
}

template <typename T>
void locked_set(T &dst, const T *src)
{
    if (src == nullptr) {
        return;
    }
    vexo::gw::DataLock lock;
    memcpy(&dst, src, sizeof(T));
}

// A C host may pass any int as the flag, and C++ gives an enum outside its
// enumerators no defined value: the argument's bytes are read as the int a
// C caller put there.
i32 *flag_member(const gw_cntl_flag_e &flag)
{
    static_assert(sizeof(gw_cntl_flag_e) == sizeof(int), "a C enum is an int");
    int value = 0;
    memcpy(&value, &flag, sizeof value);
    switch (value) {
        case GW_FLAG_OEM:
            return &gw_cntl.gw_oem;
        case GW_FLAG_INITED:
            return &gw_cntl.inited;
        case GW_FLAG_STRIDE:
            return &gw_cntl.is_stride;
        case GW_FLAG_LIST_SYNCED:
            return &gw_cntl.dev_list_synced;
    }
    return nullptr;
}

constexpr vexo::gw::msg_tbl_row_s kMsgTable[] = {
    {&gw_cntl_s::msg_lowpower, __gw_nw_lowpower_cb},
    {&gw_cntl_s::msg_smt_cfg, __gw_nw_smt_cfg_cb},
    {&gw_cntl_s::msg_nw_cfg_stop, __gw_nw_cfg_stop_cb},
    {&gw_cntl_s::msg_ap_cfg, __gw_nw_ap_cfg_cb},
    {&gw_cntl_s::msg_ap_cfg_stop, __gw_nw_ap_cfg_stop_cb},
    {&gw_cntl_s::msg_nw_cfg, __gw_nw_cfg_cb},
    {&gw_cntl_s::msg_net_conn, __gw_net_conn_cb},
    {&gw_cntl_s::msg_actived, __gw_actived_cb},
    {&gw_cntl_s::msg_upload_log, __gw_upload_log_cb},
    {&gw_cntl_s::msg_unregister, __gw_unregister_cb},
    {&gw_cntl_s::msg_unactive, __gw_unactive_cb},
    {&gw_cntl_s::msg_dev_unregister, __dev_unregister_cb},
};
static_assert(sizeof(kMsgTable) / sizeof(kMsgTable[0]) == vexo::gw::kMsgRows);

constexpr vexo::gw::tm_msg_tbl_row_s kTmMsgTable[] = {
    {&gw_cntl_s::tm_short, __tmm_short_cb},
    {&gw_cntl_s::tm_long, __tmm_long_cb},
    {&gw_cntl_s::tm_connect_monitor, __gw_connect_monitor__cb},
    {&gw_cntl_s::tm_mod_common_ap, __gw_mod_common_ap_cb},
    {&gw_cntl_s::tm_get_url_cfg, __tmm_get_url_cfg_cb},
    {&gw_cntl_s::tm_gw_register, __tmm_gw_register_cb},
    {&gw_cntl_s::tm_gw_actv, __tmm_gw_actv_cb},
    {&gw_cntl_s::tm_pskkey_get, __tmm_gw_pskkey_get_cb},
    {&gw_cntl_s::tm_gw_if_sync, __tmm_gw_if_sync_cb},
    {&gw_cntl_s::tm_dev_bind, __tmm_dev_bind_cb},
    {&gw_cntl_s::tm_dev_if_sync, __tmm_dev_if_sync_cb},
    {&gw_cntl_s::tm_rst_log, __gw_rst_log__cb},
    {&gw_cntl_s::tm_ug_cfg, __gw_ug_cfg_cb},
    {&gw_cntl_s::tm_get_dev_list, __tmm_get_dev_list},
    {&gw_cntl_s::tm_dev_delete, __tmm_dev_delete},
};
static_assert(sizeof(kTmMsgTable) / sizeof(kTmMsgTable[0]) == vexo::gw::kTmMsgRows);

}  // namespace

namespace vexo::gw
{

const msg_tbl_row_s *msg_table()
{
    return kMsgTable;
}
const tm_msg_tbl_row_s *tm_msg_table()
{
    return kTmMsgTable;
}

mutex_handle record_mutex(std::atomic<mutex_handle> &slot, mutex_handle &member)
{
    mutex_handle m = lazy_mutex(slot);
    if (m == nullptr) {
        PR_ERR("mutex create fail");
    } else if (field_load(&member) != m) {
        field_store(&member, m);
    }
    return m;
}

mutex_handle data_lock()
{
    return record_mutex(data_mutex, gw_cntl.mutex);
}

void release_msg_data(msg_entry_s *msg)
{
    if (msg != nullptr && msg->pMsgData != nullptr) {
        Free(msg->pMsgData);
        msg->pMsgData = nullptr;
    }
}

}  // namespace vexo::gw

extern "C" {

VEXO_API gw_cntl_s *get_gw_cntl(void)
{
    return &gw_cntl;
}

VEXO_API void gw_cntl_lock(void)
{
    mutex_handle m = vexo::gw::data_lock();
    if (m != nullptr) {
        vexo_hal_mutex_lock(m);
    }
}

VEXO_API void gw_cntl_unlock(void)
{
    mutex_handle m = data_mutex.load(std::memory_order_acquire);
    if (m != nullptr) {
        vexo_hal_mutex_unlock(m);
    }
}

VEXO_API void gw_register_cbs(const iot_cbs_intf_s *cbs)
{
    locked_set(gw_cntl.cbs, cbs);
}

VEXO_API void gw_register_gw_cbs(const gw_cbs_intf_s *gw_cbs)
{
    locked_set(gw_cntl.gw_cbs, gw_cbs);
}

VEXO_API void gw_register_app_cbs(const app_cbs_intf_s *app_cbs)
{
    locked_set(gw_cntl.app_cbs, app_cbs);
}

VEXO_API void set_gw_ext_stat(u8 ext_stat)
{
    vexo::gw::DataLock lock;
    vexo::field_store(&gw_cntl.ext_stat, ext_stat);
    PR_DEBUG("set gw ext_stat:%d", ext_stat);
}

// Readers poll the state from every thread; the atomic load needs no lock.
VEXO_API u8 get_gw_ext_stat(void)
{
    const u8 stat = vexo::field_load(&gw_cntl.ext_stat);
    PR_TRACE("get gw ext_stat:%d", stat);
    return stat;
}

VEXO_API u8 get_gw_ability(void)
{
    vexo::gw::DataLock lock;
    return gw_cntl.gw_if.abi;
}

VEXO_API void gw_cntl_copy_base_if(gw_base_if_s *out)
{
    locked_copy(out, gw_cntl.gw_bi);
}
VEXO_API void gw_cntl_copy_wsm(gw_wsm_s *out)
{
    locked_copy(out, gw_cntl.gw_wsm);
}
VEXO_API void gw_cntl_copy_desc_if(gw_desc_if_s *out)
{
    locked_copy(out, gw_cntl.gw_if);
}
VEXO_API void gw_cntl_copy_actv_if(gw_actv_if_s *out)
{
    locked_copy(out, gw_cntl.gw_ai);
}
VEXO_API void gw_cntl_copy_cbs(iot_cbs_intf_s *out)
{
    locked_copy(out, gw_cntl.cbs);
}
VEXO_API void gw_cntl_copy_gw_cbs(gw_cbs_intf_s *out)
{
    locked_copy(out, gw_cntl.gw_cbs);
}

VEXO_API void gw_cntl_copy_dev_id(char *out)
{
    if (out == nullptr) {
        return;
    }
    vexo::gw::DataLock lock;
    memcpy(out, gw_cntl.gw_if.id, sizeof(gw_cntl.gw_if.id));
    out[sizeof(gw_cntl.gw_if.id) - 1] = '\0';
}

VEXO_API void gw_cntl_set_base_if(const gw_base_if_s *in)
{
    locked_set(gw_cntl.gw_bi, in);
}
VEXO_API void gw_cntl_set_desc_if(const gw_desc_if_s *in)
{
    locked_set(gw_cntl.gw_if, in);
}
VEXO_API void gw_cntl_set_actv_if(const gw_actv_if_s *in)
{
    locked_set(gw_cntl.gw_ai, in);
}

// stat is read without the lock, so it is written on its own, atomically;
// the bytes around it are copied as they stand.
VEXO_API void gw_cntl_set_wsm(const gw_wsm_s *in)
{
    if (in == nullptr) {
        return;
    }
    constexpr size_t at = offsetof(gw_wsm_s, stat);
    auto *dst = reinterpret_cast<u8 *>(&gw_cntl.gw_wsm);
    const auto *src = reinterpret_cast<const u8 *>(in);
    vexo::gw::DataLock lock;
    memcpy(dst, src, at);
    vexo::field_store(&gw_cntl.gw_wsm.stat, in->stat);
    memcpy(dst + at + 1, src + at + 1, sizeof(gw_wsm_s) - at - 1);
}

VEXO_API u8 gw_cntl_get_wsm_stat(void)
{
    return vexo::field_load(&gw_cntl.gw_wsm.stat);
}

VEXO_API void gw_cntl_set_wsm_stat(u8 stat)
{
    vexo::gw::DataLock lock;
    vexo::field_store(&gw_cntl.gw_wsm.stat, stat);
}

VEXO_API i32 gw_cntl_get_flag(gw_cntl_flag_e flag)
{
    const i32 *member = flag_member(flag);
    return member == nullptr ? 0 : vexo::field_load(member);
}

VEXO_API i32 gw_cntl_set_flag(gw_cntl_flag_e flag, i32 on)
{
    i32 *member = flag_member(flag);
    if (member == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::field_store(member, on != 0 ? 1 : 0);
    return OPRT_OK;
}

}  // extern "C"
