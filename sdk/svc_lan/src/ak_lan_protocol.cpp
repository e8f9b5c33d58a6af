// WeChat-mode LAN discovery.
#include <cjson/cJSON.h>
#include <string.h>

#include <atomic>

#include "ak_lan.h"
#include "gw_intf.h"
#include "lan_protocol.h"
#include "mem_pool.h"
#include "netcfg_module.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

constexpr u8 kMagic[4] = {0xFD, 0x01, 0xFE, 0xFC};
constexpr u32 kHeadLen = 16;
constexpr u32 kRecvLen = 128;
constexpr i32 kNotices = 10;
constexpr unw_ip_addr kBroadcast = 0xFFFFFFFFu;

// 1 once a phone's activation packet arrived in the current or last listening round. The discovery
// tick reads it to choose between notices and the discovery packet.
std::atomic<i32> ak_rev_active_success{0};
// Set at most once by ak_lan_disc_init and not freed or replaced afterwards, so readers may use
// the pointer without a lock.
std::atomic<u8 *> ak_pack_buf{nullptr};
// Stored after ak_pack_buf, so a reader can briefly see the packet with length 0.
// ak_lan_disc_pack_send refuses to send in that case.
std::atomic<u16> apb_len{0};
std::atomic<i32> lan_disc_pack_init{0};

u32 rd32(const u8 *p)
{
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

// A broadcast-enabled UDP socket that the caller must close, or a negative error that callers
// return unchanged.
i32 broadcast_socket()
{
    const i32 fd = vexo_hal_net_socket_create(PROTOCOL_UDP);
    if (fd < 0) {
        return -1;
    }
    if (vexo_hal_net_set_boardcast(fd) < 0) {
        vexo_hal_net_close(fd);
        return OPRT_LAN_SOCKET_FAULT;
    }
    return fd;
}

}  // namespace

// The command is the big-endian word in bytes 12 to 15, so 00 00 00 01 gives 1. The packet built
// by ak_lan_disc_init carries 00 00 10 02 there, which reads as 4098, so the gateway's own
// broadcast to AK_LAN_PORT does not count as an activation.
bool ak_is_activation(const u8 *buf, u32 len)
{
    if (len < kHeadLen || memcmp(buf, kMagic, sizeof(kMagic)) != 0) {
        return false;
    }
    const u32 cmd = rd32(buf + 12);
    return cmd == 1 || cmd == 2;
}

void ak_lan_rev_active_task(bool (*keep)(void *ctx), void *ctx)
{
    PR_DEBUG("airlink_udp_receive_thread");
    const i32 fd = vexo_hal_net_socket_create(PROTOCOL_UDP);
    if (fd < 0) {
        PR_ERR("socket create failed errno:%d", vexo_hal_net_get_errno());
        return;
    }
    vexo_hal_net_set_reuse(fd);
    vexo_hal_net_bind(fd, 0, AK_LAN_PORT);
    // A bounded wait, so that a stop is seen without a datagram.
    vexo_hal_net_set_timeout(fd, 200, TRANS_RECV);
    auto *buf = static_cast<u8 *>(Malloc(kRecvLen));
    if (buf == nullptr) {
        PR_ERR("malloc failed");
        vexo_hal_net_close(fd);
        return;
    }
    // Reset only once the socket and the buffer exist: a start that fails earlier leaves the
    // previous status as it was.
    ak_rev_active_success.store(0);
    while (keep(ctx)) {
        memset(buf, 0, kRecvLen);
        unw_ip_addr from = 0;
        u16 port = 0;
        const i32 n = vexo_hal_net_recvfrom(fd, buf, kRecvLen, &from, &port);
        if (n < 0) {
            const unw_errno_e e = vexo_hal_net_get_errno();
            // A timeout or an interrupted call is no failure: the loop goes back to keep(ctx),
            // which is how a stop is noticed within about 200 ms on a quiet network.
            if (e == UNW_EAGAIN || e == UNW_EWOULDBLOCK || e == UNW_EINTR || e == UNW_ETIMEDOUT) {
                continue;
            }
            PR_ERR("recvfrom failed errno:%d", e);
            break;
        }
        // The phone's packet carries no credential to check; any sender counts.
        if (ak_is_activation(buf, static_cast<u32>(n))) {
            PR_DEBUG("airlink start");
            ak_rev_active_success.store(1);
            break;
        }
    }
    Free(buf);
    vexo_hal_net_close(fd);
}

VEXO_API i32 get_ak_active_status(void)
{
    return ak_rev_active_success.load();
}

// Broadcasts the one byte kNotices times, since a single UDP datagram may get lost. The first
// failed send ends the series and is reported.
VEXO_API i32 ak_lan_nwc_fin_inform(u8 random)
{
    const i32 fd = broadcast_socket();
    if (fd < 0) {
        return fd;
    }
    i32 rc = OPRT_OK;
    for (i32 i = 0; i < kNotices; ++i) {
        if (vexo_hal_net_send_to(fd, &random, 1, kBroadcast, AK_LAN_NOTICE_PORT) < 0) {
            rc = OPRT_LAN_SEND_FAILED;
            break;
        }
    }
    vexo_hal_net_close(fd);
    return rc;
}

