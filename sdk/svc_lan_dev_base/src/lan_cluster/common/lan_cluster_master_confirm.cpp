// The master confirm on UDP 6681: the listener as a hook of the LAN control
// server's select loop, and the master side's broadcast.
#include <atomic>
#include <cstring>

#include "gw_intf.h"
#include "lan_cluster.h"
#include "lan_cluster_inner.h"
#include "lan_pro_cntl.h"
#include "lan_protocol.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

constexpr u32 kRecvBuf = 512;

struct lan_mst_cfm_s {
    i32 send_fd;
    i32 listen_fd;
    u8 buf[kRecvBuf];
};

// Made once; the listener's fields are touched only on the LAN control
// server's thread after the hook is registered, the send socket only by
// the master side's caller.
lan_mst_cfm_s *lan_mst_cfm = nullptr;
// Set by the starter while the hook may already run.
std::atomic<lan_cluster_recv_cb> s_recv_cb{nullptr};

// Tells the select loop which socket to watch. A count of 0 leaves the hook registered but idle,
// which is the case while listen_fd is -1.
i32 cfm_get_fd(i32 fds[2], i32 *count)
{
    *count = 0;
    if (lan_mst_cfm != nullptr && lan_mst_cfm->listen_fd >= 0) {
        fds[0] = lan_mst_cfm->listen_fd;
        *count = 1;
    }
    return OPRT_OK;
}

// Reads one datagram per call, decrypts it and hands the text to the registered callback. A
// datagram that cannot be received or decrypted is logged and dropped with OPRT_OK, so it is not
// reported to the loop as a hook failure.
i32 cfm_on_read(unw_fd_set_s *readable, i32 *handled)
{
    *handled = 0;
    lan_mst_cfm_s *m = lan_mst_cfm;
    if (m == nullptr || m->listen_fd < 0 || vexo_hal_net_fd_isset(m->listen_fd, readable) == 0) {
        return OPRT_OK;
    }
    *handled = 1;
    memset(m->buf, 0, sizeof(m->buf));
    unw_ip_addr addr = 0;
    u16 port = 0;
    const i32 n = vexo_hal_net_recvfrom(m->listen_fd, m->buf, sizeof(m->buf), &addr, &port);
    if (n <= 0) {
        PR_ERR("vexo_hal_net_recv lan_mst_cfm, errno:%d ", int(vexo_hal_net_get_errno()));
        return OPRT_OK;
    }
    PR_TRACE("master_confirm_recv ip[%x] port[%d]", unsigned(addr), int(port));
    u8 *text = nullptr;
    i32 text_len = 0;
    const i32 rc = lan_decrpt_frame_key2(m->buf, n, &text, &text_len);
    if (rc != OPRT_OK) {
        PR_WARN("lan_decrpt_frame_key2 error %u", unsigned(rc));
        return OPRT_OK;
    }
    // Loaded once, so the pointer tested is the pointer called even if a registration runs
    // meanwhile. The callback must copy what it wants to keep, as text is freed right after it.
    const lan_cluster_recv_cb cb = s_recv_cb.load();
    if (cb != nullptr) {
        cb(addr, reinterpret_cast<const char *>(text));
    }
    Free(text);
    return OPRT_OK;
}

// Replaces a failed listener at once with a new socket on the same port. If that fails too,
// listen_fd is left at -1, which makes all three hook callbacks skip it.
i32 cfm_on_err(unw_fd_set_s *faulty, i32 *handled)
{
    *handled = 0;
    lan_mst_cfm_s *m = lan_mst_cfm;
    if (m == nullptr || m->listen_fd < 0 || vexo_hal_net_fd_isset(m->listen_fd, faulty) == 0) {
        return OPRT_OK;
    }
    *handled = 1;
    PR_ERR("master confirm server fd error");
    vexo_hal_net_close(m->listen_fd);
    m->listen_fd = -1;
    const i32 rc = lan_setup_udp_server_socket(LAN_CLUSTER_CONFIRM_PORT, &m->listen_fd);
    if (rc != OPRT_OK) {
        PR_ERR("__setup_udp_server_socket %d error %u", LAN_CLUSTER_CONFIRM_PORT, unsigned(rc));
        m->listen_fd = -1;
    }
    return OPRT_OK;
}

// A zeroed record without sockets; nullptr (logged) without memory.
lan_mst_cfm_s *new_record()
{
    auto *m = static_cast<lan_mst_cfm_s *>(Malloc(sizeof(lan_mst_cfm_s)));
    if (m == nullptr) {
        PR_ERR("Malloc error");
        return nullptr;
    }
    memset(m, 0, sizeof(*m));
    m->send_fd = -1;
    m->listen_fd = -1;
    return m;
}

}  // namespace

