// The LAN control server: one thread ("lpc_task") runs a select loop over
// the listening socket, up to three clients and the listen hooks.
//
// Lifetime: the server thread owns the state. Everyone else reaches it only
// through g_srv under the life mutex and holds that mutex while using it;
// the thread's end-of-run path clears g_srv under the same mutex before it
// releases anything, so exit, pushes and the discovery tick never touch a
// released state. Exit only asks the thread to stop.
#include "lan_server.h"

#include "lan_sockets.h"

#include <new>

#include "ak_lan.h"
#include "gw_intf.h"
#include "lan_frame.h"
#include "lan_protocol.h"
#include "lan_replay.h"
#include "mem_pool.h"
#include "settings.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_module.h"
#include "uni_thread.h"
#include "uni_time.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

#include <atomic>

using vexo::MutexGuard;
using namespace vexo::lan;

namespace
{

constexpr u16 kPort = 6668;
constexpr i32 kBacklog = 5;
constexpr i32 kMaxClients = 3;
constexpr u32 kIdleSeconds = 30;
constexpr u32 kIdleWindow = 2592000;
constexpr u32 kRetryMs = 1500;
constexpr u32 kDiscoveryMs = 5000;
constexpr i32 kMaxHooks = 8;
// fd sets hold descriptors 0..1023.
constexpr i32 kFdSetSize = 1024;

// What a client has shown of the keys: a host on the LAN without a key
// holds a slot only until an app needs it and gets no push.
enum class Proof : u8 { None, PreActivationKey, LocalKey };

struct Client {
    i32 fd;
    u32 time;  // the last frame under a key, else the connect
    u32 fault;
    FrameStream *stream;
    Proof proof;
};

// The server state. The server thread uses it freely; any other thread
// (exit, pushes, the discovery tick, the switch) only while holding life()
// with g_srv pointing at it, so the state outlives their use.
//
// table_mu guards count and cl[] (every read and write, the server thread's
// too) and the closing of serv_fd; the server thread alone adds and removes
// clients, others only flag a client faulty or shut sockets down.
// send_mu serialises frames written to clients.
// life() guards disc_fd while the server lives (the discovery tick opens
// and uses it under that lock); the end of the run closes it once g_srv no
// longer leads anyone to the state.
// Without a lock: stop and close_all_req are atomics anyone may set;
// wake_fd and streams belong to the server thread; thrd, timer,
// timer_added and mode are set before the thread starts.
struct LanCntl {
    i32 serv_fd = -1;
    i32 count = 0;
    Client cl[kMaxClients] = {};
    i32 disc_fd = -1;
    i32 wake_fd = -1;  // loopback only: a hook registered meanwhile
    mutex_handle table_mu = nullptr;
    mutex_handle send_mu = nullptr;
    THRD_HANDLE thrd = nullptr;
    timer_id timer = 0;
    bool timer_added = false;
    u32 mode = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> close_all_req{false};
    FrameStream streams[kMaxClients];
};

struct ListenServ {
    mutex_handle mu = nullptr;
    u8 reg_cnt = 0;
    u8 act_cnt = 0;
    lan_listen_hook_intf_s reg[kMaxHooks] = {};
    lan_listen_hook_intf_s act[kMaxHooks] = {};
};

mutex_handle new_mutex()
{
    mutex_handle h = nullptr;
    vexo_hal_mutex_create_init(&h);
    return h;
}

// Guards the hook table's creation.
mutex_handle listen_mu()
{
    static mutex_handle m = new_mutex();
    return m;
}

// Guards g_srv and is held by everyone but the server thread while they use
// the state.
mutex_handle life()
{
    static mutex_handle m = new_mutex();
    return m;
}

LanCntl *g_srv = nullptr;  // guarded by life()
std::atomic<TimerStartFn> g_timer_start{nullptr};
ListenServ *g_listen = nullptr;  // guarded by listen_mu(); never freed
std::atomic<i32> g_enable{1};
std::atomic<i32> g_dp_msg{-1};

bool activated()
{
    return gw_cntl_get_wsm_stat() == GW_WSM_ACTIVATED;
}

// ---- client table (table mutex) -----------------------------------------

void add_socket(LanCntl *s, i32 fd, u32 now)
{
    MutexGuard g(s->table_mu);
    if (s->count > kMaxClients - 1 || fd < 0) {
        PR_ERR("add socket err %d %d", s->count, fd);
        return;
    }
    vexo::assert_held(s->table_mu);
    Client &c = s->cl[s->count];
    c.fd = fd;
    c.time = now;
    c.fault = 0;
    c.proof = Proof::None;
    c.stream->reset();
    ++s->count;
    PR_TRACE("add socket %d", fd);
}

// A heartbeat keeps only a client that has shown a key; a frame that
// showed one keeps any.
void up_socket_time(LanCntl *s, i32 fd, u32 now, bool keyed)
{
    MutexGuard g(s->table_mu);
    for (i32 i = 0; i < s->count; ++i) {
        if (s->cl[i].fd != fd) {
            continue;
        }
        if (keyed) {
            const Proof p = activated() ? Proof::LocalKey : Proof::PreActivationKey;
            s->cl[i].proof = p > s->cl[i].proof ? p : s->cl[i].proof;
        }
        if (keyed || s->cl[i].proof != Proof::None) {
            s->cl[i].time = now;
            PR_TRACE("up_socket_time %d", fd);
        }
    }
}

// The oldest client that never showed a key, or -1.
i32 oldest_keyless(LanCntl *s)
{
    MutexGuard g(s->table_mu);
    // Slots keep the order of connection.
    for (i32 i = 0; i < s->count; ++i) {
        if (s->cl[i].proof == Proof::None) {
            return s->cl[i].fd;
        }
    }
    return -1;
}

void set_socket_fault(LanCntl *s, i32 fd)
{
    MutexGuard g(s->table_mu);
    if (s->count == 0 || fd < 0) {
        PR_ERR("set socket fault err %d %d", s->count, fd);
        return;
    }
    PR_DEBUG("set socket fault %d", fd);
    for (i32 i = 0; i < s->count; ++i) {
        if (s->cl[i].fd == fd) {
            PR_NOTICE("find error socket %d", fd);
            s->cl[i].fault = 1;
        }
    }
}

// Only the server thread adds and removes slots. A close waits for a send
// in progress (send_mu, then table_mu): the descriptor is never closed, and
// so never reused, under a sender that looked it up before.
void close_socket(LanCntl *s, i32 fd)
{
    MutexGuard sg(s->send_mu);
    MutexGuard g(s->table_mu);
    if (s->count == 0 || fd < 0) {
        PR_ERR("close socket err %d %d", s->count, fd);
        return;
    }
    for (i32 i = 0; i < s->count; ++i) {
        if (s->cl[i].fd != fd) {
            continue;
        }
        PR_TRACE("close socket %d", fd);
        vexo_hal_net_close(fd);
        FrameStream *freed = s->cl[i].stream;
        for (i32 j = i; j + 1 < s->count; ++j) {
            s->cl[j] = s->cl[j + 1];
        }
        --s->count;
        s->cl[s->count] = Client{-1, 0, 0, freed, Proof::None};
        freed->reset();
        return;
    }
}

void close_all_socket(LanCntl *s)
{
    MutexGuard sg(s->send_mu);
    MutexGuard g(s->table_mu);
    PR_DEBUG("close all socket");
    if (s->serv_fd >= 0) {
        vexo_hal_net_close(s->serv_fd);
        s->serv_fd = -1;
    }
    for (i32 i = 0; i < s->count; ++i) {
        vexo_hal_net_close(s->cl[i].fd);
        s->cl[i].fd = -1;
        s->cl[i].fault = 0;
        s->cl[i].stream->reset();
    }
    s->count = 0;
}

// Wakes the select loop by shutting its sockets down; the loop closes them.
// life() held: the state stays alive meanwhile.
void wake_locked(LanCntl *s, bool clients)
{
    vexo::assert_held(life());
    MutexGuard g(s->table_mu);
    if (s->serv_fd >= 0) {
        vexo_hal_net_shutdown(s->serv_fd, 2);
    }
    if (clients) {
        for (i32 i = 0; i < s->count; ++i) {
            vexo_hal_net_shutdown(s->cl[i].fd, 2);
            s->cl[i].fault = 1;
        }
    }
}

void check_socket_tm(LanCntl *s, u32 now)
{
    i32 noted[kMaxClients];
    i32 n = 0;
    {
        MutexGuard g(s->table_mu);
        if (s->count == 0) {
            return;
        }
        for (i32 i = 0; i < s->count; ++i) {
            const u32 idle = now - s->cl[i].time;
            if (s->cl[i].fault == 1 || (idle >= kIdleSeconds && idle < kIdleWindow)) {
                s->cl[i].fault = 0;
                noted[n++] = s->cl[i].fd;
            }
        }
    }
    if (n == 0) {
        PR_TRACE("no socket to close");
    }
    for (i32 i = 0; i < n; ++i) {
        PR_TRACE("time out close socket:%d", noted[i]);
        close_socket(s, noted[i]);
    }
}

i32 setup_tcp_serv_socket(u16 port)
{
    const i32 fd = vexo_hal_net_socket_create(PROTOCOL_TCP);
    if (fd < 0) {
        PR_ERR("Socket creation fail:%d, Port:%d", vexo_hal_net_get_errno(), port);
        return -1;
    }
    i32 rc = 0;
    if (vexo_hal_net_set_reuse(fd) < 0) {
        PR_ERR("set reuse socket fail:%d, port:%d", vexo_hal_net_get_errno(), port);
        rc = -2;
    } else if (vexo_hal_net_bind(fd, 0, port) < 0) {
        PR_ERR("bind socket fail:%d, port:%d", vexo_hal_net_get_errno(), port);
        rc = -3;
    } else if (vexo_hal_net_set_cloexec(fd) < 0) {
        PR_ERR("set cloexec fail:%d, port:%d", vexo_hal_net_get_errno(), port);
        rc = -4;
    } else if (vexo_hal_net_listen(fd, kBacklog) < 0) {
        PR_ERR("net_listen fail:%d, port:%d", vexo_hal_net_get_errno(), port);
        rc = -5;
    }
    if (rc != 0) {
        vexo_hal_net_close(fd);
        return rc;
    }
    if (fd >= kFdSetSize) {
        PR_ERR("server socket %d beyond the fd set", fd);
        vexo_hal_net_close(fd);
        return -1;
    }
    return fd;
}

// ---- listen hooks ----------------------------------------------------------

u32 loopback()
{
    return vexo_hal_net_str2addr("127.0.0.1");
}

// A datagram socket on the loopback's port 6668 (UDP, beside the TCP
// server) that wakes the select loop when a hook registers while it waits:
// the hook's sockets are watched from the next cycle, not after the wait.
// -1 when it cannot be made; hooks are then seen at the end of the wait.
i32 open_wake_socket()
{
    const i32 fd = vexo_hal_net_socket_create(PROTOCOL_UDP);
    if (fd < 0) {
        return -1;
    }
    // A restart binds it while the stopping server may still hold its own.
    vexo_hal_net_set_reuse(fd);
    if (fd >= kFdSetSize || vexo_hal_net_bind(fd, loopback(), kPort) < 0 || vexo_hal_net_set_cloexec(fd) < 0) {
        PR_WARN("lan wake socket not made:%d", vexo_hal_net_get_errno());
        vexo_hal_net_close(fd);
        return -1;
    }
    vexo_hal_net_set_block(fd, false);
    return fd;
}

void drain_wake_socket(i32 fd)
{
    u8 buf[16];
    unw_ip_addr addr = 0;
    u16 port = 0;
    while (vexo_hal_net_recvfrom(fd, buf, sizeof(buf), &addr, &port) > 0) {
    }
}

i32 init_listen_server()
{
    MutexGuard g(listen_mu());
    if (g_listen != nullptr) {
        return OPRT_OK;
    }
    auto *mem = Malloc(sizeof(ListenServ));
    if (mem == nullptr) {
        PR_ERR("Malloc error");
        return OPRT_MALLOC_FAILED;
    }
    auto *ls = new (mem) ListenServ();
    const i32 rc = vexo_hal_mutex_create_init(&ls->mu);
    if (rc != OPRT_OK) {
        PR_ERR("create mutex fails:%d", rc);
        Free(mem);
        return rc;
    }
    g_listen = ls;
    return OPRT_OK;
}

ListenServ *listen_serv()
{
    MutexGuard g(listen_mu());
    return g_listen;
}

void fd_put(i32 fd, unw_fd_set_s *rd, unw_fd_set_s *ex, i32 *maxfd)
{
    vexo_hal_net_fd_set(fd, rd);
    vexo_hal_net_fd_set(fd, ex);
    if (fd > *maxfd) {
        *maxfd = fd;
    }
}

void listen_server_get_fd(ListenServ *ls, unw_fd_set_s *rd, unw_fd_set_s *ex, i32 *maxfd)
{
    {
        MutexGuard g(ls->mu);
        if (ls->reg_cnt != ls->act_cnt) {
            memcpy(ls->act, ls->reg, sizeof(ls->act));
            ls->act_cnt = ls->reg_cnt;
        }
    }
    for (u8 i = 0; i < ls->act_cnt; ++i) {
        if (ls->act[i].get_fd == nullptr) {
            continue;
        }
        i32 fds[2] = {-1, -1};
        i32 cnt = 0;
        ls->act[i].get_fd(fds, &cnt);
        for (i32 k = 0; k < cnt && k < 2; ++k) {
            if (fds[k] < 0) {
                continue;
            }
            if (fds[k] >= kFdSetSize) {
                PR_ERR("hook socket %d beyond the fd set", fds[k]);
                continue;
            }
            fd_put(fds[k], rd, ex, maxfd);
        }
    }
}

i32 listen_server_serve(ListenServ *ls, unw_fd_set_s *set, bool err)
{
    i32 total = 0;
    for (u8 i = 0; i < ls->act_cnt; ++i) {
        auto fn = err ? ls->act[i].on_err : ls->act[i].on_read;
        if (fn == nullptr) {
            continue;
        }
        i32 handled = 0;
        if (fn(set, &handled) == 0) {
            total += handled;
        }
    }
    return total;
}

// ---- the loop ----------------------------------------------------------------

bool keep_running(LanCntl *s)
{
    return g_enable.load() != 0 && !s->stop.load() && GetThrdSta(s->thrd) == THRD_STA_RUNNING;
}

// Sleeps ms in short steps so that a stop request is seen soon.
void pause_ms(LanCntl *s, u32 ms)
{
    for (u32 slept = 0; slept < ms && keep_running(s); slept += 50) {
        vexo_hal_system_sleep(50);
    }
}

void on_frame(LanCntl *s, i32 fd, const AppFrame &f)
{
    if (f.fr_type == FRM_TP_HB) {
        up_socket_time(s, fd, uni_time_get_posix(), false);
        const i32 rc = __mlp_gw_tcp_send(fd, 0, FRM_TP_HB, 0, nullptr, 0, false);
        if (rc != OPRT_OK) {
            PR_ERR("tcp_send op_ret:%d", rc);
        }
        return;
    }
    struct Sender {
        LanCntl *s;
        i32 fd;
    } sender{s, fd};
    const LanKeyShown shown{[](void *ctx) {
                                auto *c = static_cast<Sender *>(ctx);
                                up_socket_time(c->s, c->fd, uni_time_get_posix(), true);
                            },
                            &sender};
    __lan_protocol_process(fd, f.fr_num, f.fr_type, f.payload, f.len, shown);
}

// Reads what one readable client sent; false ends the client pass.
bool read_client(LanCntl *s, i32 slot)
{
    const i32 fd = s->cl[slot].fd;
    FrameStream *st = s->cl[slot].stream;
    const i32 n = vexo_hal_net_recv(fd, st->space(), st->room());
    if (n <= 0) {
        const unw_errno_e e = vexo_hal_net_get_errno();
        if (n < 0 && (e == UNW_EAGAIN || e == UNW_EWOULDBLOCK || e == UNW_EINTR)) {
            return true;
        }
        PR_ERR("close socket,errno:%d errno:%d", n, e);
        set_socket_fault(s, fd);
        return false;
    }
    st->commit(
        static_cast<u32>(n), [&](const AppFrame &f) { on_frame(s, fd, f); },
        [&](ScanEvent ev, u32 value) {
            if (ev == ScanEvent::LengthOutOfRange) {
                PR_ERR("lan data len out of limit %u", value);
            } else {
                PR_ERR("recv tail:0x%x", value);
            }
        });
    return true;
}

void accept_client(LanCntl *s)
{
    unw_ip_addr addr = 0;
    u16 port = 0;
    const i32 fd = vexo_hal_net_accept(s->serv_fd, &addr, &port);
    if (fd < 0) {
        PR_ERR("net_accept client socket failed %d (errno: %d).errno:%d", fd, vexo_hal_net_get_errno(),
               vexo_hal_net_get_errno());
        return;
    }
    if (fd >= kFdSetSize) {
        PR_ERR("client socket %d beyond the fd set, closed", fd);
        vexo_hal_net_close(fd);
        return;
    }
    if (s->count >= kMaxClients) {
        // Connections without a key cannot lock the apps out; three apps
        // that showed the key keep their slots.
        const i32 keyless = oldest_keyless(s);
        if (keyless < 0) {
            PR_ERR("out of client limit:0x%x", addr);
            vexo_hal_net_close(fd);
            return;
        }
        PR_NOTICE("client %d without a key gives its slot up", keyless);
        close_socket(s, keyless);
    }
    vexo_hal_net_set_reuse(fd);
    vexo_hal_net_set_block(fd, false);
    // Answers and pushes are small frames the app waits for: without this a
    // reply sent right after a push waits for the app's next packet.
    vexo_hal_net_disable_nagle(fd);
    add_socket(s, fd, uni_time_get_posix());
    PR_DEBUG("new client connect. nums:%d cfd:%d ip:0x%x", s->count, fd, addr);
}

// One select cycle; false asks for a server restart.
bool select_cycle(LanCntl *s)
{
    if (s->close_all_req.exchange(false)) {
        close_all_socket(s);
    }
    unw_fd_set_s rd;
    unw_fd_set_s ex;
    vexo_hal_net_fd_zero(&rd);
    vexo_hal_net_fd_zero(&ex);
    check_socket_tm(s, uni_time_get_posix());
    i32 maxfd = -1;
    if (s->serv_fd >= 0) {
        fd_put(s->serv_fd, &rd, &ex, &maxfd);
    }
    for (i32 i = 0; i < s->count; ++i) {
        fd_put(s->cl[i].fd, &rd, &ex, &maxfd);
    }
    ListenServ *ls = listen_serv();
    if (ls != nullptr) {
        listen_server_get_fd(ls, &rd, &ex, &maxfd);
    }
    if (s->wake_fd >= 0) {
        vexo_hal_net_fd_set(s->wake_fd, &rd);
        maxfd = s->wake_fd > maxfd ? s->wake_fd : maxfd;
    }
    const u32 timeout = static_cast<u32>(vexo::settings::num(vexo::settings::Key::LanSelectTimeoutMs));
    i32 r = vexo_hal_net_select(maxfd + 1, &rd, nullptr, &ex, timeout);
    if (r < 0) {
        PR_ERR("Select failed: %d,errno:%d", r, vexo_hal_net_get_errno());
        return false;
    }
    if (r == 0) {
        PR_TRACE("lan listen select timeout");
        return true;
    }
    PR_TRACE("active socket num:%d", r);
    if (s->wake_fd >= 0 && vexo_hal_net_fd_isset(s->wake_fd, &rd)) {
        drain_wake_socket(s->wake_fd);
        if (--r <= 0) {
            return true;
        }
    }
    if (s->serv_fd >= 0 && vexo_hal_net_fd_isset(s->serv_fd, &ex)) {
        return false;
    }
    for (i32 i = 0; i < s->count; ++i) {
        if (vexo_hal_net_fd_isset(s->cl[i].fd, &ex)) {
            PR_DEBUG("socket fault:%d errno:%d", s->cl[i].fd, vexo_hal_net_get_errno());
            set_socket_fault(s, s->cl[i].fd);
            --r;
        }
    }
    if (r <= 0) {
        return true;
    }
    if (ls != nullptr) {
        r -= listen_server_serve(ls, &ex, true);
        if (r <= 0) {
            return true;
        }
    }
    if (s->serv_fd >= 0 && vexo_hal_net_fd_isset(s->serv_fd, &rd)) {
        --r;
        if (s->stop.load() || g_enable.load() == 0) {
            return true;
        }
        accept_client(s);
        if (r <= 0) {
            return true;
        }
    }
    // Reads never block: a client that sent half a frame only keeps its
    // bytes in its own buffer.
    const i32 count = s->count;
    i32 fds[kMaxClients];
    for (i32 i = 0; i < count; ++i) {
        fds[i] = s->cl[i].fd;
    }
    for (i32 i = 0; i < count; ++i) {
        if (!vexo_hal_net_fd_isset(fds[i], &rd)) {
            continue;
        }
        --r;
        for (i32 slot = 0; slot < s->count; ++slot) {
            if (s->cl[slot].fd == fds[i]) {
                read_client(s, slot);
                break;
            }
        }
    }
    if (ls != nullptr) {
        listen_server_serve(ls, &rd, false);
    }
    return true;
}

void end_of_run(LanCntl *s);

void lpc_task_cb(void *arg)
{
    auto *s = static_cast<LanCntl *>(arg);
    int state = 0;
    while (keep_running(s)) {
        if (state == 0) {
            if (get_gw_nw_status() != 0) {
                state = 1;
            } else {
                pause_ms(s, kRetryMs);
            }
        } else if (state == 1) {
            PR_NOTICE("Setup TCP Server On Port:%d", kPort);
            const i32 fd = setup_tcp_serv_socket(kPort);
            if (fd < 0) {
                PR_ERR("create server socket err");
                pause_ms(s, kRetryMs);
                state = 0;
            } else {
                MutexGuard g(s->table_mu);
                s->serv_fd = fd;
                state = 2;
            }
        } else if (!select_cycle(s)) {
            if (!keep_running(s)) {
                break;
            }
            pause_ms(s, kRetryMs);
            close_all_socket(s);
            state = 0;
        }
    }
    end_of_run(s);
}

void wechat_task_cb(void *arg)
{
    auto *s = static_cast<LanCntl *>(arg);
    ak_lan_rev_active_task([](void *ctx) { return keep_running(static_cast<LanCntl *>(ctx)); }, s);
    // The listener ends after the first activation; the state (and its
    // discovery timer) lives on until a stop.
    while (keep_running(s)) {
        vexo_hal_system_sleep(50);
    }
    end_of_run(s);
}

void release_state(LanCntl *s)
{
    if (s->table_mu != nullptr) {
        vexo_hal_mutex_release(s->table_mu);
    }
    if (s->send_mu != nullptr) {
        vexo_hal_mutex_release(s->send_mu);
    }
    s->~LanCntl();
    Free(s);
}

void end_of_run(LanCntl *s)
{
    {
        MutexGuard g(life());
        if (g_srv == s) {
            g_srv = nullptr;
        }
    }
    // From here on nobody else reaches the state.
    if (s->disc_fd >= 0) {
        vexo_hal_net_close(s->disc_fd);
        s->disc_fd = -1;
    }
    if (s->wake_fd >= 0) {
        vexo_hal_net_close(s->wake_fd);
        s->wake_fd = -1;
    }
    close_all_socket(s);
    PR_NOTICE("lpc_task exit");
    if (s->timer_added) {
        sys_delete_timer(s->timer);
    }
    THRD_HANDLE t = s->thrd;
    release_state(s);
    PR_NOTICE("thread __lpc_task quit");
    if (GetThrdSta(t) == THRD_STA_RUNNING) {
        // Lets the thread wrapper finish.
        DeleteThrdHandle(t);
    }
}

void dev_tm_cb(timer_id, void *)
{
    discovery_tick();
}

}  // namespace

