// The responder on TCP 6682, run by the LAN control server's thread through
// its listen hooks: one exchange at a time, a new connection replaces the
// running one without a result.
#include <cstring>

#include "lan_key_exch.h"
#include "lan_pro_cntl.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace
{

// Accepts key exchange connections and drives the responder side of the engine for one peer at a
// time. The init call opens the listening socket and registers three hooks, through which the
// server asks for the descriptors to watch and reports the readable and faulty ones. A readable
// connection feeds the engine, a readable listener replaces the connection, and an end of the
// exchange goes to the callback before session and socket are released. The callback's phase is 0
// at start, 1 while an exchange runs and 2 at its end. Its key argument is the session key only
// for phase 2 with result 0; otherwise it is the psk.
struct lan_key_exch_nodeB_s {
    i32 listen_fd;
    i32 conn_fd;
    u32 peer;
    lan_key_exch_result_cb cb;
    u8 psk[16];
    lan_key_exch_s *exch;
};

// Made by the starter before the hook is registered; afterwards only the
// LAN control server's thread touches it.
lan_key_exch_nodeB_s *nodeB = nullptr;
const char kContext[] = "";

// Each failing step has its own code, -1 to -5. A failure after the socket exists closes it and
// leaves *out untouched.
i32 __setup_tcp_serv_socket(u16 port, i32 *out)
{
    const i32 fd = vexo_hal_net_socket_create(PROTOCOL_TCP);
    if (fd < 0) {
        PR_ERR("Socket creation failed: Port:%d errno:%d", int(port), int(vexo_hal_net_get_errno()));
        return -1;
    }
    i32 rc = 0;
    if (vexo_hal_net_set_reuse(fd) != OPRT_OK) {
        PR_ERR("Failed to set reuse socket on port:%d errno:%d", int(port), int(vexo_hal_net_get_errno()));
        rc = -2;
    } else if (vexo_hal_net_bind(fd, 0, port) != OPRT_OK) {
        PR_ERR("Failed to bind socket on port:%d errno:%d", int(port), int(vexo_hal_net_get_errno()));
        rc = -3;
    } else if (vexo_hal_net_set_cloexec(fd) != OPRT_OK) {
        PR_ERR("Failed to set cloexec port:%d errno:%d", int(port), int(vexo_hal_net_get_errno()));
        rc = -4;
    } else if (vexo_hal_net_listen(fd, 5) != OPRT_OK) {
        PR_ERR("Failed to listen on port:%d,errno:%d.", int(port), int(vexo_hal_net_get_errno()));
        rc = -5;
    }
    if (rc != 0) {
        vexo_hal_net_close(fd);
        return rc;
    }
    *out = fd;
    return OPRT_OK;
}

// Ends the exchange without telling the callback. The fields are reset, so a second call does
// nothing, and b->peer is lost, which is why finish reports first.
void drop_exchange(lan_key_exch_nodeB_s *b)
{
    if (b->exch != nullptr) {
        lan_key_exch_session_free(b->exch);
        b->exch = nullptr;
    }
    if (b->conn_fd >= 0) {
        vexo_hal_net_close(b->conn_fd);
        b->conn_fd = -1;
    }
    b->peer = 0;
}

void finish(lan_key_exch_nodeB_s *b, u8 phase, i32 result, const u8 *key)
{
    if (b->cb != nullptr) {
        b->cb(kContext, phase, result, key, b->peer);
    }
    drop_exchange(b);
}

// Gives at most two descriptors, the listener and the connection, matching the size of fds. A
// closed one is -1 and is left out.
i32 nodeB_get_fd(i32 fds[2], i32 *count)
{
    *count = 0;
    lan_key_exch_nodeB_s *b = nodeB;
    if (b == nullptr) {
        return OPRT_OK;
    }
    if (b->listen_fd >= 0) {
        fds[(*count)++] = b->listen_fd;
    }
    if (b->conn_fd >= 0) {
        fds[(*count)++] = b->conn_fd;
    }
    return OPRT_OK;
}

void accept_one(lan_key_exch_nodeB_s *b)
{
    // A new connection always replaces the running exchange.
    drop_exchange(b);
    unw_ip_addr addr = 0;
    u16 port = 0;
    const i32 fd = vexo_hal_net_accept(b->listen_fd, &addr, &port);
    if (fd <= 0) {
        PR_ERR("net_accept client socket failed %d (errno: %d).", int(fd), int(vexo_hal_net_get_errno()));
        return;
    }
    PR_DEBUG("vexo_hal_net_accept on new connect ip:%x", unsigned(addr));
    vexo_hal_net_set_reuse(fd);
    vexo_hal_net_set_block(fd, false);
    vexo_hal_net_set_keepalive(fd, true, 30, 5, 1);
    vexo_hal_net_set_cloexec(fd);
    // The session takes the descriptor number but does not own the socket, so the failure path has
    // to close it here.
    const i32 rc = lan_key_exch_session_alloc(LAN_KEY_EXCH_RESPONDER, fd, b->psk, &b->exch);
    if (rc != OPRT_OK) {
        PR_ERR("lan_key_exch_session_alloc err:%d", rc);
        vexo_hal_net_close(fd);
        b->exch = nullptr;
        return;
    }
    // Set only once a session exists, so the connection is never offered for watching without an
    // exchange behind it.
    b->conn_fd = fd;
    b->peer = addr;
}

i32 nodeB_on_read(unw_fd_set_s *readable, i32 *handled)
{
    *handled = 0;
    lan_key_exch_nodeB_s *b = nodeB;
    if (b == nullptr) {
        return OPRT_OK;
    }
    // The connection first: a replacing connection must not hide the
    // frame the current one just delivered in the same select.
    if (b->conn_fd >= 0 && b->exch != nullptr && vexo_hal_net_fd_isset(b->conn_fd, readable) != 0) {
        ++*handled;
        const i32 rc = lan_key_exch_on_data_recv(b->exch);
        // Each engine error ends the exchange; the peer has to connect again to retry.
        if (rc < 0) {
            PR_WARN("session key err:%d", rc);
            finish(b, 2, rc, b->psk);
        } else if (b->exch->state == LAN_KEY_EXCH_RESP_DONE) {
            PR_INFO("session key success");
            u8 key[16];
            lan_key_exch_get_session_key(b->exch, key);
            // finish frees the session, so the key is copied out first. The copy is zeroed right
            // after, so the callback must not keep the pointer.
            finish(b, 2, 0, key);
            memset(key, 0, sizeof(key));
        } else {
            PR_DEBUG("session key doing");
            if (b->cb != nullptr) {
                // Reached after randA came in and the reply went out; the exchange now waits for
                // the initiator's proof.
                b->cb(kContext, 1, 0, b->psk, b->peer);
            }
        }
    }
    if (b->listen_fd >= 0 && vexo_hal_net_fd_isset(b->listen_fd, readable) != 0) {
        ++*handled;
        accept_one(b);
    }
    return OPRT_OK;
}

i32 nodeB_on_err(unw_fd_set_s *faulty, i32 *handled)
{
    *handled = 0;
    lan_key_exch_nodeB_s *b = nodeB;
    if (b == nullptr) {
        return OPRT_OK;
    }
    if (b->listen_fd >= 0 && vexo_hal_net_fd_isset(b->listen_fd, faulty) != 0) {
        ++*handled;
        PR_ERR("svr fd is err");
        // The old listener is closed first because the new one binds the same port.
        vexo_hal_net_close(b->listen_fd);
        b->listen_fd = -1;
        if (__setup_tcp_serv_socket(LAN_KEY_EXCH_PORT, &b->listen_fd) != OPRT_OK) {
            b->listen_fd = -1;
        }
    }
    if (b->conn_fd >= 0 && vexo_hal_net_fd_isset(b->conn_fd, faulty) != 0) {
        ++*handled;
        PR_ERR("con fd is err");
        finish(b, 2, OPRT_COM_ERROR, b->psk);
    }
    return OPRT_OK;
}

}  // namespace

