// UDP RPC endpoint: socket, payload encryption, method registry and the
// three kinds of call over the frame layer.
#include "rpc_udp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mem_pool.h"
#include "uni_dns_cache.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace {

// Highest byte first, the order in which rpc_inet_ntoa_r prints an address.
constexpr unw_ip_addr kLoopback = 0x7F000001u;
constexpr u32 kLanDatagramMax = 1024;

// A LAN peer reads one datagram of at most 1024 bytes: a longer frame
// would be cut and retried in vain, so it is refused before sending.
bool too_long_for_lan(const vexo_rpc_s *rpc, u32 payload_len)
{
    // Other endpoint types pass at any length. A LAN frame of exactly 1024 bytes, overhead
    // included, still goes out; 1025 is refused.
    if (rpc->type == RPC_LAN && payload_len + BRC_OVERHEAD > kLanDatagramMax) {
        PR_ERR("rpc frame of %u bytes exceeds the LAN datagram", unsigned(payload_len + BRC_OVERHEAD));
        return true;
    }
    return false;
}

// Reads back the pointer that vexo_rpc_init stored in the frame layer with command 0. The result
// is null if none is set.
vexo_rpc_s *endpoint_of(brc_hand_s *h)
{
    void *p = nullptr;
    brc_control(h, 1, &p);
    return static_cast<vexo_rpc_s *>(p);
}

// Returned by value, so concurrent calls do not share a text buffer. Dotted text needs at most 16
// bytes with its NUL.
struct Text {
    char buf[24] = {};
};

Text addr_text(unw_ip_addr a)
{
    Text t;
    rpc_inet_ntoa_r(a, t.buf, sizeof(t.buf) - 1);
    return t;
}