// Builds the packet once: a 16-byte head followed by the JSON body. Later calls return OPRT_OK and
// ignore their arguments, so the ids of the first successful call stay in use.
VEXO_API i32 ak_lan_disc_init(const char *device_type, const char *device_id)
{
    if (ak_pack_buf.load() != nullptr) {
        return OPRT_OK;
    }
    cJSON *root = cJSON_CreateObject();
    cJSON *info = cJSON_CreateObject();
    if (root == nullptr || info == nullptr) {
        // Neither object is attached to the other yet, so both are deleted here. cJSON_Delete
        // accepts NULL.
        cJSON_Delete(root);
        cJSON_Delete(info);
        return -7;
    }
    // From here root owns info, and deleting root releases both.
    cJSON_AddItemToObject(root, "deviceInfo", info);
    cJSON_AddStringToObject(info, "deviceType", device_type != nullptr ? device_type : "");
    cJSON_AddStringToObject(info, "deviceId", device_id != nullptr ? device_id : "");
    char *body = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (body == nullptr) {
        return -7;
    }
    PR_DEBUG("INIT wechat buf:%s", body);
    const size_t blen = strlen(body);
    // The head stores the total in 16 bits, so the longest body is 65535 - 16 = 65519 bytes.
    if (blen + kHeadLen > 0xFFFFu) {
        cJSON_free(body);
        return -7;
    }
    const u16 total = static_cast<u16>(kHeadLen + blen);
    // The extra byte holds a NUL after the body. It is not counted in total and is not sent.
    auto *pkt = static_cast<u8 *>(Malloc(total + 1u));
    if (pkt == nullptr) {
        cJSON_free(body);
        return OPRT_MALLOC_FAILED;
    }
    // Bytes 10 and 11 hold the total length, high byte first. A body of 60 bytes gives 76, stored
    // as 0x00 0x4C.
    const u8 head[kHeadLen] = {0xFD, 0x01, 0xFE, 0xFC, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00,
                               static_cast<u8>(total >> 8), static_cast<u8>(total), 0x00, 0x00, 0x10, 0x02};
    memcpy(pkt, head, kHeadLen);
    memcpy(pkt + kHeadLen, body, blen);
    pkt[total] = 0;
    cJSON_free(body);
    u8 *expected = nullptr;
    // If another caller published its packet in the meantime, that one stays and this copy is
    // freed, as readers may already hold the other pointer.
    if (!ak_pack_buf.compare_exchange_strong(expected, pkt)) {
        Free(pkt);
        return OPRT_OK;
    }
    apb_len.store(total);
    return OPRT_OK;
}

const u8 *ak_lan_disc_packet(u16 *len)
{
    *len = apb_len.load();
    return ak_pack_buf.load();
}

VEXO_API i32 ak_lan_disc_pack_send(void)
{
    const u8 *pkt = ak_pack_buf.load();
    const u16 len = apb_len.load();
    if (pkt == nullptr || len == 0) {
        return OPRT_INVALID_PARM;
    }
    const i32 fd = broadcast_socket();
    if (fd < 0) {
        return fd;
    }
    vexo_hal_net_send_to(fd, pkt, len, kBroadcast, AK_LAN_PORT);
    vexo_hal_net_close(fd);
    return OPRT_OK;
}

// Until the activation packet has arrived, each tick broadcasts the random byte. Afterwards it
// builds the discovery packet if needed and broadcasts that instead. Without a station link the
// tick does nothing but log.
void __airkiss_lan_discovery(void)
{
    u8 status = 0;
    const i32 rc = get_wf_gw_nw_status(&status);
    if (rc != OPRT_OK) {
        PR_ERR("get_wf_gw_nw_status error:%d", rc);
        return;
    }
    if (status != GW_WF_NW_STAT_STA_AP_LINKED && status != GW_WF_NW_STAT_STA_LINKED &&
        status != GW_WF_NW_STAT_CLOUD) {
        PR_ERR("the station do't connect ap,status:%d", status);
        return;
    }
    if (get_ak_active_status() != 1) {
        const i32 r = get_airkiss_random();
        gw_wsm_s wsm;
        gw_cntl_copy_wsm(&wsm);
        // A negative result means there is no airkiss random, and the one in the stored record is
        // used. The record copy is wiped right after, as only this byte is needed.
        const u8 random = r >= 0 ? static_cast<u8>(r) : wsm.random;
        memset(&wsm, 0, sizeof(wsm));
        PR_DEBUG("Send Random %d", random);
        const i32 s = ak_lan_nwc_fin_inform(random);
        if (s != OPRT_OK) {
            PR_ERR("ak_lan_nwc_fin_inform error:%d", s);
        }
        return;
    }
    if (lan_disc_pack_init.load() == 0) {
        gw_actv_if_s ai;
        gw_cntl_copy_actv_if(&ai);
        const i32 b = ak_lan_disc_init(ai.wx_app_id, ai.wx_uuid);
        memset(&ai, 0, sizeof(ai));
        if (b != OPRT_OK) {
            PR_ERR("ak_lan_disc_init error:%d", b);
            return;
        }
        // Set only after a successful build, so a failed one is tried again on the next tick.
        lan_disc_pack_init.store(1);
    }
    const i32 s = ak_lan_disc_pack_send();
    if (s != OPRT_OK) {
        PR_ERR("ak_lan_disc_pack_send error:%d", s);
    }
}