// Opens a UDP socket bound to port on every local address. out_fd is written only on success, and
// each failure after the create closes the socket, so the caller has nothing to clean up on an
// error.
VEXO_API i32 lan_setup_udp_server_socket(u16 port, i32 *out_fd)
{
    if (out_fd == nullptr) {
        return OPRT_COM_ERROR;
    }
    const i32 fd = vexo_hal_net_socket_create(PROTOCOL_UDP);
    if (fd < 0) {
        PR_ERR("vexo_hal_net_socket_create udp errno:%d", int(vexo_hal_net_get_errno()));
        return OPRT_COM_ERROR;
    }
    // Reuse has to be set before the bind, because that is when a port conflict is judged.
    if (vexo_hal_net_set_reuse(fd) != OPRT_OK) {
        PR_ERR("Failed to set reuse socket errno:%d", int(vexo_hal_net_get_errno()));
        vexo_hal_net_close(fd);
        return OPRT_COM_ERROR;
    }
    if (vexo_hal_net_bind(fd, 0, port) != OPRT_OK) {
        PR_ERR("vexo_hal_net_bind %d errno:%d", int(port), int(vexo_hal_net_get_errno()));
        vexo_hal_net_close(fd);
        return OPRT_COM_ERROR;
    }
    if (vexo_hal_net_set_cloexec(fd) != OPRT_OK) {
        PR_ERR("Failed to set cloexec errno:%d", int(vexo_hal_net_get_errno()));
        vexo_hal_net_close(fd);
        return OPRT_COM_ERROR;
    }
    *out_fd = fd;
    return OPRT_OK;
}

VEXO_API i32 lan_cluster_master_confirm_init(void)
{
    if (lan_mst_cfm != nullptr) {
        PR_WARN("lan_mst_cfm is inited before");
        return OPRT_OK;
    }
    lan_mst_cfm_s *m = new_record();
    if (m == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    i32 rc = lan_setup_udp_server_socket(LAN_CLUSTER_CONFIRM_PORT, &m->listen_fd);
    if (rc != OPRT_OK) {
        PR_ERR("__setup_udp_server_socket %d error %u", LAN_CLUSTER_CONFIRM_PORT, unsigned(rc));
        // Nothing is hooked yet: a later start tries again.
        Free(m);
        return rc;
    }
    // The record is published before the hook is registered, because the server's thread may call
    // cfm_get_fd at once and needs to find the socket there.
    lan_mst_cfm = m;
    const lan_listen_hook_intf_s hook = {cfm_get_fd, cfm_on_read, cfm_on_err};
    rc = lan_listen_server_rsg(&hook);
    if (rc != OPRT_OK) {
        PR_ERR("lan_listen_server_rsg error %u", unsigned(rc));
        return rc;
    }
    return OPRT_OK;
}

// Needs lan_cluster_master_confirm_init first: without the record the callback is dropped with
// just a log line. There is one slot, so a new callback replaces the old one, and nullptr stops
// delivery.
VEXO_API void lan_cluster_recv_master_confirm_msg_rsg(lan_cluster_recv_cb cb)
{
    if (lan_mst_cfm == nullptr) {
        PR_ERR("lan_mst_cfm is NULL");
        return;
    }
    s_recv_cb.store(cb);
}

// Encrypts the text and broadcasts it once; repeating it is up to the caller. The socket is opened
// on first use and kept for later calls. When get_gw_nw_status gives 0, nothing is opened or sent.
VEXO_API i32 lan_cluster_send_master_confirm_msg(const char *text)
{
    if (text == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (get_gw_nw_status() == 0) {
        return OPRT_INVALID_PARM;
    }
    // The master side may run without the listener (a master build, or a
    // test's second process), so the record is made here too.
    if (lan_mst_cfm == nullptr) {
        lan_mst_cfm = new_record();
        if (lan_mst_cfm == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
    }
    lan_mst_cfm_s *m = lan_mst_cfm;
    if (m->send_fd < 0) {
        nw_ip_s ip = {};
        // The address itself is not used: the call serves as a check that there is one before a
        // socket is made.
        const i32 rc = gw_get_ip(&ip);
        if (rc != OPRT_OK) {
            PR_ERR("Get IP Fails");
            return rc;
        }
        const i32 fd = vexo_hal_net_socket_create(PROTOCOL_UDP);
        if (fd < 0) {
            PR_ERR("create socket err");
            return -5;
        }
        vexo_hal_net_set_boardcast(fd);
        vexo_hal_net_set_reuse(fd);
        vexo_hal_net_set_cloexec(fd);
        PR_DEBUG("Create UDP Socket To Broadcast master confirm");
        m->send_fd = fd;
    }
    u8 *frame = nullptr;
    i32 frame_len = 0;
    // The length counts the terminating NUL, because the receiver passes the decrypted bytes on as
    // a C string: a text of 40 characters is encrypted as 41 bytes.
    const i32 rc = lan_encrpt_frame_key2(reinterpret_cast<const u8 *>(text), i32(strlen(text) + 1), &frame, &frame_len);
    if (rc != OPRT_OK) {
        PR_ERR("lan_encrpt_frame_key2 error %u", unsigned(rc));
        return rc;
    }
    const i32 sent = vexo_hal_net_send_to(m->send_fd, frame, u32(frame_len), 0xFFFFFFFFu, LAN_CLUSTER_CONFIRM_PORT);
    Free(frame);
    if (sent < 0) {
        PR_ERR("sendto Failed,len:%d ret:%d,errno:%d port:%d", int(frame_len), int(sent),
               int(vexo_hal_net_get_errno()), LAN_CLUSTER_CONFIRM_PORT);
        // A failed send drops the socket, so the next call makes a new one instead of trying again
        // on this one.
        vexo_hal_net_close(m->send_fd);
        m->send_fd = -1;
        return -5;
    }
    return OPRT_OK;
}