namespace vexo::lan
{

bool lan_ctrl_enabled()
{
    return g_enable.load() != 0;
}

void set_timer_start(TimerStartFn fn)
{
    g_timer_start.store(fn);
}

void for_clients(void (*fn)(const std::vector<i32> &sockets, void *ctx), void *ctx)
{
    std::vector<i32> fds;
    {
        MutexGuard g(life());
        LanCntl *s = g_srv;
        if (s != nullptr && g_enable.load() != 0) {
            MutexGuard t(s->table_mu);
            for (i32 i = 0; i < s->count; ++i) {
                if (s->cl[i].proof == Proof::LocalKey) {
                    fds.push_back(s->cl[i].fd);
                }
            }
        }
    }
    // The send path looks the server up again: a socket closed meanwhile
    // is refused there as unknown.
    fn(fds, ctx);
}

i32 dp_report_msg_register()
{
    i32 id = g_dp_msg.load();
    if (id >= 0) {
        return id;
    }
    msg_id mid = INVALID_MSG_ID;
    const i32 rc = cmmod_reg_msgcb(dp_report_cb, &mid);
    if (rc != OPRT_OK) {
        return rc;
    }
    g_dp_msg.store(mid);
    PR_DEBUG("cmmod regist finish %d", 1);
    return mid;
}

// Runs fn with the server's discovery socket and mode while it is alive.
bool with_discovery(void (*fn)(i32 *disc_fd, u32 mode, void *ctx), void *ctx)
{
    MutexGuard g(life());
    LanCntl *s = g_srv;
    if (s == nullptr || s->stop.load()) {
        return false;
    }
    fn(&s->disc_fd, s->mode, ctx);
    return true;
}

}  // namespace vexo::lan

