// The CoAP helper: one endpoint per record, driven by its own thread, with
// senders on any thread. The library takes no lock of its own, so every
// call into it here is made under the endpoint's mutex; the wait for
// datagrams is made outside it.
#include "vexo_coap_helper.h"
#include "vexo_coap_helper_priv.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "coap_port.h"
#include "mem_pool.h"
#include "settings.h"
#include "uni_dns_cache.h"
#include "uni_log.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

// Also bounds how long vx_coap_server_stop waits for an idle loop, since quit is read only between
// turns.
constexpr u32 kMaxWaitMs = 2000;
constexpr u32 kStackSize = 6144;
constexpr u32 kPriority = 3;
constexpr u16 kDefaultPort = 5683;
constexpr u16 kUriPath = COAP_OPTION_URI_PATH;
// Requests in flight per endpoint.
constexpr size_t kPendingMax = 64;

// A request waiting for its answer, recognised by session and message id together. The entries are
// read and changed under the endpoint's lock.
struct Pending {
    bool used;
    bool confirmable;
    coap_mid_t mid;
    coap_session_t *session;  // identity only, never dereferenced
    vx_coap_response_handler_t handler;
    // The value of Endpoint::sequence when the entry was made; the lower one is the older request.
    u32 age;
};

// The caller's record first, so that a record pointer is an endpoint
// pointer.
struct Endpoint {
    vx_coap_ctx_s pub;
    mutex_handle lock;
    // Set by vx_coap_server_stop, read by the thread before each turn of its loop.
    std::atomic<bool> quit;
    // The thread's last write to the record; once it is true the record may be freed.
    std::atomic<bool> ended;
    Pending pending[kPendingMax];
    u32 sequence;
};

// Valid only for records handed out by vx_coap_server_start: a vx_coap_ctx_s built elsewhere has
// no lock or pending table behind it.
Endpoint *endpoint_of(vx_coap_ctx_s *ctx)
{
    return reinterpret_cast<Endpoint *>(ctx);
}

// Reads back the pointer that make_context stored as the context's application data.
Endpoint *endpoint_of_context(coap_context_t *ctx)
{
    return static_cast<Endpoint *>(coap_get_app_data(ctx));
}

// The 4.2-shaped handlers of one resource, in method order.
struct MethodSet {
    // Slots are 0 POST, 1 GET, 2 PUT and 3 DELETE; vx_coap_add_resource must register
    // method_trampoline with the same numbers.
    vx_coap_method_handler_t handler[4];
};

// The library calls a plain function pointer that does not say which slot to use, so the slot is
// fixed at compile time, one instance per method. The casts only drop const to fit the handler
// type; the request and query stay read-only.
template <int Index>
void method_trampoline(coap_resource_t *resource, coap_session_t *session, const coap_pdu_t *request,
                       const coap_string_t *query, coap_pdu_t *response)
{
    const auto *set = static_cast<const MethodSet *>(coap_resource_get_userdata(resource));
    if (set == nullptr || set->handler[Index] == nullptr) {
        return;
    }
    coap_bin_const_t token = coap_pdu_get_token(request);
    // This token record lives on the stack and points at the request's bytes, so a handler that
    // needs it later must copy it.
    coap_binary_t tok{token.length, const_cast<u8 *>(token.s)};
    set->handler[Index](coap_session_get_context(session), resource, session, const_cast<coap_pdu_t *>(request),
                        &tok, const_cast<coap_string_t *>(query), response);
}

// Takes the entry of the request this answer belongs to: by message id
// (piggybacked answers and resets), else by the request's own session
// (a separate answer carries a new id).
bool take_pending(Endpoint *ep, coap_session_t *session, coap_mid_t mid, Pending *out)
{
    Pending *by_session = nullptr;
    for (Pending &p : ep->pending) {
        if (!p.used) {
            continue;
        }
        // Message ids are numbered per session, so an equal id on another session is a different
        // request.
        if (p.mid == mid && p.session == session) {
            *out = p;
            p.used = false;
            return true;
        }
        // The fallback picks the oldest request of the session. With entries of age 3 and 5 and an
        // answer whose id matches neither, the one of age 3 is taken.
        if (p.session == session && (by_session == nullptr || p.age < by_session->age)) {
            by_session = &p;
        }
    }
    if (by_session != nullptr) {
        *out = *by_session;
        by_session->used = false;
        return true;
    }
    return false;
}

