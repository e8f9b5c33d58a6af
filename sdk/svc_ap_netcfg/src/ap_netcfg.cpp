// Soft-AP pairing: the soft AP's identity and its mode handler, the
// receiver thread "udp_ap_v3" on UDP 6669, the method's start and stop, and
// the concurrent form's beacon and sniffer watch.
#include "ap_netcfg.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "ap_netcfg_priv.h"
#include "gw_intf.h"
#include "lazy_mutex.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_thread.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vx_wifi_mgnt.h"
#include "wf_basic_intf.h"

namespace
{

using vexo::ap::Identity;
using vexo::ap::Watch;

constexpr u8 kApChannel = 6;
constexpr u32 kSelectMs = 1000;
constexpr u32 kRecvRetryMs = 1000;
constexpr u32 kRetryStepMs = 50;
constexpr i32 kShutRead = 0;
constexpr const char *kDefaultPrefix = "Lumenhive";

// The soft AP's name and password, prepared by ap_netcfg_init and read when
// the soft AP starts and by the concurrent form.
struct ApInfo {
    char ssid[33];
    char passwd[65];
};
std::atomic<mutex_handle> info_mu{nullptr};
ApInfo gApInfo{};

ApInfo ap_info()
{
    vexo::MutexGuard lock(vexo::lazy_mutex(info_mu));
    return gApInfo;
}

struct Context {
    THRD_HANDLE thread;
    u8 buf[vexo::ap::kRecvMax];
    i32 sock;
    netcfg_finish_cb finish;
    netcfg_cred_s result;
    // Written by the receiver; the stop reads it after the receiver ended.
    u8 finished;
    u32 type;
    u8 key[16];
    // Set by the stop: the receiver leaves at its next look.
    std::atomic<bool> stop;
    Watch watch;  // concurrent form: identity and the two tables
    transportee_s transportee;
    sniffer_user_s user;
    sem_handle exit_sem;
};

// Created and released on "cmmod" (the registry's start and stop).
Context *lan_ap_nw_cfg = nullptr;

bool leaving(Context *c)
{
    return c->stop.load(std::memory_order_acquire) || GetThrdSta(c->thread) != THRD_STA_RUNNING;
}

// Sleeps ms, waking early when the stop comes.
void pause(Context *c, u32 ms)
{
    for (u32 slept = 0; slept < ms && !leaving(c); slept += kRetryStepMs) {
        vexo_hal_system_sleep(kRetryStepMs);
    }
}

// One datagram: false once a result was accepted.
bool handle_datagram(Context *c, u32 n)
{
    PR_DEBUG("recv_data %d", static_cast<i32>(n));
    netcfg_cred_s cred{};
    if (vexo::ap::parse_datagram(c->buf, n, c->key, &cred) != OPRT_OK) {
        return true;
    }
    c->result = cred;
    memset(&cred, 0, sizeof(cred));
    const i32 rc = c->finish(&c->result, c->type);
    if (rc != 0) {
        PR_ERR("Send Parsed rslt err:%d", rc);
        return true;
    }
    c->finished = 1;
    return false;
}

void receiver(void *arg)
{
    auto *c = static_cast<Context *>(arg);
    vexo::ap::make_key1_encode(c->key);
    while (!leaving(c)) {
        unw_fd_set_s readable;
        vexo_hal_net_fd_zero(&readable);
        vexo_hal_net_fd_set(c->sock, &readable);
        const i32 ready = vexo_hal_net_select(c->sock + 1, &readable, nullptr, nullptr, kSelectMs);
        if (leaving(c)) {
            PR_NOTICE("exit ap_net_cfg task");
            break;
        }
        if (ready <= 0) {
            continue;
        }
        unw_ip_addr from = 0;
        u16 port = 0;
        const i32 n = vexo_hal_net_recvfrom(c->sock, c->buf, sizeof(c->buf), &from, &port);
        if (leaving(c)) {
            break;
        }
        if (n <= 0) {
            PR_ERR("recvfrom err:%d, ap_cfg_finished:%d", static_cast<i32>(vexo_hal_net_get_errno()),
                   c->finished);
            if (c->finished != 0) {
                break;
            }
            pause(c, kRecvRetryMs);
            continue;
        }
        if (!handle_datagram(c, static_cast<u32>(n))) {
            break;
        }
    }
    (void)vexo_hal_semaphore_post(c->exit_sem);
}

// The socket bound to UDP 6669, or -1 (logged).
i32 open_socket()
{
    const i32 fd = vexo_hal_net_socket_create(PROTOCOL_UDP);
    if (fd < 0) {
        PR_ERR("net_socket_create fail:%d", static_cast<i32>(vexo_hal_net_get_errno()));
        return -1;
    }
    if (vexo_hal_net_set_reuse(fd) < 0) {
        PR_ERR("net_set_reuse fail:%d", static_cast<i32>(vexo_hal_net_get_errno()));
    } else if (vexo_hal_net_bind(fd, 0, AP_NETCFG_PORT) < 0) {
        PR_ERR("net_bind %d fail:%d", AP_NETCFG_PORT, static_cast<i32>(vexo_hal_net_get_errno()));
    } else if (vexo_hal_net_set_cloexec(fd) < 0) {
        PR_ERR("net_set_cloexec fail:%d", static_cast<i32>(vexo_hal_net_get_errno()));
    } else {
        return fd;
    }
    vexo_hal_net_close(fd);
    return -1;
}

void free_context(Context *c)
{
    if (c->sock >= 0) {
        vexo_hal_net_close(c->sock);
    }
    if (c->exit_sem != nullptr) {
        (void)vexo_hal_semaphore_release(c->exit_sem);
    }
    // The credentials and the key stay nowhere in freed memory.
    c->~Context();
    memset(static_cast<void *>(c), 0, sizeof(Context));
    Free(c);
}

// The deletion of a thread whose body has not been entered yet is refused:
// ask again until it has.
void request_deletion(THRD_HANDLE t)
{
    i32 rc = DeleteThrdHandle(t);
    while (rc == -1) {
        vexo_hal_system_sleep(1);
        rc = DeleteThrdHandle(t);
    }
    if (rc != 0) {
        PR_ERR("DeleteThrdHandle error:%d", rc);
    }
}

void stop_and_tune(const Watch *w)
{
    if (w->transporter != nullptr) {
        (void)w->transporter->stop_transporter();
    }
    (void)wf_set_cur_channel(kApChannel);
    if (w->sniffer != nullptr) {
        (void)w->sniffer->stop(1);
    }
}

// The concurrent form's registrations; -1 when the soft AP's MAC cannot be
// read.
int start_concurrent(Context *c)
{
    netcfg_transporter_intf_s *transporter = getWifiNetcfgFrameTransporter();
    netcfg_sniffer_intf_s *sniffer = getWifiNetcfgFrameSniffer();
    c->watch.transporter = transporter;
    c->watch.sniffer = sniffer;
    c->transportee = transportee_s{nullptr, nullptr, BeaconTransportCallBack, &c->watch.ident};
    c->user = sniffer_user_s{vexo::ap::ap_sniffer_cb, &c->watch};
    const ApInfo info = ap_info();
    memcpy(c->watch.ident.ssid, info.ssid, sizeof(c->watch.ident.ssid));
    c->watch.ident.channel = kApChannel;
    nw_mac_s mac{};
    if (vexo_hal_wifi_get_mac(WF_AP, &mac) != 0) {
        return -1;
    }
    memcpy(c->watch.ident.mac, mac.mac, sizeof(c->watch.ident.mac));
    // Registered only now that the identity is complete: the beacon and the
    // watch run on other threads from their registration on.
    if (sniffer != nullptr) {
        (void)sniffer->reg(c->type, &c->user);
        (void)sniffer->start(c->type);
    }
    if (transporter != nullptr) {
        (void)transporter->reg(c->type, &c->transportee);
        (void)transporter->start(c->type);
    }
    return OPRT_OK;
}

}  // namespace