// ---- send path ------------------------------------------------------------------

namespace
{

// 1 when the socket is no client of the server or a faulty one.
i32 client_fault(LanCntl *s, i32 socket)
{
    MutexGuard t(s->table_mu);
    for (i32 i = 0; i < s->count; ++i) {
        if (s->cl[i].fd == socket) {
            PR_TRACE("fd %d status:%d", socket, s->cl[i].fault);
            return static_cast<i32>(s->cl[i].fault);
        }
    }
    PR_TRACE("no fd find %d, set falut", socket);
    return 1;
}

}  // namespace

i32 __get_lpc_sockets_fault(i32 socket)
{
    MutexGuard g(life());
    LanCntl *s = g_srv;
    return s == nullptr ? 1 : client_fault(s, socket);
}

i32 __mlp_gw_tcp_send(i32 socket, u32 fr_num, u32 fr_type, u32 ret, const u8 *data, u32 len, bool encrypt)
{
    if (__get_lpc_sockets_fault(socket) == 1) {
        PR_ERR("the socket %d is fault", socket);
        return OPRT_LAN_SOCKET_FAULT;
    }
    PR_TRACE("tcp sendbuf socket:%d fr_num:%d fr_type:%d ret:%d len:%d", socket, fr_num, fr_type, ret, len);
    u8 *frame = nullptr;
    u32 frame_len = 0;
    if (encrypt && len > 0) {
        u8 *cipher = nullptr;
        u32 cipher_len = 0;
        const i32 rc = with_command_key(
            [&](const u8 *key) { return encrpt_lan_msg(data, static_cast<i32>(len), &cipher, &cipher_len, key); });
        if (rc != OPRT_OK) {
            return rc;
        }
        remember_sent(cipher_digest(cipher, cipher_len));
        PR_DEBUG("send length:%d", cipher_len);
        frame = __mlp_gw_send_da(fr_num, fr_type, ret, cipher, static_cast<i32>(cipher_len), &frame_len);
        Free(cipher);
    } else {
        frame = __mlp_gw_send_da(fr_num, fr_type, ret, data, static_cast<i32>(len), &frame_len);
    }
    if (frame == nullptr) {
        PR_ERR("Send Buf null");
        return OPRT_COM_ERROR;
    }
    i32 sent = 0;
    {
        MutexGuard lg(life());
        LanCntl *s = g_srv;
        if (s == nullptr) {
            Free(frame);
            return OPRT_LAN_SOCKET_FAULT;
        }
        {
            // The socket may have been closed since the check above; the
            // table is asked again under the lock every close takes.
            MutexGuard g(s->send_mu);
            sent = client_fault(s, socket) == 0 ? vexo_hal_net_send(socket, frame, frame_len) : -1;
        }
        if (sent != static_cast<i32>(frame_len)) {
            set_socket_fault(s, socket);
        }
    }
    Free(frame);
    if (sent == static_cast<i32>(frame_len)) {
        PR_TRACE("TCP Send buf Success");
        return OPRT_OK;
    }
    PR_ERR("ret:%d send_len:%d errno:%d", sent, frame_len, vexo_hal_net_get_errno());
    return OPRT_LAN_SEND_FAILED;
}