// false when the table is full of confirmable requests (each ends by an
// answer or the library's give-up); a non-confirmable one may never be
// answered, so the oldest of those makes room.
bool add_pending(Endpoint *ep, coap_session_t *session, coap_mid_t mid, bool confirmable,
                 vx_coap_response_handler_t handler)
{
    Pending *slot = nullptr;
    // A free entry ends the search and replaces any candidate found before it. With no free entry,
    // the non-confirmable one with the lowest age is reused: of ages 7 and 12, the 7 goes.
    for (Pending &p : ep->pending) {
        if (!p.used) {
            slot = &p;
            break;
        }
        if (!p.confirmable && (slot == nullptr || p.age < slot->age)) {
            slot = &p;
        }
    }
    if (slot == nullptr) {
        return false;
    }
    if (slot->used) {
        PR_WARN("coap request %d forgotten: too many in flight", slot->mid);
    }
    *slot = Pending{true, confirmable, mid, session, handler, ++ep->sequence};
    return true;
}

// Called by the library from coap_io_process inside run_once, so the endpoint's lock is already
// held and must not be taken again. The entry is copied out and released before the handler runs.
coap_response_t response_trampoline(coap_session_t *session, const coap_pdu_t *sent, const coap_pdu_t *received,
                                    const coap_mid_t mid)
{
    coap_context_t *ctx = coap_session_get_context(session);
    Endpoint *ep = endpoint_of_context(ctx);
    // When the library still holds the request, its id is the one add_pending stored; the id of a
    // separate answer would not match.
    const coap_mid_t key = sent != nullptr ? coap_pdu_get_mid(sent) : mid;
    Pending p{};
    if (ep == nullptr || !take_pending(ep, session, key, &p)) {
        PR_DEBUG("coap response %d for no request", mid);
        // An answer without an entry is still accepted, because a failure result would make the
        // library send the peer a reset.
        return COAP_RESPONSE_OK;
    }
    if (p.handler != nullptr) {
        p.handler(ctx, session, const_cast<coap_pdu_t *>(sent), const_cast<coap_pdu_t *>(received), mid);
    }
    return COAP_RESPONSE_OK;
}

void nack_trampoline(coap_session_t *session, const coap_pdu_t *sent, coap_nack_reason_t reason, const coap_mid_t mid)
{
    // The entry has to stay in the table here, or a later answer to a resend would find no
    // handler.
    if (reason == COAP_NACK_ICMP_ISSUE) {
        return;  // the library keeps resending
    }
    coap_context_t *ctx = coap_session_get_context(session);
    Endpoint *ep = endpoint_of_context(ctx);
    Pending p{};
    if (ep == nullptr || !take_pending(ep, session, sent != nullptr ? coap_pdu_get_mid(sent) : mid, &p)) {
        return;
    }
    PR_ERR("coap request %d unanswered, reason %d", mid, static_cast<int>(reason));
    if (p.handler != nullptr) {
        p.handler(ctx, session, const_cast<coap_pdu_t *>(sent), nullptr, mid);
    }
}

coap_address_t ipv4_address(u32 ip, u16 port)
{
    coap_address_t addr;
    coap_address_init(&addr);
    addr.addr.sin.sin_family = AF_INET;
    addr.addr.sin.sin_addr.s_addr = htonl(ip);
    addr.addr.sin.sin_port = htons(port);
    addr.size = sizeof(addr.addr.sin);
    return addr;
}

// A local_addr of 0 binds to any address. The port must fit 16 bits, since the cast keeps only the
// low ones.
coap_address_t endpoint_address(const Endpoint *ep)
{
    return ipv4_address(ep->pub.local_addr, static_cast<u16>(ep->pub.port));
}