namespace vexo
{
namespace ap
{

int ap_sniffer_cb(void *user_data, const u8 *frame, u16 len, s8)
{
    const auto *w = static_cast<const Watch *>(user_data);
    if (w == nullptr || frame == nullptr || len < 1) {
        return 0;
    }
    if (frame[0] == 0x40) {
        // Header, then the SSID element: id, length, name.
        if (len < 26) {
            return 0;
        }
        if (frame[24] != 0) {
            PR_DEBUG("beacon ssid id err:%d", frame[24]);
            return 0;
        }
        const u8 n = frame[25];
        if (n == 0 || n > 32 || len < 26u + n) {
            return 0;
        }
        if (strnlen(w->ident.ssid, sizeof(w->ident.ssid)) != n || memcmp(frame + 26, w->ident.ssid, n) != 0) {
            return 0;
        }
        PrintLogRaw("\r\n111 ap netcfg starting\r\n");
    } else if (frame[0] == 0xB0) {
        if (len < 10 || memcmp(frame + 4, w->ident.mac, 6) != 0) {
            return 0;
        }
        PrintLogRaw("\r\n222 ap netcfg starting\r\n");
    } else {
        return 0;
    }
    stop_and_tune(w);
    return 0;
}

}  // namespace ap
}  // namespace vexo