VEXO_API i32 lan_key_exch_nodeB_init(lan_key_exch_result_cb cb, const u8 psk[16])
{
    // A second call keeps the first callback and psk and ignores the new ones.
    if (nodeB != nullptr) {
        PR_WARN("nodeB is inited before");
        return OPRT_OK;
    }
    if (psk == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *b = static_cast<lan_key_exch_nodeB_s *>(Malloc(sizeof(lan_key_exch_nodeB_s)));
    if (b == nullptr) {
        PR_ERR("Malloc error");
        return OPRT_MALLOC_FAILED;
    }
    memset(b, 0, sizeof(*b));
    b->cb = cb;
    memcpy(b->psk, psk, 16);
    // The memset left 0 in both descriptors, which the >= 0 tests would take for open sockets.
    b->conn_fd = -1;
    b->listen_fd = -1;
    const i32 rc = __setup_tcp_serv_socket(LAN_KEY_EXCH_PORT, &b->listen_fd);
    if (rc != OPRT_OK) {
        // The device runs without a responder; a later start tries again.
        PR_WARN("__setup_tcp_serv_socket %d", rc);
        memset(b, 0, sizeof(*b));
        Free(b);
        return OPRT_OK;
    }
    // Set before the registration, because the hooks read it and may run on the server's thread as
    // soon as they are registered.
    nodeB = b;
    const lan_listen_hook_intf_s hook = {nodeB_get_fd, nodeB_on_read, nodeB_on_err};
    const i32 reg = lan_listen_server_rsg(&hook);
    if (reg != OPRT_OK) {
        PR_ERR("lan_listen_server_rsg error %u", unsigned(reg));
        return reg;
    }
    if (cb != nullptr) {
        cb(kContext, 0, 0, b->psk, 0);
    }
    return OPRT_OK;
}