// A session to the peer from the endpoint's address, held once more by the
// caller. Requests in flight to one peer share one session: two sockets on
// the same local address and connected to the same peer would split its
// answers between them. The shared session sends as many confirmable
// requests at once as the endpoint lets wait, as one session per request did.
coap_session_t *session_to(coap_context_t *ctx, const coap_address_t *local, const coap_address_t *peer)
{
    // The lookup adds no reference, while a new client session comes with one, so the reference is
    // taken here to leave the caller exactly one to release on both paths. Sessions the peer
    // opened towards this endpoint are not of the client type and are passed over.
    coap_session_t *open = coap_session_get_by_peer(ctx, peer, 0);
    if (open != nullptr && coap_session_get_type(open) == COAP_SESSION_TYPE_CLIENT) {
        return coap_session_reference(open);
    }
    coap_session_t *made = coap_new_client_session(ctx, local, peer, COAP_PROTO_UDP);
    if (made != nullptr) {
        // The protocol's default is one outstanding confirmable request per peer; the rest would
        // queue behind it.
        coap_session_set_nstart(made, static_cast<uint16_t>(kPendingMax));
    }
    return made;
}

// Runs with the endpoint's lock held. The application data is set because both trampolines find
// their endpoint through it. Null means that there is no context or that the port could not be
// bound.
coap_context_t *make_context(Endpoint *ep)
{
    coap_context_t *ctx = coap_new_context(nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    const coap_address_t addr = endpoint_address(ep);
    if (coap_new_endpoint(ctx, &addr, COAP_PROTO_UDP) == nullptr) {
        coap_free_context(ctx);
        return nullptr;
    }
    coap_set_app_data(ctx, ep);
    coap_register_response_handler(ctx, response_trampoline);
    coap_register_nack_handler(ctx, nack_trampoline);
    return ctx;
}

// Owns the CoAP context from creation to release. It publishes the context under the lock, lets
// init add resources, turns the loop until quit or an error, then withdraws and frees the context
// under the lock again.
void server_thread(void *arg)
{
    auto *ep = static_cast<Endpoint *>(arg);
    PR_DEBUG("vx coap server thread is started ..");
    // Has to come before the first context is made.
    vexo::coap::library_start();
    ep->pub.local_port = static_cast<u16>(ep->pub.port);
    PR_NOTICE("p_server_ctx->port is :%d", static_cast<int>(ep->pub.port));
    coap_context_t *ctx = nullptr;
    {
        vexo::MutexGuard guard(ep->lock);
        ctx = make_context(ep);
        ep->pub.coap_ctx = ctx;
    }
    if (ctx == nullptr) {
        PR_ERR("coap context on port %u fail", static_cast<unsigned>(ep->pub.port));
    } else {
        // Called without the lock because vx_coap_add_resource takes it itself. The result is
        // ignored, so a failing init does not stop the loop.
        if (ep->pub.init_cb != nullptr) {
            (void)ep->pub.init_cb(&ep->pub);
        }
        while (!ep->quit.load()) {
            // A result of 0 or more is the length of the turn in milliseconds; only a negative one
            // ends the loop.
            const i32 rc = vexo::coap::run_once(ctx, ep->lock, kMaxWaitMs);
            if (rc < 0) {
                PR_ERR("coap run result:%d err", rc);
                break;
            }
        }
        // Clearing the pointer, freeing the context and emptying the table form one step under the
        // lock. A sender therefore finds either a live context or null, never a freed one.
        vexo::MutexGuard guard(ep->lock);
        ep->pub.coap_ctx = nullptr;
        coap_free_context(ctx);
        // The requests of a freed context end unanswered.
        for (Pending &p : ep->pending) {
            p.used = false;
        }
    }
    (void)DeleteThrdHandle(ep->pub.thread);
    PR_ERR("coap server thread is exit.. should not enter here");
    // Nothing may touch ep after this store: vx_coap_server_stop releases the mutex and the memory
    // as soon as it sees it. The guard above has already left its scope.
    ep->ended.store(true);
}

// Splits path into its segments; false when a buffer cannot be had.
bool path_options(const coap_str_const_t &path, coap_optlist_t **chain)
{
    // An empty path is a success that adds no option.
    if (path.length == 0) {
        return true;
    }
    unsigned char buf[256];
    size_t buflen = sizeof(buf);
    // Writes each segment to buf as an encoded option. For "a/bc" n is 2, and the cursor below
    // moves by 2 bytes, then by 3: one header byte plus the text.
    const int n = coap_split_path(path.s, path.length, buf, &buflen);
    unsigned char *at = buf;
    for (int i = 0; i < n; ++i) {
        const u16 len = static_cast<u16>(coap_opt_length(at));
        PR_NOTICE("option:%.*s", static_cast<int>(len), reinterpret_cast<const char *>(coap_opt_value(at)));
        coap_optlist_t *opt = coap_new_optlist(kUriPath, len, coap_opt_value(at));
        if (opt == nullptr) {
            // Segments already inserted stay in the chain, which the caller deletes.
            return false;
        }
        coap_insert_optlist(chain, opt);
        at += coap_opt_size(at);
    }
    return true;
}

}  // namespace