int BeaconTransportCallBack(void *user_data, u8)
{
    const auto *id = static_cast<const Identity *>(user_data);
    (void)wf_set_cur_channel(id->channel);
    (void)vx_wf_send_beacon(id->ssid, id->channel, id->mac, nullptr, 0);
    return 0;
}

extern "C" {

VEXO_API i32 ap_netcfg_init(u32 start_mode, const char *ap_ssid_prefix, const char *ap_passwd)
{
    nw_mac_s mac{};
    const i32 mac_rc = wf_get_mac(WF_STATION, &mac);
    if (mac_rc == 0) {
        ApInfo info{};
        snprintf(info.ssid, sizeof(info.ssid), "%s-%02X%02X",
                 ap_ssid_prefix == nullptr ? kDefaultPrefix : ap_ssid_prefix, mac.mac[4], mac.mac[5]);
        if (ap_passwd != nullptr) {
            strncpy(info.passwd, ap_passwd, sizeof(info.passwd) - 1);
        }
        vexo::MutexGuard lock(vexo::lazy_mutex(info_mu));
        gApInfo = info;
    } else {
        PR_ERR("wf_get_mac fail:%d", mac_rc);
    }
    const u32 type = start_mode == 4 ? NETCFG_AP_BESIDE_SNIFF : NETCFG_AP;
    const i32 rc = netcfg_module_register(type, wifi_ap_netcfg_start, wifi_ap_netcfg_stop);
    if (rc != 0) {
        PR_ERR("netcfg register failed,op_ret:%d", rc);
    }
    return rc;
}

VEXO_API int wifi_netcfg_start_ap_mode(void)
{
    const i32 rc = wf_wk_mode_set(WWM_SOFTAP);
    if (rc != 0) {
        PR_ERR("wf_wk_mode_set error:%d", rc);
        return rc;
    }
    const ApInfo info = ap_info();
    wifi_ap_cfg_s cfg{};
    memcpy(cfg.ssid, info.ssid, sizeof(cfg.ssid));
    cfg.s_len = static_cast<u8>(strnlen(cfg.ssid, sizeof(cfg.ssid) - 1));
    if (info.passwd[0] != '\0') {
        memcpy(cfg.passwd, info.passwd, sizeof(cfg.passwd));
        cfg.p_len = static_cast<u8>(strnlen(cfg.passwd, sizeof(cfg.passwd) - 1));
        cfg.md = 3;
    }
    cfg.chan = kApChannel;
    i32 ap_rc = set_ap_cfg_info(&cfg);
    if (ap_rc == 0) {
        ap_rc = wf_ap_start(&cfg);
    }
    if (ap_rc != 0) {
        PR_ERR("start ap failed:%d", ap_rc);
    } else {
        PR_NOTICE("start ap success:%s", cfg.ssid);
    }
    memset(&cfg, 0, sizeof(cfg));
    return rc;
}

VEXO_API i32 lan_ap_nw_cfg_start(netcfg_finish_cb finish, u32 type)
{
    if (finish == nullptr) {
        PR_ERR("finish_cb NULL");
        return OPRT_MALLOC_FAILED;
    }
    if (lan_ap_nw_cfg != nullptr) {
        return OPRT_OK;
    }
    void *mem = Malloc(sizeof(Context));
    if (mem == nullptr) {
        PR_ERR("Malloc Fail.");
        return OPRT_MALLOC_FAILED;
    }
    memset(mem, 0, sizeof(Context));
    auto *c = new (mem) Context{};
    c->type = type;
    c->sock = open_socket();
    if (c->sock < 0) {
        free_context(c);
        return -1;
    }
    c->finish = finish;
    i32 rc = vexo_hal_semaphore_create_init(&c->exit_sem, 0, 2);
    if (rc != 0) {
        PR_ERR("semaphore_create_init fail:%d", rc);
        c->exit_sem = nullptr;
        free_context(c);
        return rc;
    }
    const thrd_param_s param{3584, 5, "udp_ap_v3"};
    rc = CreateAndStart(&c->thread, nullptr, nullptr, receiver, c, &param);
    if (rc != 0) {
        PR_ERR("start thread fails %d", rc);
        free_context(c);
        return rc;
    }
    lan_ap_nw_cfg = c;
    return OPRT_OK;
}

VEXO_API void lan_ap_nw_cfg_stop(void)
{
    Context *c = lan_ap_nw_cfg;
    if (c == nullptr) {
        return;
    }
    // The receiver is told first and woken from its wait; its socket is
    // closed only once it has ended, so the descriptor cannot be reused
    // under it.
    c->stop.store(true, std::memory_order_release);
    (void)vexo_hal_net_shutdown(c->sock, kShutRead);
    request_deletion(c->thread);
    if (vexo_hal_semaphore_wait(c->exit_sem) != 0) {
        PR_ERR("semaphore_wait fail");
    }
    if (c->finished == 1) {
        const i32 rc = netcfg_stop_other_all(c->type);
        if (rc != 0) {
            PR_ERR("netcfg_stop_other_all fail:%d", rc);
        }
    }
    // Unregistered before the context they point into goes.
    if (c->watch.sniffer != nullptr) {
        (void)c->watch.sniffer->unreg(c->type);
    }
    if (c->watch.transporter != nullptr) {
        (void)c->watch.transporter->unreg(c->type);
    }
    lan_ap_nw_cfg = nullptr;
    free_context(c);
}

VEXO_API int wifi_ap_netcfg_start(netcfg_finish_cb finish, void *, u32 type)
{
    PR_DEBUG("ap cfg start:%d", static_cast<i32>(type));
    const i32 rc = lan_ap_nw_cfg_start(finish, type);
    if (rc != 0) {
        PR_ERR("lan_ap_nw_cfg_start err:%d", rc);
    }
    if (type != NETCFG_AP_BESIDE_SNIFF || rc != 0) {
        return rc;
    }
    if (start_concurrent(lan_ap_nw_cfg) != 0) {
        // Not counted as started, so the registry would never stop it.
        PR_ERR("ap mac unreadable, receiver stopped");
        lan_ap_nw_cfg_stop();
        return -1;
    }
    return OPRT_OK;
}

VEXO_API int wifi_ap_netcfg_stop(u32 type)
{
    PR_DEBUG("ap cfg stop:%d", static_cast<i32>(type));
    lan_ap_nw_cfg_stop();
    return 0;
}

VEXO_API i32 lan_ap_nw_cfg_error_report(const char *, i32)
{
    return 0;
}

}  // extern "C"
