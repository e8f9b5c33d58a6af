// The host's entry to frame control, its one manager and the radio transport:
// ffc frames travel in the vendor element of probe requests named
// "vexo_smart", and every management frame the platform delivers passes the
// receive filter before a role's parser sees it.
#include <string.h>

#include "ffc_internal.h"
#include "gw_intf.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_ws_db.h"
#include "vx_wifi_mgnt.h"
#include "wf_basic_intf.h"

namespace
{

using vexo::ffc::Deferred;
using vexo::ffc::Lock;

constexpr char kSsid[] = "vexo_smart";
constexpr u8 kSsidLen = 10;
// 24 bytes of management header, 12 for the SSID element (id, length, ten characters) and 2 for
// the vendor element's id and length: the ffc frame starts at byte 38.
constexpr u32 kRadioHead = 38;
constexpr u8 kStationMode = 2;
// Also the size of channel_list in ffc_dev_info_s: raising this alone would write past that list
// here and in ffc_scan.
constexpr u8 kMaxChannel = 13;

int ffc_channel_set(u8 channel);
u8 ffc_channel_get(void);
int ffc_send_frame(const u8 *frame, u16 len, const u8 *src_mac, const u8 *dst_mac);

constexpr ffc_dev_info_s initial_info()
{
    ffc_dev_info_s info{};
    for (u8 i = 0; i < kMaxChannel; ++i) {
        info.channel_list[i] = static_cast<u8>(i + 1);
    }
    info.channel_count = kMaxChannel;
    return info;
}

// The module's one manager; its fields change under the module lock.
struct FfcManage {
    u8 role = 0;
    // This pointer, not role, tells whether a role runs: role is stored before the start, and an
    // unknown role value stays there with object NULL. The casts of object rely on role naming its
    // type.
    void *object = nullptr;
    ffc_dev_info_s info = initial_info();
    // Bit 0 makes a master scan before it binds. It may be set before init, and nothing clears it.
    u32 ctrl_flags = 0;
    ffc_ops_intf_s ops = {ffc_channel_set, ffc_channel_get, ffc_send_frame};
    // The role and Deferred get this by address and Deferred reads it after the lock is released,
    // so it has to outlive any single call.
    ffc_cbs_s cbs{};
} ffcManage;

// The uuid text the slave role points at, for the life of the process.
char g_uuid[sizeof(gw_base_if_s::uuid)];

int ffc_env_init()
{
    return 0;
}

int ffc_uuid_get(const char **text)
{
    if (text == nullptr) {
        return OPRT_INVALID_PARM;
    }
    gw_base_if_s bi{};
    gw_cntl_copy_base_if(&bi);
    memcpy(g_uuid, bi.uuid, sizeof(g_uuid));
    // A text that fills the whole field loses its last character here, so that the result is
    // terminated.
    g_uuid[sizeof(g_uuid) - 1] = '\0';
    *text = g_uuid;
    return 0;
}

// Fills buf from the "auth_key" text field of the "gw_bi" record. The buffer is cleared first, so
// no older text remains in it when the restore fails.
int ffc_auzkey_get(char *buf, u16 len)
{
    memset(buf, 0, len);
    wd_utils_field_s field = {"auth_key", WD_FT_TEXT, buf, len};
    const i32 rc = wd_utils_serialize_restore("gw_bi", &field, 1);
    if (rc != 0) {
        PR_ERR("ffc auzkey key get fails %d", rc);
        return rc;
    }
    PR_NOTICE("ffc auth key read");
    return 0;
}

int ffc_channel_set(u8 channel)
{
    PR_DEBUG("ffc channel set -> %d", channel);
    return wf_set_cur_channel(channel);
}

u8 ffc_channel_get(void)
{
    u8 channel = 0;
    wf_get_cur_channel(&channel);
    PR_DEBUG("ffc channel get -> %d", channel);
    return channel;
}

int ffc_send_frame(const u8 *frame, u16 len, const u8 *src_mac, const u8 *dst_mac)
{
    return vx_wf_send_probe_request_mgnt(frame, len, kSsid, src_mac, dst_mac);
}

// Undoes a failed start. It needs role still set to pick the matching free, and when the
// allocation itself failed it passes NULL to that free.
void release_object()
{
    if (ffcManage.role == FFC_ROLE_MASTER) {
        ffc_master_free(static_cast<ffc_master_s *>(ffcManage.object));
    } else if (ffcManage.role == FFC_ROLE_SLAVE) {
        ffc_slave_free(static_cast<ffc_slave_s *>(ffcManage.object));
    }
    ffcManage.object = nullptr;
    ffcManage.role = 0;
}

int start_master(Deferred &later)
{
    PR_DEBUG("ffc is msater");
    u8 mode = 0;
    // A failed read of the mode counts as a wrong mode, so the set is tried then too; a radio
    // already in station mode is left alone.
    if (wf_wk_mode_get(&mode) != 0 || mode != kStationMode) {
        const i32 rc = wf_wk_mode_set(kStationMode);
        if (rc != 0) {
            PR_ERR("wf_wk_mode_set -> WWM_STATION failed");
            return rc;
        }
    }
    ffc_master_s *m = ffc_master_malloc();
    if (m == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // Stored before the init so that release_object can free the object if the init fails.
    ffcManage.object = m;
    return ffc_master_init(m, &ffcManage.info, &ffcManage.ops, &ffcManage.cbs, later);
}

int start_slave(Deferred &later)
{
    PR_DEBUG("ffc is slave");
    ffc_uuid_get(&ffcManage.info.uuid);
    PR_NOTICE("ffc slave uuid -> %s", ffcManage.info.uuid);
    ffc_slave_s *s = ffc_slave_malloc();
    if (s == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    ffcManage.object = s;
    return ffc_slave_init(s, &ffcManage.info, &ffcManage.ops, &ffcManage.cbs, later);
}

// Steps that can fail come before the role object exists, so an error leaves object NULL and init
// can be called again. Role 3, for example, gets as far as the MAC read and the stored callbacks,
// then returns -1, and a later call with role 1 is still accepted.
int init_locked(u8 role, ffc_status_cb status_cb, ffc_data_cb data_cb, Deferred &later)
{
    if (ffcManage.object != nullptr) {
        return OPRT_INVALID_PARM;
    }
    i32 rc = ffc_env_init();
    if (rc != 0) {
        PR_ERR("ffc env init fail. %d", rc);
        return rc;
    }
    // Only a master needs the stored auth key; a slave starts without one.
    if (role == FFC_ROLE_MASTER) {
        rc = ffc_auzkey_get(ffcManage.info.auth_key, sizeof(ffcManage.info.auth_key));
        if (rc != 0) {
            return rc;
        }
    }
    nw_mac_s mac{};
    rc = wf_get_mac(0, &mac);
    if (rc != 0) {
        PR_ERR("ffc get mac fail. %d", rc);
        return rc;
    }
    PR_NOTICE("ffc %s mac [%02x:%02x:%02x:%02x:%02x:%02x]", role == FFC_ROLE_MASTER ? "master" : "slave",
              mac.mac[0], mac.mac[1], mac.mac[2], mac.mac[3], mac.mac[4], mac.mac[5]);
    memcpy(ffcManage.info.mac, mac.mac, sizeof(ffcManage.info.mac));
    ffcManage.cbs.status_cb = status_cb;
    ffcManage.cbs.data_cb = data_cb;
    ffcManage.role = role;
    if (role == FFC_ROLE_MASTER) {
        rc = start_master(later);
    } else if (role == FFC_ROLE_SLAVE) {
        rc = start_slave(later);
    } else {
        return OPRT_COM_ERROR;
    }
    if (rc != 0) {
        release_object();
        // Drops the states the role's init had queued, so the host is not told of a start that
        // then failed.
        later.status_count = 0;
        return rc;
    }
    // Registered last, once the role is ready. A frame that arrives at once waits in
    // ffc_recv_frame for the lock the init still holds.
    vx_wf_register_recv_mgnt_callback(true, ffc_recv_frame);
    return 0;
}

}  // namespace

int ffc_scan(u8 *channel_list, u8 *channel_count)
{
    wifi_ap_info_s *aps = nullptr;
    u32 count = 0;
    const i32 rc = wf_all_ap_scan(&aps, &count);
    if (rc != 0 || count == 0) {
        PR_DEBUG("ffc scan ap fail. %d %d", rc, count);
        // An array handed back together with an error or a count of 0 is released here too.
        if (aps != nullptr) {
            wf_release_ap(aps);
        }
        return OPRT_COM_ERROR;
    }
    // Indexed by channel, with entry 0 unused. This drops duplicates and sorts: routers on 11, 6,
    // 6 and 1 give the list 1, 6, 11 and a count of 3.
    bool marked[kMaxChannel + 1] = {};
    for (u32 i = 0; i < count; ++i) {
        // The list has room for the 2.4 GHz channels only; others are not hopped.
        if (aps[i].channel >= 1 && aps[i].channel <= kMaxChannel) {
            marked[aps[i].channel] = true;
        }
    }
    u8 n = 0;
    for (u8 c = 1; c <= kMaxChannel; ++c) {
        if (marked[c]) {
            channel_list[n++] = c;
        }
    }
    // Routers only on channels the radio cannot hop leave the list as it was.
    if (n > 0) {
        *channel_count = n;
    }
    // The list is already rewritten at this point; the result is that of the release.
    return wf_release_ap(aps);
}

extern "C" void ffc_recv_frame(const u8 *buffer, u32 length)
{
    if (buffer == nullptr || length < kRadioHead) {
        return;
    }
    // Byte 24 starts the SSID element: id 0, length 10, text in bytes 26 to 35. Byte 36 is the
    // vendor element's id and 37 its length. The length check above keeps these reads inside the
    // buffer.
    if (buffer[0] != 0x00 || buffer[1] != 0x40 || buffer[24] != 0 || buffer[25] != kSsidLen ||
        memcmp(buffer + 26, kSsid, kSsidLen) != 0 || buffer[36] != 0xDD) {
        return;
    }
    const u8 n = buffer[37];
    // The element's own length must fit what was received: n = 20 needs 58 bytes. The parser is
    // then given n, not the rest of the buffer.
    if (length < kRadioHead + n) {
        return;
    }
    const u8 *frame = buffer + kRadioHead;
    const u8 *src = buffer + 10;
    const u8 *dst = buffer + 4;
    // Declared outside the locked block so that its callbacks run after the unlock. The early
    // returns below leave with nothing queued.
    Deferred later;
    {
        Lock lock;
        if (ffcManage.object == nullptr) {
            return;
        }
        if (ffcManage.role == FFC_ROLE_MASTER) {
            ffc_master_frame_parser(static_cast<ffc_master_s *>(ffcManage.object), frame, n, src, dst, later);
        } else if (ffcManage.role == FFC_ROLE_SLAVE) {
            ffc_slave_frame_parser(static_cast<ffc_slave_s *>(ffcManage.object), frame, n, src, dst, later);
        } else {
            PR_ERR("ffc role %d invalid, ignore frame", ffcManage.role);
            return;
        }
    }
    later.run();
}

extern "C" {

VEXO_API int vexo_iot_wifi_ffc_init(u8 role, ffc_status_cb status_cb, ffc_data_cb data_cb)
{
    Deferred later;
    int rc = 0;
    {
        Lock lock;
        rc = init_locked(role, status_cb, data_cb, later);
    }
    // The host hears the queued states on its own thread, before init returns.
    later.run();
    return rc;
}

VEXO_API int vexo_iot_wifi_ffc_bind(u8 timeout_s)
{
    Deferred later;
    int rc = OPRT_COM_ERROR;
    {
        Lock lock;
        if (ffcManage.object == nullptr) {
            return OPRT_COM_ERROR;
        }
        if (ffcManage.role == FFC_ROLE_MASTER) {
            ffc_dev_info_s &info = ffcManage.info;
            PR_DEBUG("ffc scan start");
            // The scan's result is not needed: when it fails, the list of the last good scan, or
            // channels 1 to 13 at first, is used again.
            if ((ffcManage.ctrl_flags & 1u) != 0) {
                ffc_scan(info.channel_list, &info.channel_count);
            }
            PR_DEBUG("ffc scan end");
            PR_DEBUG("ffc channel count %d", info.channel_count);
            for (u8 i = 0; i < info.channel_count; ++i) {
                PR_DEBUG("ffc channel %d", info.channel_list[i]);
            }
            rc = ffc_master_binding_slave(static_cast<ffc_master_s *>(ffcManage.object), timeout_s, later);
        } else if (ffcManage.role == FFC_ROLE_SLAVE) {
            rc = ffc_slave_binding_master(static_cast<ffc_slave_s *>(ffcManage.object), timeout_s, later);
        }
    }
    later.run();
    return rc;
}

VEXO_API int vexo_iot_wifi_ffc_unbind(u8 index)
{
    Lock lock;
    if (ffcManage.object == nullptr || ffcManage.role != FFC_ROLE_MASTER) {
        return OPRT_COM_ERROR;
    }
    return ffc_master_unbinding_slave(static_cast<ffc_master_s *>(ffcManage.object), index);
}

VEXO_API int vexo_iot_wifi_ffc_send(const u8 *data, u16 len)
{
    ffc_master_s *m = nullptr;
    {
        // The lock covers only the look-up. The control send takes it itself and waits for echoes,
        // and holding it here would shut out the received frames it waits for.
        Lock lock;
        if (ffcManage.object == nullptr || ffcManage.role != FFC_ROLE_MASTER) {
            return OPRT_COM_ERROR;
        }
        m = static_cast<ffc_master_s *>(ffcManage.object);
    }
    // The role object lives as long as the process once started.
    return ffc_master_control_cmd_send(m, data, len);
}

VEXO_API int vexo_iot_wifi_ffc_control(int cmd)
{
    // The flag is changed under the lock because bind reads it there. Other commands change
    // nothing.
    if (cmd == 1) {
        Lock lock;
        ffcManage.ctrl_flags |= 1u;
    }
    return OPRT_COM_ERROR;
}

}  // extern "C"