i32 __get_lpc_socket_num(void)
{
    MutexGuard g(life());
    LanCntl *s = g_srv;
    PR_DEBUG("g_lan_ctrl_enable:%d", g_enable.load());
    if (s == nullptr || g_enable.load() == 0) {
        return 0;
    }
    MutexGuard t(s->table_mu);
    PR_TRACE("Curr Socket Num:%d", s->count);
    return s->count;
}

i32 __get_lpc_valid_socket_num(void)
{
    MutexGuard g(life());
    LanCntl *s = g_srv;
    if (s == nullptr || g_enable.load() == 0) {
        return 0;
    }
    MutexGuard t(s->table_mu);
    if (s->count == 0) {
        return 0;
    }
    i32 faulty = 0;
    for (i32 i = 0; i < s->count; ++i) {
        faulty += s->cl[i].fault == 1 ? 1 : 0;
    }
    if (faulty == s->count) {
        PR_TRACE("socket all falult:%d ", faulty);
        return 0;
    }
    PR_TRACE("socketNum:%d ", s->count - faulty);
    return s->count - faulty;
}

// ---- exported -----------------------------------------------------------------------

VEXO_API i32 lan_pro_cntl_init(u8 wechat)
{
    MutexGuard g(life());
    if (g_srv != nullptr) {
        PR_WARN("lan is inited before");
        return OPRT_OK;
    }
    if (g_enable.load() == 0 && activated()) {
        PR_NOTICE("Lan ctrl is disable, exit task.");
        return OPRT_OK;
    }
    make_key2_encode();
    make_key3_encode();
    void *mem = Malloc(sizeof(LanCntl));
    if (mem == nullptr) {
        PR_ERR("Malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    auto *s = new (mem) LanCntl();
    for (i32 i = 0; i < kMaxClients; ++i) {
        s->cl[i] = Client{-1, 0, 0, &s->streams[i], Proof::None};
    }
    s->mode = wechat == 1 ? 1 : 0;
    i32 rc = vexo_hal_mutex_create_init(&s->table_mu);
    if (rc != OPRT_OK) {
        PR_ERR("create mutex fails");
    } else if ((rc = vexo_hal_mutex_create_init(&s->send_mu)) != OPRT_OK) {
        PR_ERR("init mutex fail");
    }
    if (rc == OPRT_OK) {
        rc = init_listen_server();
        if (rc != OPRT_OK) {
            PR_ERR("init_listen_server err:%d", rc);
        }
    }
    if (rc == OPRT_OK) {
        const i32 id = dp_report_msg_register();
        rc = id < 0 ? id : OPRT_OK;
    }
    if (rc == OPRT_OK) {
        rc = sys_add_timer(dev_tm_cb, nullptr, &s->timer);
        s->timer_added = rc == OPRT_OK;
    }
    if (rc != OPRT_OK) {
        PR_ERR("lan_pro_cntl_init error exit");
        if (s->timer_added) {
            sys_delete_timer(s->timer);
        }
        release_state(s);
        return rc;
    }
    if (s->mode == 0) {
        s->wake_fd = open_wake_socket();
    }
    g_srv = s;
    const thrd_param_s param{2048, 3, s->mode == 1 ? "wechat_task" : "lpc_task"};
    if (s->mode == 1) {
        PR_NOTICE("Wechat Mode, start WeChat thread to listen Lan");
        rc = CreateAndStart(&s->thrd, nullptr, nullptr, wechat_task_cb, s, &param);
    } else {
        PR_NOTICE("VEXO Mode, start VEXO thread to listen Lan");
        rc = CreateAndStart(&s->thrd, nullptr, nullptr, lpc_task_cb, s, &param);
    }
    if (rc != OPRT_OK) {
        PR_ERR("start thread fail:%d", rc);
        PR_ERR("lan_pro_cntl_init error exit");
        g_srv = nullptr;
        sys_delete_timer(s->timer);
        if (s->wake_fd >= 0) {
            vexo_hal_net_close(s->wake_fd);
        }
        release_state(s);
        return rc;
    }
    const TimerStartFn start_timer = g_timer_start.load();
    rc = (start_timer != nullptr ? start_timer : sys_start_timer)(s->timer, kDiscoveryMs, TIMER_CYCLE);
    if (rc != OPRT_OK) {
        // The thread exists: it releases the state once it sees the stop.
        PR_ERR("lan_pro_cntl_init error exit");
        s->stop.store(true);
        DeleteThrdHandle(s->thrd);
        return rc;
    }
    return OPRT_OK;
}

VEXO_API i32 lan_pro_cntl_exit(void)
{
    MutexGuard g(life());
    LanCntl *s = g_srv;
    if (s == nullptr) {
        PR_ERR("lan_pro_cntl null");
        return OPRT_OK;
    }
    s->stop.store(true);
    if (s->timer_added) {
        sys_stop_timer(s->timer);
    }
    DeleteThrdHandle(s->thrd);
    wake_locked(s, false);
    return OPRT_OK;
}

VEXO_API i32 lan_pro_cntl_disable(void)
{
    PR_NOTICE("lan_pro_cntl_disable");
    MutexGuard g(life());
    if (g_srv == nullptr || g_enable.load() == 0) {
        return OPRT_COM_ERROR;
    }
    g_enable.store(0);
    wake_locked(g_srv, false);
    return OPRT_OK;
}

VEXO_API i32 lan_pro_cntl_enable(void)
{
    PR_NOTICE("lan_pro_cntl_enable");
    {
        MutexGuard g(life());
        if (g_srv != nullptr || g_enable.load() == 1) {
            return OPRT_COM_ERROR;
        }
        g_enable.store(1);
    }
    return lan_pro_cntl_init(0);
}

VEXO_API i32 lan_pro_cntl_is_running(void)
{
    MutexGuard g(life());
    return g_srv != nullptr ? 1 : 0;
}

VEXO_API i32 lan_pro_cntl_get_valid_connect_cnt(void)
{
    return __get_lpc_valid_socket_num();
}

VEXO_API i32 lan_disconnect_all_sockets(void)
{
    MutexGuard g(life());
    LanCntl *s = g_srv;
    if (s != nullptr) {
        s->close_all_req.store(true);
        wake_locked(s, true);
    }
    return OPRT_OK;
}

VEXO_API i32 lan_listen_server_rsg(const lan_listen_hook_intf_s *hook)
{
    if (hook == nullptr) {
        PR_ERR("paran is null");
        return OPRT_INVALID_PARM;
    }
    // A registration before the first start makes the table itself.
    const i32 rc = init_listen_server();
    if (rc != OPRT_OK) {
        return rc;
    }
    ListenServ *ls = listen_serv();
    {
        MutexGuard g(ls->mu);
        if (ls->reg_cnt >= kMaxHooks) {
            PR_ERR("listen_serv num is full");
            return OPRT_COM_ERROR;
        }
        ls->reg[ls->reg_cnt++] = *hook;
    }
    MutexGuard l(life());
    if (g_srv != nullptr && g_srv->wake_fd >= 0) {
        vexo_hal_net_send_to(g_srv->wake_fd, "w", 1, loopback(), kPort);
    }
    return OPRT_OK;
}

