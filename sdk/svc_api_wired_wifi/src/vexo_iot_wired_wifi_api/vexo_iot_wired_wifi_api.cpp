// Product initialisation of a gateway with wired and Wi-Fi networks: the
// pairing method and start mode count only when Wi-Fi is in the network
// mode, and the upgrade service starts after the gateway.
#include "vexo_iot_wired_wifi_api.h"

#include "bnw.h"
#include "mqc_app.h"
#include "uni_log.h"
#include "vexo_hal.h"
#include "wf_basic_intf.h"

namespace
{

// The monitor's state ("cmmod" only): the last reported statuses (the
// first check always reports), whether the first choice of the interface
// was made, and the failed look-ups since the last change.
u8 last_wifi = 0xFF;
u8 last_wired = 0xFF;
bool first_choice_done = false;
s8 max_num = 0;

// Upper bound of max_num for another try. With one failure per check, the check that saw the
// change counts 1, the nine repeats bring it to 10, and the range test in choose_net then ends the
// look-ups until the next change.
constexpr s8 kRetries = 9;

const char *net_name(u8 net)
{
    return net == GW_CUR_NET_WIFI ? "wifi" : "wired";
}

// Each failure goes through here, because max_num is what keeps choose_net trying at the following
// checks.
void lookup_failed(const char *text)
{
    PR_WARN("%s", text);
    ++max_num;
}

// The station's address; false (counted) when it cannot be read.
bool wifi_addr(unw_ip_addr *addr, u32 mq_ip)
{
    nw_ip_s ip = {};
    if (wf_get_ip(WF_STATION, &ip) != 0) {
        lookup_failed("get wifi ip error.");
        return false;
    }
    *addr = vexo_hal_net_str2addr(ip.ip);
    PR_DEBUG("wifi ip: %s, inet_addr(wifi_ip.ip): 0x%x, mq_ip:0x%x.", ip.ip, *addr, mq_ip);
    return true;
}

// The wired address when the wire reaches the internet; false (counted)
// when either look-up fails.
bool wired_addr(unw_ip_addr *addr, u32 mq_ip, const char *no_internet)
{
    // Both the call's result and the flag it fills must be good: a wire that is plugged in but has
    // no internet counts as a failed look-up.
    bool up = false;
    if (bnw_if_wired_connect_net(&up) != 0 || !up) {
        lookup_failed(no_internet);
        return false;
    }
    nw_ip_s ip = {};
    if (bnw_get_ip(&ip) != 0) {
        lookup_failed("get wired ip error.");
        return false;
    }
    *addr = vexo_hal_net_str2addr(ip.ip);
    PR_DEBUG("wired ip: %s, inet_addr(wired_ip.ip: 0x%x, mq_ip:0x%x.", ip.ip, *addr, mq_ip);
    return true;
}

// The session runs over another interface than the one chosen: reconnect.
void follow_choice(unw_ip_addr addr, u32 mq_ip)
{
    // The address was read, so the retries end here, whether or not a reconnect follows.
    max_num = 0;
    // With mq_ip 0 there is no session address to compare, so nothing is restarted. When the wire
    // drops while the session is bound to the wired address, the Wi-Fi address differs from mq_ip
    // and the session is restarted.
    if (mq_ip != 0 && mq_ip != addr) {
        (void)mqc_restart();
    }
}

// The interface that carries the cloud session, or -1 when this check
// cannot tell.
i32 choose_net(u8 wifi, u8 wired, bool changed)
{
    // Look-ups run at a change and then only while failures are being counted, so a steady state
    // costs no address queries and does not restart the session at each check.
    const bool retry = changed || (max_num >= 1 && max_num <= kRetries);
    const u32 mq_ip = mqc_get_mqtt_socket_ip();
    unw_ip_addr addr = 0;
    // Without the wire, Wi-Fi is the answer even if its address cannot be read; the look-up only
    // decides whether the session must be restarted.
    if (wired == GW_BASE_NW_STAT_DOWN) {
        if (retry && wifi_addr(&addr, mq_ip)) {
            follow_choice(addr, mq_ip);
        }
        return GW_CUR_NET_WIFI;
    }
    // The mirror case: the station is not linked, so the wire is the answer. STA_AP_LINKED is
    // tested by itself because it also means a linked station, wherever its value lies in the
    // order.
    if (wifi < GW_WF_NW_STAT_STA_LINKED && wifi != GW_WF_NW_STAT_STA_AP_LINKED) {
        if (retry && wired_addr(&addr, mq_ip, "bnw_if_wired_connect_net 1 error.")) {
            follow_choice(addr, mq_ip);
        }
        return GW_CUR_NET_WIRED;
    }
    // Both networks are usable from here on. The choice is made once and reopened only by a change
    // or a counted failure; -1 keeps the current interface.
    if (first_choice_done && !retry) {
        return -1;
    }
    first_choice_done = true;
    // No session address to match, so the wire is preferred.
    if (mq_ip == 0) {
        return GW_CUR_NET_WIRED;
    }
    // The session's local address shows which interface carries it. The wire is compared first; if
    // its address differs or cannot be read, the Wi-Fi address gets its turn, so one check can
    // count two failures.
    if (wired_addr(&addr, mq_ip, "bnw_if_wired_connect_net 2 error.") && addr == mq_ip) {
        max_num = 0;
        return GW_CUR_NET_WIRED;
    }
    if (wifi_addr(&addr, mq_ip) && addr == mq_ip) {
        max_num = 0;
        return GW_CUR_NET_WIFI;
    }
    return -1;
}

// The monitor's timer handler: it reads the statuses that the network mode includes, reports them,
// lets choose_net decide and stores a new choice. Mode 0 reads only the wire, mode 1 only Wi-Fi,
// mode 2 both.
void wired_wifi_nw_check(tm_msg_s *)
{
    u8 net_mode = 0;
    u8 current = 0;
    (void)get_wired_wifi_gw_net_mode(&net_mode);
    (void)get_wired_wifi_current_net(&current);
    gw_prod_nw_cbs_s cbs;
    gw_prod_nw_monitor_cbs(&cbs);
    bool changed = false;
    // A status that the mode does not read keeps this 0 and goes into choose_net as such.
    u8 wifi = 0;
    u8 wired = 0;
    if (net_mode == 1 || net_mode == 2) {
        const i32 rt = get_wf_gw_nw_status(&wifi);
        if (rt != 0) {
            PR_ERR("get_wf_gw_nw_status error:%d", rt);
            // A failed Wi-Fi read counts as status 0 and the check goes on, whereas a failed wired
            // read below ends it. last_wifi is not touched here.
            wifi = 0;
        } else if (gw_prod_nw_report("wifi", wifi, &last_wifi, cbs.wifi, "get_wf_nw_stat_cb") != 0) {
            changed = true;
            // A change starts a fresh series of tries, also after an earlier series was used up.
            max_num = 0;
        }
    }
    if (net_mode == 0 || net_mode == 2) {
        const i32 rt = get_base_gw_nw_status(&wired);
        if (rt != 0) {
            PR_ERR("get_wf_gw_nw_status error:%d", rt);
            return;
        }
        if (gw_prod_nw_report("wired", wired, &last_wired, cbs.wired, "get_nw_stat_cb") != 0) {
            changed = true;
            max_num = 0;
        }
    }
    const i32 choice = choose_net(wifi, wired, changed);
    // -1 means undecided and must not reach the cast to u8; an unchanged choice is not set again.
    if (choice >= 0 && choice != current) {
        PR_DEBUG("wired wifi netstat changed to:%s  -->>", net_name(current));
        set_wired_wifi_current_net(static_cast<u8>(choice));
        PR_DEBUG("wired wifi netstat changed to:%s  <<--", net_name(static_cast<u8>(choice)));
    }
}

// Fills the part common to all variants. The caller adds keys, versions, callbacks and attributes;
// what it leaves out stays null or 0 from the zeroing.
gw_prod_start_s ww_start(u8 variant, u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs)
{
    gw_prod_start_s s = {};
    s.variant = variant;
    s.info.net_mode = net_mode;
    if (net_mode != 0) {
        s.info.mthd = mthd;
        s.info.wf_start_md = wf_start_md;
    }
    s.cbs = cbs;
    s.upgrade_last = 1;
    return s;
}

// Shared by both gateway variants, which have neither firmware key nor MCU version: those two
// fields stay null.
i32 ww_gw_start(u8 variant, u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                const gw_cbs_intf_s *gw_cbs, const char *product_key, const char *sw_ver, const gw_attr_s *attr,
                u32 attr_num)
{
    gw_prod_start_s s = ww_start(variant, net_mode, mthd, wf_start_md, cbs);
    s.gw_cbs = gw_cbs;
    s.product_key = product_key;
    s.sw_ver = sw_ver;
    s.attr = attr;
    s.attr_num = attr_num;
    return gw_prod_start(&s);
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_iot_set_wired_wifi_gw_prod_info(const gw_prod_info_s *info)
{
    return gw_prod_set_info(info, GW_PROD_CMP_WIRED_WIFI);
}

VEXO_API i32 vexo_iot_set_wired_wifi_gw_debug_info(void)
{
    return 0;
}

// firmware_key comes before product_key here, unlike in the wired-only API. The fields are
// assigned by name below, so only the call itself can mix them up.
VEXO_API i32 vexo_iot_wired_wifi_mcu_dev_init(u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                              const char *firmware_key, const char *product_key,
                                              const char *sw_ver, const char *mcu_ver)
{
    gw_oem_set(0);
    PR_NOTICE("wired and wifi mcu init. net_mode:%d pid:%s firmwarekey:%s v1:%s v2:%s", net_mode,
              product_key ? product_key : "", firmware_key ? firmware_key : "", sw_ver ? sw_ver : "",
              mcu_ver ? mcu_ver : "");
    gw_prod_start_s s = ww_start(GW_PROD_MCU, net_mode, mthd, wf_start_md, cbs);
    s.firmware_key = firmware_key;
    s.product_key = product_key;
    s.sw_ver = sw_ver;
    s.mcu_ver = mcu_ver;
    return gw_prod_start(&s);
}

VEXO_API i32 vexo_iot_wired_wifi_soc_dev_init_param(u8 net_mode, u8 mthd, u8 wf_start_md,
                                                    const iot_cbs_intf_s *cbs, const char *firmware_key,
                                                    const char *product_key, const char *sw_ver)
{
    gw_prod_start_s s = ww_start(GW_PROD_SOC, net_mode, mthd, wf_start_md, cbs);
    s.firmware_key = firmware_key;
    s.product_key = product_key;
    s.sw_ver = sw_ver;
    return gw_prod_start(&s);
}

VEXO_API i32 vexo_iot_wired_wifi_gw_init(u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                         const gw_cbs_intf_s *gw_cbs, const char *product_key, const char *sw_ver,
                                         const gw_attr_s *attr, u32 attr_num)
{
    // This variant accepts mode 2 alone and refuses the others before anything is started; the
    // gw_dev variant below passes its mode on unchecked.
    if (net_mode != IOT_GW_NET_WIRED_WIFI) {
        PR_ERR("Only support IOT_GW_NET_WIRED_WIFI.");
        return OPRT_INVALID_PARM;
    }
    return ww_gw_start(GW_PROD_GW, net_mode, mthd, wf_start_md, cbs, gw_cbs, product_key, sw_ver, attr, attr_num);
}

VEXO_API i32 vexo_iot_wired_wifi_gw_dev_init(u8 net_mode, u8 mthd, u8 wf_start_md, const iot_cbs_intf_s *cbs,
                                             const gw_cbs_intf_s *gw_cbs, const char *product_key,
                                             const char *sw_ver, const gw_attr_s *attr, u32 attr_num)
{
    return ww_gw_start(GW_PROD_GW_DEV, net_mode, mthd, wf_start_md, cbs, gw_cbs, product_key, sw_ver, attr,
                       attr_num);
}

VEXO_API i32 vexo_iot_wired_wifi_gw_unactive(void)
{
    return gw_prod_unactive();
}

VEXO_API i32 vexo_iot_wired_wifi_gw_reset(void)
{
    return gw_prod_reset();
}

VEXO_API i32 vexo_iot_wired_wifi_gw_fast_unactive(u8 mthd, u8 wf_start_md)
{
    return gw_fast_unactive(mthd, wf_start_md);
}

VEXO_API i32 vexo_iot_wired_wifi_fast_get_nc_type(u8 *out)
{
    return gw_fast_get_nc_type(out);
}

VEXO_API i32 vexo_iot_wired_wifi_set_user_def_ap_if(const char *ssid, const char *passwd)
{
    return set_user_def_ap_if(ssid, passwd);
}

VEXO_API i32 vexo_iot_gw_wired_wifi_user_cfg(const char *ssid, const char *passwd, const char *token)
{
    return gw_wifi_user_cfg(ssid, passwd, token);
}

VEXO_API i32 vexo_iot_reg_get_wired_wifi_nw_stat_cb_params(void (*wired_cb)(u8 status), void (*wifi_cb)(u8 status),
                                                           i32 interval_s)
{
    if (wifi_cb == nullptr) {
        PR_ERR("wf_nw_stat_cb is null!!!");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("register wifi network monitor. interval:%d", interval_s);
    // The order turns round here: the API takes wired_cb first, the monitor takes the Wi-Fi
    // callback first.
    return gw_prod_nw_monitor_register(wired_wifi_nw_check, wifi_cb, wired_cb, interval_s);
}

}  // extern "C"
