// The least of the gateway's status and soft-AP settings that pairing and
// the product start call, until those services are built.
#include <string.h>

#include "atomic_field.h"
#include "gw_cntl_priv.h"
#include "mqc_app.h"
#include "vexo_hal.h"
#include "wf_basic.h"

namespace
{

// Room for 32 and 64 characters plus a terminator. The setter writes at most one byte less than
// the size, so the last byte keeps the zero of static storage.
char user_ssid[33];
char user_passwd[65];
// Separate from the texts, so that an empty name set by the host still differs from none set.
bool user_set = false;

}  // namespace

extern "C" {

// The first matching case wins, and the output is written only on success. Low power and smart
// pairing are tested before the soft-AP cases, so an idle pairing type hides whatever the radio is
// doing.
VEXO_API i32 get_wf_gw_nw_status(u8 *status)
{
    if (status == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (get_gw_ext_stat() == GW_EXT_STAT_NO_IDENTITY) {
        *status = GW_WF_AP_CFG;
        return 0;
    }
    u8 mode = 0;
    i32 rc = wf_wk_mode_get(&mode);
    if (rc != 0) {
        return rc;
    }
    gw_wsm_s w;
    gw_cntl_copy_wsm(&w);
    // Both soft-AP pairing cases need a radio mode within this range; outside it they fall through
    // to the later tests.
    const bool ap_modes = mode >= WWM_STATION && mode <= WWM_STATIONAP;
    if (mode == WWM_LOWPOWER || w.nc_tp == GW_NC_TP_IDLE) {
        *status = GW_WF_LOWPOWER;
    } else if (mode == WWM_SNIFFER || w.nc_tp == GW_NC_TP_SMART) {
        *status = GW_WF_SMART_CFG;
    } else if (ap_modes && w.nc_tp == GW_NC_TP_AP) {
        *status = GW_WF_AP_CFG;
    } else if (ap_modes && w.nc_tp == GW_NC_TP_CONCURRENT) {
        *status = GW_WF_CONCURRENT_CFG;
    } else if (mode == WWM_SOFTAP) {
        *status = GW_WF_AP_NO_STATION;
    } else {
        // Only the station link is left to decide here, and a failed read is returned without
        // touching the output.
        wifi_station_stat_e st = 0;
        rc = vexo_hal_wifi_station_get_status(&st);
        if (rc != 0) {
            return rc;
        }
        const bool both = mode == WWM_STATIONAP;
        if (st == 6 && get_mqc_conn_stat() == 1) {
            *status = both ? GW_WF_CLOUD_AP : GW_WF_CLOUD;
        } else if (st == 6) {
            *status = both ? GW_WF_STATION_AP_LINKED : GW_WF_STATION_LINKED;
        } else {
            *status = both ? GW_WF_AP_NO_STATION : GW_WF_STATION_UNLINKED;
        }
    }
    return 0;
}

// Gives 0 without a link, 1 with a link and 2 with a cloud session on top. A failed link read
// counts as no link, not as an error.
VEXO_API i32 get_base_gw_nw_status(u8 *status)
{
    if (status == nullptr) {
        return OPRT_INVALID_PARM;
    }
    u32 link = 0;
    if (vexo_hal_wired_get_nw_stat(&link) != 0 || link == 0) {
        *status = 0;
    } else {
        *status = get_mqc_conn_stat() == 1 ? 2 : 1;
    }
    return 0;
}

VEXO_API i32 set_user_def_ap_if(const char *ssid, const char *passwd)
{
    if (ssid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::gw::DataLock lock;
    // strncpy fills the rest of the array with zeros, so "Home" set after "Workshop" leaves no
    // tail of the longer name.
    strncpy(user_ssid, ssid, sizeof(user_ssid) - 1);
    // A null or empty password keeps the one set earlier.
    if (passwd != nullptr && passwd[0] != '\0') {
        strncpy(user_passwd, passwd, sizeof(user_passwd) - 1);
    }
    user_set = true;
    return 0;
}

// Copies the full arrays, so the buffers must hold 33 and 65 bytes. Either pointer may be null to
// skip that text.
VEXO_API i32 get_user_def_ap_if(char *ssid, char *passwd)
{
    vexo::gw::DataLock lock;
    if (!user_set) {
        return OPRT_COM_ERROR;
    }
    if (ssid != nullptr) {
        memcpy(ssid, user_ssid, sizeof(user_ssid));
    }
    if (passwd != nullptr) {
        memcpy(passwd, user_passwd, sizeof(user_passwd));
    }
    return 0;
}

// Falls back to the base record when the host set nothing. The password buffer is left alone if
// the record has none.
VEXO_API i32 get_dev_ap_if(char *ssid, char *passwd)
{
    if (ssid == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (get_user_def_ap_if(ssid, passwd) == 0) {
        return 0;
    }
    gw_base_if_s bi;
    gw_cntl_copy_base_if(&bi);
    memcpy(ssid, bi.ap_ssid, sizeof(bi.ap_ssid));
    if (passwd != nullptr && bi.ap_passwd[0] != '\0') {
        memcpy(passwd, bi.ap_passwd, sizeof(bi.ap_passwd));
    }
    return 0;
}

VEXO_API void set_max_sta_conn(u8) {}

VEXO_API i32 set_nw_ip(const char *, const char *, const char *)
{
    return 0;
}

VEXO_API i32 gw_wifi_user_cfg(const char *ssid, const char *passwd, const char *token)
{
    if (ssid == nullptr || token == nullptr) {
        return OPRT_INVALID_PARM;
    }
    {
        // The block ends the lock before gw_user_token_bind is called below.
        vexo::gw::DataLock lock;
        gw_wsm_s &w = get_gw_cntl()->gw_wsm;
        memset(w.ssid, 0, sizeof(w.ssid));
        strncpy(w.ssid, ssid, sizeof(w.ssid) - 1);
        // Without a password only the name is replaced; the stored password stays.
        if (passwd != nullptr && passwd[0] != '\0') {
            memset(w.passwd, 0, sizeof(w.passwd));
            strncpy(w.passwd, passwd, sizeof(w.passwd) - 1);
        }
        w.nc_tp = GW_NC_TP_APP_SET;
    }
    return gw_user_token_bind(token);
}

}  // extern "C"