// Host text "[scheme//]host:port" (LAN: the port part is optional).
i32 host_parse(vexo_rpc_s *rpc, const char *host)
{
    if (host == nullptr) {
        // A LAN endpoint may start without a peer: its calls can name a target, or
        // vexo_rpc_host_custom_set can supply the address later.
        if (rpc->type == RPC_LAN) {
            rpc->peer_addr = 0;
            rpc->peer_port = 0;
            return 0;
        }
        PR_ERR("host is null");
        return OPRT_COM_ERROR;
    }
    const size_t n = strlen(host);
    char *copy = static_cast<char *>(Malloc(u32(n + 1)));
    if (copy == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memcpy(copy, host, n + 1);
    char *from = strstr(copy, "//");
    // The search starts behind "//", so the colon of a scheme is not mistaken for the one before
    // the port.
    char *colon = strchr(from != nullptr ? from + 2 : copy, ':');
    if (colon == nullptr && rpc->type != RPC_LAN) {
        PR_ERR("host err %s, port can't find", host);
        Free(copy);
        return OPRT_COM_ERROR;
    }
    u32 port = 0;
    if (colon != nullptr) {
        *colon = '\0';
        // Cutting at the colon leaves the part before it for the name lookup. Text without digits
        // after the colon gives port 0.
        port = u32(strtoul(colon + 1, nullptr, 10));
    }
    u32 addr = 0;
    const i32 rc = unw_gethostbyname(copy, &addr);
    Free(copy);
    if (rc != 0) {
        PR_ERR("gethostbyname failed");
        return OPRT_COM_ERROR;
    }
    rpc->peer_addr = addr;
    rpc->peer_port = port;
    return 0;
}

// Sends one finished frame for the frame layer, which calls it through the pointer given in
// vexo_rpc_init.
i32 udp_send(brc_hand_s *h, const char *peer, u16 port, const u8 *frame, u32 len)
{
    vexo_rpc_s *rpc = endpoint_of(h);
    if (rpc == nullptr) {
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("vexo_hal_net_send ip -> %s", peer);
    const unw_ip_addr addr = vexo_hal_net_str2addr(peer);
    // Port 0 means no port was named for this frame, and the endpoint's current peer port is used.
    const u16 to_port = port != 0 ? port : u16(rpc->peer_port);
    const i32 sent = vexo_hal_net_send_to(rpc->socket, frame, len, addr, to_port);
    if (sent < 0) {
        PR_ERR("sendto Failed,len:%d ret:%d,errno:%d ", int(len), int(sent), int(vexo_hal_net_get_errno()));
        return OPRT_COM_ERROR;
    }
    // A datagram sent short is useless to the receiver, so it counts as a failure too.
    return u32(sent) == len ? 0 : OPRT_COM_ERROR;
}

// Decrypts (with a key) or copies a payload into a NUL-terminated text.
i32 payload_text(const u8 *payload, u32 len, const u8 *key, char **out)
{
    *out = nullptr;
    if (key != nullptr) {
        u8 *plain = nullptr;
        u32 plain_len = 0;
        // An empty payload cannot be valid ciphertext, so it is refused before the decoder sees
        // it.
        if (len == 0 || aes128_ecb_decode(payload, i32(len), &plain, &plain_len, key) != 0) {
            PR_ERR("rpc aes decrypt failed");
            return OPRT_COM_ERROR;
        }
        // With well-formed padding the text ends before it; otherwise the
        // parser stops at the end of the JSON value anyway.
        const i32 actual = aes_get_actual_length(plain, i32(plain_len));
        if (actual >= 0) {
            plain[actual] = '\0';
        }
        *out = reinterpret_cast<char *>(plain);
        return 0;
    }
    // The payload is not a C string, so an unencrypted one is copied with room for the NUL that
    // the parser needs.
    char *copy = static_cast<char *>(Malloc(len + 1));
    if (copy == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    if (len != 0) {
        memcpy(copy, payload, len);
    }
    copy[len] = '\0';
    *out = copy;
    return 0;
}

// The key is used just to tell the allocators apart: decrypted text belongs to the AES library,
// copied text to Malloc. Pass the same key as to payload_text.
void free_text(char *text, const u8 *key)
{
    if (key != nullptr) {
        aes_free_data(reinterpret_cast<u8 *>(text));
    } else {
        Free(text);
    }
}

// Serves one incoming request: decrypt, parse, look up the method, run its handler, then send the
// printed answer under the key the request came with. A payload that cannot be decrypted gets no
// answer at all.
void rpc_data_recv_cb(brc_hand_s *h, const brc_msg_s *msg, const u8 *payload, u32 len, u16 seqno, const u8 *key,
                      u8 respond)
{
    vexo_rpc_s *rpc = endpoint_of(h);
    if (rpc == nullptr) {
        return;
    }
    char *text = nullptr;
    if (key != nullptr) {
        PR_DEBUG("rpc aes decrypt equest");
    }
    if (payload_text(payload, len, key, &text) != 0) {
        return;
    }
    PR_DEBUG("request  seqno %d - > %s\r\n", int(seqno), text);
    jrpc_s request = {};
    jrpc_s response = {};
    const i32 parsed = jrpc_parse(&request, text);
    const char *method = nullptr;
    // Text that is not JSON and JSON that is not a request get different error replies, so the two
    // parse results are told apart here.
    if (parsed == JRPC_PARSE_ERROR) {
        jrpc_make_parse_error_msg(&response);
    } else if (parsed != 0 || jrpc_read_method(&request, &method) != 0) {
        // A response or an error sent as a request names no method.
        jrpc_make_invalid_request_msg(&response);
    } else {
        void *value = nullptr;
        rpc_method_s *m = nullptr;
        {
            vexo::MutexGuard g(rpc->mutex);
            // hashmap_get returns 0 when the name is registered; m stays null otherwise and leads
            // to the "method not found" reply.
            if (hashmap_get(rpc->methods, method, &value) == 0) {
                m = static_cast<rpc_method_s *>(value);
            }
        }
        if (m != nullptr) {
            // The handler gets the request, the sender's address and an empty response. A handler
            // that leaves response.root null sends no answer.
            m->handler(&request, m->user_data, vexo_hal_net_str2addr(msg->com_key), &response);
        } else {
            jrpc_make_method_not_found_msg(&response);
        }
    }
    // method was read from the request, so the request can go only after the lookup and the
    // handler are done.
    jrpc_delete(&request);
    free_text(text, key);
    if (response.root == nullptr) {
        return;
    }
    // A notification still runs its handler, but whatever the handler or an error branch put in
    // response is dropped.
    if (respond == 0) {
        jrpc_delete(&response);
        return;
    }
    char *out = jrpc_print(&response);
    jrpc_delete(&response);
    if (out == nullptr) {
        PR_ERR("jrpc print error");
        return;
    }
    PR_DEBUG("response seqno %d - > %s\r\n", int(seqno), out);
    const u8 *bytes = reinterpret_cast<const u8 *>(out);
    u32 n = u32(strlen(out));
    u8 *cipher = nullptr;
    if (key != nullptr) {
        PR_DEBUG("rpc aes encrypt result");
        // n goes in by value as the text length and comes back as the cipher length, so the checks
        // and the send below use the encrypted size.
        if (aes128_ecb_encode(bytes, i32(n), &cipher, &n, key) != 0) {
            PR_ERR("rpc aes encrypt failed");
            Free(out);
            return;
        }
        bytes = cipher;
    }
    // An oversized answer is dropped, not cut, so the caller sees a missing reply.
    if (too_long_for_lan(rpc, n)) {
        aes_free_data(cipher);
        Free(out);
        return;
    }
    // The reply goes to the datagram's own sender, not to whoever sent last.
    rpc_serv_respsond_call_to(h, msg->com_key, msg->port, bytes, n, seqno, key);
    aes_free_data(cipher);
    Free(out);
}

// Shared by a waiting caller and rpc_result_cb. The caller allocates it and frees it after the
// semaphore has been posted.
struct rpc_sync_wait_s {
    i32 result;
    sem_handle sem;
    // The caller's own object, filled in by rpc_result_cb.
    jrpc_s *response;
};

// Carries the user's callback through the frame layer. rpc_result_async_cb frees it;
// vexo_rpc_call_async_to does so when the call was not accepted.
struct rpc_async_ctx_s {
    rpc_async_result_cb cb;
    void *user_data;
};

// Decrypts and parses a reply into h: 0, or -1.
i32 reply_parse(const u8 *payload, u32 len, const u8 *key, jrpc_s *h)
{
    char *text = nullptr;
    if (key != nullptr) {
        PR_DEBUG("rpc aes decrypt result");
    }
    if (payload_text(payload, len, key, &text) != 0) {
        return OPRT_COM_ERROR;
    }
    // The text is released right after parsing while h lives on, so h must not point into it.
    const i32 rc = jrpc_parse(h, text) == 0 ? 0 : OPRT_COM_ERROR;
    free_text(text, key);
    return rc;
}

// Completes a synchronous call on the thread that delivers the result. A nonzero status means no
// reply came, and the payload is then not looked at.
void rpc_result_cb(i32 status, const u8 *payload, u32 len, void *user_data, const u8 *key)
{
    rpc_sync_wait_s *w = static_cast<rpc_sync_wait_s *>(user_data);
    w->result = status != 0 ? RPC_NO_REPLY : reply_parse(payload, len, key, w->response);
    // The post has to come last: the woken caller reads result and then frees w.
    vexo_hal_semaphore_post(w->sem);
}

// Runs the user's callback with one of three outcomes: RPC_NO_REPLY, -1 for a reply that cannot be
// decrypted or parsed, or 0 with the reply. The reply pointer is null in the first two.
void rpc_result_async_cb(i32 status, const u8 *payload, u32 len, void *user_data, const u8 *key)
{
    rpc_async_ctx_s *ctx = static_cast<rpc_async_ctx_s *>(user_data);
    if (status != 0) {
        ctx->cb(RPC_NO_REPLY, nullptr, ctx->user_data);
    } else {
        jrpc_s reply = {};
        if (reply_parse(payload, len, key, &reply) != 0) {
            ctx->cb(-1, nullptr, ctx->user_data);
        } else {
            ctx->cb(0, &reply, ctx->user_data);
            // The reply ends with the callback, which must copy what it wants to keep.
            jrpc_delete(&reply);
        }
    }
    // ctx is gone after this, so the frame layer may report a result once per call.
    Free(ctx);
}

// The common start of the calls: the printed (and perhaps encrypted)
// request. Deletes the request unless keep. 0, -3 or -1.
i32 call_start(vexo_rpc_s *rpc, jrpc_s *request, bool keep, const u8 *key, u8 **out, u32 *out_len)
{
    char *text = jrpc_print(request);
    // The printed text is all that is needed from here on, so a consumed request is deleted before
    // the print result is checked. That way a failed print does not leak it.
    if (!keep) {
        jrpc_delete(request);
    }
    if (text == nullptr) {
        PR_ERR("jrpc print failed");
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("jrpc request %s", text);
    const u32 n = u32(strlen(text));
    // Both are needed: an endpoint without the flag sends plain text even when the target carries
    // a key.
    if ((rpc->flags & RPC_FLAG_ENCRYPT) != 0 && key != nullptr) {
        PR_DEBUG("rpc aes encrypt request");
        u8 *cipher = nullptr;
        u32 clen = 0;
        const i32 rc = aes128_ecb_encode(reinterpret_cast<const u8 *>(text), i32(n), &cipher, &clen, key);
        Free(text);
        if (rc != 0) {
            PR_ERR("rpc aes encrypt failed");
            return OPRT_COM_ERROR;
        }
        // Copied into a Malloc buffer so one release serves both kinds.
        u8 *copy = static_cast<u8 *>(Malloc(clen));
        if (copy == nullptr) {
            aes_free_data(cipher);
            return OPRT_MALLOC_FAILED;
        }
        memcpy(copy, cipher, clen);
        aes_free_data(cipher);
        *out = copy;
        *out_len = clen;
    } else {
        *out = reinterpret_cast<u8 *>(text);
        *out_len = n;
    }
    // Checked after encryption because AES works in 16-byte blocks: 20 bytes of text take at least
    // 32 as ciphertext.
    if (too_long_for_lan(rpc, *out_len)) {
        Free(*out);
        *out = nullptr;
        return RPC_CALL_FAILED;
    }
    return 0;
}

// The start of the calls that always consume the request: a refused
// argument deletes it too.
i32 checked_start(vexo_rpc_s *rpc, const rpc_target_s *to, jrpc_s *request, bool args_ok, u8 **bytes, u32 *n)
{
    // Used by the asynchronous call and the notification; args_ok carries the caller's own test,
    // such as a callback that is not null.
    if (rpc == nullptr || to == nullptr || request == nullptr || !args_ok) {
        jrpc_delete(request);
        return OPRT_INVALID_PARM;
    }
    return call_start(rpc, request, false, to->key, bytes, n);
}

// The endpoint's peer and key as they are now; the key is copied to key.
rpc_target_s default_target(vexo_rpc_s *rpc, u8 key[16])
{
    // Address, port and key are taken under one lock, so a call cannot mix an old peer with a new
    // key. The target points at the caller's buffer, which must live as long as the call.
    vexo::MutexGuard g(rpc->mutex);
    memcpy(key, rpc->key, 16);
    return rpc_target_s{rpc->peer_addr, u16(rpc->peer_port), key};
}

// Receive loop of vexo_rpc_run. It has no exit, so the endpoint must stay valid from then on.
void recv_thread(void *arg)
{
    vexo_rpc_s *rpc = static_cast<vexo_rpc_s *>(arg);
    for (;;) {
        unw_ip_addr addr = 0;
        u16 port = 0;
        const i32 n = vexo_hal_net_recvfrom(rpc->socket, rpc->buf, rpc->buf_size, &addr, &port);
        PR_DEBUG("vexo_hal_net_recvfrom result %d, ip -> %x, port %d", int(n), unsigned(addr), int(port));
        // Errors and empty datagrams are skipped, and the loop goes back to receiving.
        if (n > 0) {
            rpc_data_recv_process(rpc, addr, port, u32(n));
        }
    }
}

// Releases what vexo_rpc_init had created so far and resets each field, so a second call finds
// nothing to release. The struct itself belongs to the caller.
void init_undo(vexo_rpc_s *rpc)
{
    if (rpc->methods != nullptr) {
        hashmap_free(rpc->methods);
        rpc->methods = nullptr;
    }
    if (rpc->socket >= 0) {
        vexo_hal_net_close(rpc->socket);
    }
    rpc->socket = -1;
    if (rpc->mutex != nullptr) {
        vexo_hal_mutex_release(rpc->mutex);
        rpc->mutex = nullptr;
    }
}

}  // namespace

char *rpc_inet_ntoa_r(unw_ip_addr addr, char *buf, i32 size)
{
    if (buf == nullptr || size <= 0) {
        return nullptr;
    }
    // The longest address is 15 characters, which with the NUL fills tmp exactly.
    char tmp[16];
    const int n = snprintf(tmp, sizeof(tmp), "%u.%u.%u.%u", unsigned(addr >> 24), unsigned((addr >> 16) & 0xFF),
                           unsigned((addr >> 8) & 0xFF), unsigned(addr & 0xFF));
    // A buffer too small for the whole text is left untouched and null is returned, so a cut
    // address cannot be mistaken for a real one.
    if (n < 0 || n + 1 > size) {
        return nullptr;
    }
    memcpy(buf, tmp, size_t(n) + 1);
    return buf;
}

// Prepares socket, method table, mutex and frame layer; receiving starts later, in vexo_rpc_run or
// in the caller's own thread. The struct is cleared first, so it must not be a live endpoint.
i32 vexo_rpc_init(vexo_rpc_s *rpc, u32 type, const char *host)
{
    if (rpc == nullptr) {
        return OPRT_COM_ERROR;
    }
    memset(rpc, 0, sizeof(*rpc));
    // Set before the first step that can fail: callers look at the socket to see whether there is
    // something to close.
    rpc->socket = -1;
    rpc->type = type;
    u16 local_port = 0;
    if (type == RPC_LOOPBACK) {
        const char *colon = host != nullptr ? strchr(host, ':') : nullptr;
        if (colon == nullptr) {
            PR_ERR("rpc loopif port get error");
            return OPRT_COM_ERROR;
        }
        // Loopback text is "local:peer". For "5000:5001" strtoul stops at the colon, so 5000 is
        // bound and 5001 becomes the peer port.
        local_port = u16(strtoul(host, nullptr, 10));
        rpc->peer_addr = kLoopback;
        rpc->peer_port = u32(strtoul(colon + 1, nullptr, 10));
    } else if (host_parse(rpc, host) != 0) {
        PR_ERR("rpc set host failed");
        return OPRT_COM_ERROR;
    }
    // The endpoint starts on the buffer inside the struct; vexo_rpc_control can replace it with a
    // larger one.
    rpc->buf = rpc->inline_buf;
    rpc->buf_size = RPC_INLINE_BUF;
    rpc->methods = hashmap_new(32);
    if (rpc->methods == nullptr) {
        PR_ERR("hashmap_new failed");
        return OPRT_COM_ERROR;
    }
    rpc->socket = vexo_hal_net_socket_create(PROTOCOL_UDP);
    if (rpc->socket < 0) {
        PR_ERR("unw_socket_create failed");
        init_undo(rpc);
        return OPRT_COM_ERROR;
    }
    vexo_hal_net_set_cloexec(rpc->socket);
    i32 rc = 0;
    switch (type) {
    case RPC_LOOPBACK:
        rc = vexo_hal_net_bind(rpc->socket, kLoopback, local_port);
        break;
    // A client is not bound to a fixed port.
    case RPC_CLIENT:
        break;
    case RPC_SERVER:
        // For a server the host text names the address to listen on. It is cleared after the bind,
        // since the peer port is learned from incoming datagrams.
        rc = vexo_hal_net_bind(rpc->socket, rpc->peer_addr, u16(rpc->peer_port));
        rpc->peer_addr = 0;
        rpc->peer_port = 0;
        break;
    case RPC_LAN:
        rc = vexo_hal_net_bind(rpc->socket, 0, RPC_LAN_PORT);
        // Replaces any port given in the host text: LAN peers talk on RPC_LAN_PORT.
        rpc->peer_port = RPC_LAN_PORT;
        break;
    default:
        PR_ERR("unknown error rpc->type %d", int(type));
        init_undo(rpc);
        return OPRT_COM_ERROR;
    }
    if (rc != 0) {
        PR_ERR("unw_bind failed");
        init_undo(rpc);
        return OPRT_COM_ERROR;
    }
    if (vexo_hal_mutex_create_init(&rpc->mutex) != 0) {
        PR_ERR("vexo_hal_mutex_create_init error");
        init_undo(rpc);
        return OPRT_COM_ERROR;
    }
    if (cr_and_init_brc_hand(udp_send, rpc_data_recv_cb, &rpc->brc) != 0) {
        PR_ERR("cr_and_init_brc_hand failed");
        init_undo(rpc);
        return OPRT_COM_ERROR;
    }
    // Links the frame layer back to this endpoint. udp_send and rpc_data_recv_cb find it through
    // endpoint_of, so this has to happen before any traffic.
    brc_control(rpc->brc, 0, rpc);
    if (type == RPC_LAN) {
        // A LAN frame is one datagram of at most 1024 bytes; longer claims
        // are not frames of this endpoint.
        u32 bound = kLanDatagramMax - BRC_OVERHEAD + BRC_LEN_MIN;
        brc_control(rpc->brc, 2, &bound);
        // Each datagram is checked alone: a keyless host that leaves partial
        // frames behind holds no reassembly slot a peer would need.
        u32 whole = 1;
        brc_control(rpc->brc, 3, &whole);
    }
    return 0;
}

// The thread uses rpc without owning it. Buffer size, flags and key are best set before this call.
i32 vexo_rpc_run(vexo_rpc_s *rpc, u32 stack, u32 priority)
{
    const thrd_param_s param = {stack, priority, "rpc"};
    return CreateAndStart(&rpc->thread, nullptr, nullptr, recv_thread, rpc, &param);
}

// Adjusts an endpoint by command number: 0 receive buffer size, 1 LAN peer, 2 encryption, 3 key, 6
// keep the request in synchronous calls. Unknown commands return 0 without effect.
i32 vexo_rpc_control(vexo_rpc_s *rpc, u32 cmd, void *arg)
{
    if (rpc == nullptr) {
        return OPRT_INVALID_PARM;
    }
    switch (cmd) {
    case 0: {
        const u32 size = arg != nullptr ? *static_cast<const u32 *>(arg) : 0;
        // The buffer can grow but not shrink, and buf_size is 16 bits wide, so sizes above 65535
        // are refused. A refused size, or a null arg read as 0, still returns 0.
        if (size < rpc->buf_size || size > 0xFFFF) {
            break;
        }
        vexo::MutexGuard g(rpc->mutex);
        if (rpc->buf != rpc->inline_buf) {
            // The inline buffer is part of the struct and must not be freed. The old buffer goes
            // before the new one exists, so no receive may be using it.
            Free(rpc->buf);
        }
        rpc->buf = static_cast<u8 *>(Malloc(size));
        rpc->buf_size = u16(size);
        if (rpc->buf == nullptr) {
            PR_NOTICE("rpc malloc %d size failed, use default buffer size %d", int(size), RPC_INLINE_BUF);
            // Falls back to the inline buffer, so buf stays valid and buf_size matches it; the
            // command still reports success.
            rpc->buf = rpc->inline_buf;
            rpc->buf_size = RPC_INLINE_BUF;
        }
        break;
    }
    case 1:
        return vexo_rpc_host_custom_set(rpc, static_cast<const char *>(arg));
    case 2:
        // Sets the flag, and no command clears it. It affects both directions: call_start
        // encrypts, and rpc_data_recv_process passes the key on.
        rpc->flags |= RPC_FLAG_ENCRYPT;
        break;
    case 3:
        if (arg != nullptr) {
            // Under the mutex, because default_target and rpc_data_recv_process copy the key from
            // other threads. arg must hold a full key.
            vexo::MutexGuard g(rpc->mutex);
            memcpy(rpc->key, arg, sizeof(rpc->key));
        }
        break;
    case 6:
        rpc->flags |= RPC_FLAG_KEEP_REQUEST;
        break;
    default:
        break;
    }
    return 0;
}

// Changes the default peer of a LAN endpoint, used by the calls that name no target. The port is
// left alone.
i32 vexo_rpc_host_custom_set(vexo_rpc_s *rpc, const char *host)
{
    if (host == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (rpc == nullptr || rpc->type != RPC_LAN) {
        PR_ERR("rpc type is ont coustom");
        return OPRT_COM_ERROR;
    }
    u32 addr = 0;
    // The lookup can take time, so it runs before the mutex is taken.
    if (unw_gethostbyname(host, &addr) != 0) {
        PR_ERR("gethostbyname failed");
        return OPRT_COM_ERROR;
    }
    vexo::MutexGuard g(rpc->mutex);
    rpc->peer_addr = addr;
    return 0;
}

// Registers a handler under name, replacing an earlier one. The name is kept as a pointer and not
// copied, so it must stay valid while registered; a string literal does.
i32 vexo_rpc_method_register(vexo_rpc_s *rpc, const char *name, rpc_method_cb handler, void *user_data)
{
    if (rpc == nullptr || name == nullptr || handler == nullptr) {
        return OPRT_COM_ERROR;
    }
    rpc_method_s *m = static_cast<rpc_method_s *>(Malloc(sizeof(rpc_method_s)));
    if (m == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *m = rpc_method_s{name, user_data, handler};
    vexo::MutexGuard g(rpc->mutex);
    void *old = nullptr;
    // The old record is removed first, and its own pointer is passed along to identify it. The map
    // does not own the records, so the old one is freed here.
    if (hashmap_get(rpc->methods, name, &old) == 0) {
        hashmap_remove(rpc->methods, name, old);
        Free(old);
    }
    const i32 rc = hashmap_put(rpc->methods, m->name, m);
    if (rc != 0) {
        PR_ERR("hashmap_put error:%d", int(rc));
        Free(m);
        return OPRT_COM_ERROR;
    }
    return 0;
}

// Sends a request and blocks until a result arrives. Refused arguments leave the request alone;
// otherwise it is deleted unless RPC_FLAG_KEEP_REQUEST is set. On 0 the caller owns the filled
// response.
i32 vexo_rpc_call_sync_to(vexo_rpc_s *rpc, const rpc_target_s *to, jrpc_s *request, jrpc_s *response, u32 timeout_s)
{
    if (rpc == nullptr || to == nullptr || request == nullptr || response == nullptr) {
        return RPC_CALL_FAILED;
    }
    u8 *bytes = nullptr;
    u32 n = 0;
    i32 rc = call_start(rpc, request, (rpc->flags & RPC_FLAG_KEEP_REQUEST) != 0, to->key, &bytes, &n);
    if (rc != 0) {
        return rc;
    }
    const Text peer = addr_text(to->addr);
    rpc_sync_wait_s *w = static_cast<rpc_sync_wait_s *>(Malloc(sizeof(rpc_sync_wait_s)));
    if (w == nullptr) {
        PR_ERR("rpc sync malloc failed");
        Free(bytes);
        return OPRT_MALLOC_FAILED;
    }
    *w = rpc_sync_wait_s{RPC_NO_REPLY, nullptr, response};
    if (vexo_hal_semaphore_create_init(&w->sem, 0, 1) != 0) {
        PR_ERR("rpc create sync sem failed");
        Free(w);
        Free(bytes);
        return RPC_CALL_FAILED;
    }
    rc = rpc_client_call_async_to(rpc->brc, peer.buf, to->port, bytes, n, timeout_s, rpc_result_cb, w, to->key);
    // Released as soon as the frame layer returns, so that layer must not keep a pointer to it.
    Free(bytes);
    if (rc != 0) {
        PR_ERR("rpc call failed %d", int(rc));
        // A call that was not accepted must not report a result later, because w is freed here.
        vexo_hal_semaphore_release(w->sem);
        Free(w);
        return RPC_CALL_FAILED;
    }
    // The wait has no limit of its own. It ends because the frame layer was given timeout_s and
    // reports a missing reply through rpc_result_cb.
    vexo_hal_semaphore_wait(w->sem);
    rc = w->result;
    // A reply that parses can still be an error object. That one is logged, deleted and turned
    // into RPC_ERROR_REPLY, so the caller has no response to release in that case.
    if (rc == 0 && response->kind != JRPC_RESPONSE) {
        if (response->kind == JRPC_ERROR) {
            i32 code = 0;
            const char *message = "";
            jrpc_read_error(response, &code, &message);
            PR_ERR("rpc recv system error -> code %d, message %s", int(code), message);
            jrpc_delete(response);
            rc = RPC_ERROR_REPLY;
        } else {
            rc = OPRT_COM_ERROR;
        }
    }
    vexo_hal_semaphore_release(w->sem);
    Free(w);
    return rc;
}

i32 vexo_rpc_call_sync(vexo_rpc_s *rpc, jrpc_s *request, jrpc_s *response, u32 timeout_s)
{
    if (rpc == nullptr) {
        return RPC_CALL_FAILED;
    }
    // The key lives on this stack frame, which is enough because the call below blocks until the
    // result is in.
    u8 key[16];
    const rpc_target_s to = default_target(rpc, key);
    return vexo_rpc_call_sync_to(rpc, &to, request, response, timeout_s);
}

// Sends a request and returns at once; the outcome arrives through cb. The request is consumed on
// every path, and cb is not run from here when an error is returned.
i32 vexo_rpc_call_async_to(vexo_rpc_s *rpc, const rpc_target_s *to, jrpc_s *request, rpc_async_result_cb cb,
                           void *user_data, u32 timeout_s)
{
    u8 *bytes = nullptr;
    u32 n = 0;
    i32 rc = checked_start(rpc, to, request, cb != nullptr, &bytes, &n);
    if (rc != 0) {
        return rc;
    }
    rpc_async_ctx_s *ctx = static_cast<rpc_async_ctx_s *>(Malloc(sizeof(rpc_async_ctx_s)));
    if (ctx == nullptr) {
        PR_ERR("rpc sync malloc failed");
        Free(bytes);
        return OPRT_MALLOC_FAILED;
    }
    *ctx = rpc_async_ctx_s{cb, user_data};
    // The frame layer takes its peer as text, the same form that rpc_data_recv_process_key uses
    // for senders.
    const Text peer = addr_text(to->addr);
    rc = rpc_client_call_async_to(rpc->brc, peer.buf, to->port, bytes, n, timeout_s, rpc_result_async_cb, ctx,
                                  to->key);
    Free(bytes);
    if (rc != 0) {
        PR_ERR("rpc call failed %d", int(rc));
        // No result will come for a refused call, so ctx is freed here instead of in
        // rpc_result_async_cb.
        Free(ctx);
    }
    return rc;
}

i32 vexo_rpc_call_async(vexo_rpc_s *rpc, jrpc_s *request, rpc_async_result_cb cb, void *user_data, u32 timeout_s)
{
    if (rpc == nullptr) {
        // Keeps the promise that the request is consumed even when there is no endpoint to send
        // with.
        jrpc_delete(request);
        return OPRT_INVALID_PARM;
    }
    u8 key[16];
    const rpc_target_s to = default_target(rpc, key);
    return vexo_rpc_call_async_to(rpc, &to, request, cb, user_data, timeout_s);
}

// One-way call: no context or callback is set up, so 0 means the frame layer accepted it, not that
// a peer handled it.
i32 vexo_rpc_call_notify_to(vexo_rpc_s *rpc, const rpc_target_s *to, jrpc_s *request)
{
    u8 *bytes = nullptr;
    u32 n = 0;
    i32 rc = checked_start(rpc, to, request, true, &bytes, &n);
    if (rc != 0) {
        return rc;
    }
    const Text peer = addr_text(to->addr);
    // Signed like every other frame, so a keyed receiver can accept it.
    rc = rpc_client_call_notify_to(rpc->brc, peer.buf, to->port, bytes, n, to->key);
    if (rc != 0) {
        PR_ERR("rpc_client_call_notify failed %d", int(rc));
    }
    Free(bytes);
    return rc;
}

i32 vexo_rpc_call_notify(vexo_rpc_s *rpc, jrpc_s *request)
{
    if (rpc == nullptr) {
        jrpc_delete(request);
        return OPRT_INVALID_PARM;
    }
    u8 key[16];
    const rpc_target_s to = default_target(rpc, key);
    return vexo_rpc_call_notify_to(rpc, &to, request);
}

// Feeds a received datagram to the frame layer. The bytes must already be in rpc->buf, and count
// is how many are valid. A null key means the datagram is handled without one.
i32 rpc_data_recv_process_key(vexo_rpc_s *rpc, unw_ip_addr sender, u32 port, u32 count, const u8 *key)
{
    // A count above buf_size would make the frame layer read past the buffer.
    if (rpc == nullptr || count == 0 || count > rpc->buf_size) {
        return OPRT_INVALID_PARM;
    }
    const Text peer = addr_text(sender);
    vexo::MutexGuard g(rpc->mutex);
    if (rpc->type != RPC_LAN) {
        // Later calls go to the port the last datagram came from.
        rpc->peer_port = port;
    }
    return brc_data_recv_process_from(rpc->brc, peer.buf, u16(port), rpc->buf, count, key);
}

// Variant for endpoints with a single key. It passes the endpoint's key when encryption is on and
// null otherwise.
i32 rpc_data_recv_process(vexo_rpc_s *rpc, unw_ip_addr sender, u32 port, u32 count)
{
    if (rpc == nullptr) {
        return OPRT_INVALID_PARM;
    }
    u8 key[16];
    {
        // The lock is released before the next call, which takes the same mutex itself.
        vexo::MutexGuard g(rpc->mutex);
        memcpy(key, rpc->key, sizeof(key));
    }
    return rpc_data_recv_process_key(rpc, sender, port, count, (rpc->flags & RPC_FLAG_ENCRYPT) != 0 ? key : nullptr);
}