// On success the record belongs to the running endpoint and *out is set; on failure *out is left
// alone. The thread may call init before *out is written, so init must use the ctx it is given.
VEXO_API i32 vx_coap_server_start(vx_coap_ctx_s **out, u32 port, int (*init)(vx_coap_ctx_s *ctx))
{
    if (out == nullptr || init == nullptr) {
        PR_ERR("input invalid");
        return OPRT_INVALID_PARM;
    }
    void *mem = Malloc(sizeof(Endpoint));
    if (mem == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    memset(mem, 0, sizeof(Endpoint));
    // The atomics need a constructor, which zeroed memory alone does not provide.
    auto *ep = new (mem) Endpoint{};
    ep->pub.port = port;
    ep->pub.init_cb = init;
    i32 rc = vexo_hal_mutex_create_init(&ep->lock);
    if (rc != 0) {
        PR_ERR("create mutex fail. %d", rc);
        ep->~Endpoint();
        Free(mem);
        return rc;
    }
    const thrd_param_s param{kStackSize, kPriority, "coap_server"};
    rc = CreateAndStart(&ep->pub.thread, nullptr, nullptr, server_thread, ep, &param);
    if (rc != 0) {
        PR_ERR("create thread fail. %d", rc);
        // The thread did not start, so nothing else can hold the lock or the record, and both can
        // be released here.
        vexo_hal_mutex_release(ep->lock);
        ep->~Endpoint();
        Free(mem);
        return rc;
    }
    *out = &ep->pub;
    return 0;
}

VEXO_API i32 vx_coap_add_resource(vx_coap_ctx_s *ctx, const char *path, vx_coap_method_handler_t post,
                                  vx_coap_method_handler_t get, vx_coap_method_handler_t put,
                                  vx_coap_method_handler_t del)
{
    if (ctx == nullptr) {
        return OPRT_INVALID_PARM;
    }
    Endpoint *ep = endpoint_of(ctx);
    // Held to the end, so the context checked below cannot be withdrawn while the resource is
    // being added.
    vexo::MutexGuard guard(ep->lock);
    if (ctx->coap_ctx == nullptr) {
        PR_ERR("no coap context");
        return OPRT_INVALID_PARM;
    }
    auto *set = static_cast<MethodSet *>(Malloc(sizeof(MethodSet)));
    if (set == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *set = MethodSet{{post, get, put, del}};
    PR_DEBUG("add coap resource. path:%s", path != nullptr ? path : "");
    coap_str_const_t *name = coap_new_str_const(reinterpret_cast<const u8 *>(path != nullptr ? path : ""),
                                                path != nullptr ? strlen(path) : 0);
    // With this flag the resource owns the name and frees it. Until the resource exists the name
    // is still ours, hence the delete on the failure path.
    coap_resource_t *res = name != nullptr ? coap_resource_init(name, COAP_RESOURCE_FLAGS_RELEASE_URI) : nullptr;
    if (res == nullptr) {
        coap_delete_str_const(name);
        Free(set);
        return OPRT_MALLOC_FAILED;
    }
    // Owned by the resource for the process's life (resources are never
    // removed while the endpoint runs).
    coap_resource_set_userdata(res, set);
    // Methods with a null handler stay unregistered, and that is what makes the library answer
    // 4.05 for them.
    if (post != nullptr) {
        coap_register_handler(res, COAP_REQUEST_POST, method_trampoline<0>);
    }
    if (get != nullptr) {
        coap_register_handler(res, COAP_REQUEST_GET, method_trampoline<1>);
    }
    if (put != nullptr) {
        coap_register_handler(res, COAP_REQUEST_PUT, method_trampoline<2>);
    }
    if (del != nullptr) {
        coap_register_handler(res, COAP_REQUEST_DELETE, method_trampoline<3>);
    }
    coap_add_resource(ctx->coap_ctx, res);
    return 0;
}

// Parsing, name lookup and option building happen before the lock is taken, so a slow lookup does
// not hold up the endpoint's thread. Session, PDU, table entry and send then run in one locked
// stretch.
VEXO_API i32 vx_coap_send_custom_msg(vx_coap_ctx_s *ctx, const char *uri, u8 code, u8 type, const char *payload,
                                     const vx_coap_option_s *options, u32 count, vx_coap_response_handler_t handler)
{
    if (ctx == nullptr || uri == nullptr || (options == nullptr && count > 0)) {
        return OPRT_INVALID_PARM;
    }
    coap_uri_t parts;
    // The parts point into uri and are not terminated, so they are logged with a length and the
    // host is copied.
    if (coap_split_uri(reinterpret_cast<const u8 *>(uri), strlen(uri), &parts) != 0) {
        PR_ERR("bad uri");
        return OPRT_COM_ERROR;
    }
    const u16 port = parts.port != 0 ? parts.port : kDefaultPort;
    PR_DEBUG("url:%s port:%d host:%.*s path:%.*s query:%.*s", uri, port, static_cast<int>(parts.host.length),
             parts.host.s, static_cast<int>(parts.path.length), parts.path.s, static_cast<int>(parts.query.length),
             parts.query.s);
    char *host = static_cast<char *>(Malloc(static_cast<u32>(parts.host.length + 1)));
    if (host == nullptr) {
        PR_ERR("malloc fail. %d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    memcpy(host, parts.host.s, parts.host.length);
    host[parts.host.length] = '\0';
    u32 ip = 0;
    if ((host[0] >= 'a' && host[0] <= 'z') || (host[0] >= 'A' && host[0] <= 'Z')) {
        const i32 rc = unw_gethostbyname(host, &ip);
        if (rc != 0) {
            PR_ERR("Host To IP Fail %d %s", rc, host);
            Free(host);
            return OPRT_COM_ERROR;
        }
    } else {
        ip = vexo_hal_net_str2addr(host);
    }
    PR_DEBUG("Host To Addr Success. %s -> %u", host, ip);
    Free(host);

    // Caller's options first, then the path's segments; the list keeps
    // equal numbers in insertion order and sorts by number when added.
    coap_optlist_t *chain = nullptr;
    for (u32 i = 0; i < count; ++i) {
        coap_optlist_t *opt = coap_new_optlist(options[i].num, options[i].len, options[i].value);
        if (opt == nullptr) {
            coap_delete_optlist(chain);
            return OPRT_MALLOC_FAILED;
        }
        coap_insert_optlist(&chain, opt);
    }
    if (!path_options(parts.path, &chain)) {
        PR_ERR("malloc fail. %d should not enter here..", OPRT_MALLOC_FAILED);
        coap_delete_optlist(chain);
        return OPRT_MALLOC_FAILED;
    }

    const coap_address_t dst = ipv4_address(ip, port);
    Endpoint *ep = endpoint_of(ctx);
    // A request leaves from the endpoint's own address and port: a peer
    // answers there and may ask the endpoint's resources back at the
    // address the request came from.
    const coap_address_t local = endpoint_address(ep);
    // Kept until return on every path. It covers the check of coap_ctx as well as its use, and
    // keeps answers from being processed before the entry is in place.
    vexo::MutexGuard guard(ep->lock);
    coap_session_t *session = ctx->coap_ctx != nullptr ? session_to(ctx->coap_ctx, &local, &dst) : nullptr;
    if (session == nullptr) {
        PR_ERR("Coap Create Session Fail");
        coap_delete_optlist(chain);
        return OPRT_COM_ERROR;
    }
    const i64 ack_ms = vexo::settings::num(vexo::settings::Key::CoapAckTimeoutMs);
    const i64 retries = vexo::settings::num(vexo::settings::Key::CoapMaxRetransmit);
    // 2500 ms becomes 2 whole seconds and 500 thousandths. Zero or less leaves the session's value
    // alone. Since sessions are shared by peer, a change reaches other requests on this one too.
    if (ack_ms > 0) {
        coap_session_set_ack_timeout(session, coap_fixed_point_t{static_cast<uint16_t>(ack_ms / 1000),
                                                                 static_cast<uint16_t>(ack_ms % 1000)});
    }
    // 0 is a real setting, sent once and never resent; a negative value leaves the session's count
    // as it is.
    if (retries >= 0) {
        coap_session_set_max_retransmit(session, static_cast<unsigned int>(retries));
    }
    coap_pdu_t *pdu = coap_pdu_init(static_cast<coap_pdu_type_t>(type), static_cast<coap_pdu_code_t>(code),
                                    coap_new_message_id(session), coap_session_max_pdu_size(session));
    // From here on, each early return has to release the session reference and free whatever of
    // chain and PDU still exists.
    if (pdu == nullptr) {
        coap_delete_optlist(chain);
        coap_session_release(session);
        return OPRT_MALLOC_FAILED;
    }
    // A request without options has a null chain, which is skipped and not taken for a failed add.
    if (chain != nullptr && coap_add_optlist_pdu(pdu, &chain) == 0) {
        coap_delete_optlist(chain);
        coap_delete_pdu(pdu);
        coap_session_release(session);
        return OPRT_MALLOC_FAILED;
    }
    coap_delete_optlist(chain);
    if (payload != nullptr && coap_add_data(pdu, strlen(payload), reinterpret_cast<const u8 *>(payload)) == 0) {
        coap_delete_pdu(pdu);
        coap_session_release(session);
        return OPRT_MALLOC_FAILED;
    }
    // Read now because coap_send takes the PDU over and may free it.
    const coap_mid_t mid = coap_pdu_get_mid(pdu);
    // Done before sending, so that with a full table the PDU can still be dropped unsent.
    if (!add_pending(ep, session, mid, type == COAP_MESSAGE_CON, handler)) {
        PR_ERR("too many coap requests in flight");
        coap_delete_pdu(pdu);
        coap_session_release(session);
        return VX_COAP_TOO_MANY_PENDING;
    }
    // The library has taken the PDU even when the send fails, so it must not be deleted here.
    if (coap_send(session, pdu) == COAP_INVALID_MID) {
        PR_ERR("coap send %d fail", mid);
        // Takes the entry back out: the caller learns of the failure from the result, and the slot
        // would otherwise stay occupied.
        Pending dropped{};
        (void)take_pending(ep, session, mid, &dropped);
        coap_session_release(session);
        return OPRT_COM_ERROR;
    }
    // A confirmable request keeps its session until it is answered.
    coap_session_release(session);
    return 0;
}

// Blocks until the thread has ended, then frees the record, after which ctx is invalid. It must
// not be called from init or a handler: those run on the thread it waits for, so ended would never
// come. No other call may be using the record at that time.
void vx_coap_server_stop(vx_coap_ctx_s *ctx)
{
    Endpoint *ep = endpoint_of(ctx);
    ep->quit.store(true);
    while (!ep->ended.load()) {
        vexo_hal_system_sleep(10);
    }
    vexo_hal_mutex_release(ep->lock);
    ep->~Endpoint();
    Free(ep);
}

// Counts confirmable and non-confirmable entries alike.
u32 vx_coap_pending_count(vx_coap_ctx_s *ctx)
{
    Endpoint *ep = endpoint_of(ctx);
    vexo::MutexGuard guard(ep->lock);
    u32 n = 0;
    for (const Pending &p : ep->pending) {
        n += p.used ? 1 : 0;
    }
    return n;
}

// False before the context is made, when the port could not be bound and after the endpoint ended.
// It can turn true while init is still adding resources, because the context is published first.
bool vx_coap_ready(vx_coap_ctx_s *ctx)
{
    if (ctx == nullptr) {
        return false;
    }
    Endpoint *ep = endpoint_of(ctx);
    vexo::MutexGuard guard(ep->lock);
    return ctx->coap_ctx != nullptr;
}
