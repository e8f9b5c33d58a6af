// The TLS client adapter: runs a TLS 1.2 client handshake over a socket the
// caller connected, with the adapter's own socket callbacks (each wait for
// server data bounded by the caller's time-out), then hands the connection
// to the caller's transport for application data.
//
// Built on the packaged TLS library: it keeps a connection's CA chain and
// the server's certificate until disconnect, checks certificate validity
// dates, and takes its memory from the system heap (its allocator hook is
// not compiled in). The CA chain is shared by the connects made while the
// trust settings stay the same (tls_trust.cpp).
#include <limits.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <string.h>

#include "mem_pool.h"
#include "tls_mgr.h"
#include "uni_log.h"
#include "vexo_hal.h"

// The handshake receives on a non-blocking socket and sends on a blocking
// one (with the send time-out), and leaves it blocking. A socket the caller
// left non-blocking with a would-block condition pending stays as it is.
// The mode is switched only where the direction changes, not around each
// receive; what it is stays known here rather than asked at each receive.
enum class SocketMode : u8 {
    Untouched,  // not switched yet: as the caller left it
    Receiving,  // made non-blocking for receives
    Sending,    // made blocking again
    Kept,       // the caller's non-blocking mode, never changed
};

struct tls_conn_s {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    vexo::tls::ca_chain_s *ca_chain;  // a reference to the shared chain, or NULL
    mbedtls_x509_crt client_chain;
    mbedtls_pk_context client_key;
    i32 socket;
    i32 timeout;             // seconds, for each wait on the socket; 0 waits without limit
    SocketMode socket_mode;  // what the handshake made of the socket's mode so far
    bool reply_due;          // a send went out since the last receive
    mutex_handle write_lock;
    mutex_handle read_lock;  // also taken by disconnect, after the write lock
};

namespace
{

using vexo::tls::s_global_mgr;

// Certificate mode: ECDHE-RSA with AES-128-CBC, in this order of preference.
constexpr int vexo_tls_ciphersuite_list_ECC_PSK[] = {0xC013, 0xC027, 0};
// Any other mode: TLS_PSK_WITH_AES_128_CBC_SHA256 alone.
constexpr int vexo_tls_ciphersuite_list_PSK_ONLY[] = {0x00AE, 0};
constexpr mbedtls_ecp_group_id kCurves[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_NONE};

constexpr u32 kSendRetryDelayMs = 100;

constexpr u32 kNoDescriptorRetryMs = 10;

// A zero-filled block, or none when count x size does not fit 32 bits.
void *__vexo_tls_calloc(size_t count, size_t size)
{
    const u64 total = static_cast<u64>(count) * size;
    if ((size != 0 && total / size != count) || total > UINT32_MAX) {
        PR_ERR("------- alloc failed,size:%d", static_cast<int>(size));
        return nullptr;
    }
    void *block = Malloc(static_cast<u32>(total));
    if (block == nullptr) {
        PR_ERR("------- alloc failed,size:%d", static_cast<int>(size));
        return nullptr;
    }
    memset(block, 0, static_cast<size_t>(total));
    return block;
}

void __vexo_tls_free(void *block)
{
    Free(block);
}

int __vexo_tls_random(void *, unsigned char *buf, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        buf[i] = static_cast<unsigned char>(vexo_hal_get_random_data(256));
    }
    return 0;
}

// The library's debug threshold is never raised: its output would carry
// handshake secrets.
void __vexo_tls_log(void *, int, const char *, int line, const char *message)
{
    PrintLogRaw("%s %d:%s", "", line, message);
}

u32 timeout_ms(i32 seconds)
{
    if (seconds <= 0) {
        return 0;
    }
    const u64 ms = static_cast<u64>(seconds) * 1000u;
    return ms > INT32_MAX ? INT32_MAX : static_cast<u32>(ms);
}

// Waits until the connection's socket is readable (or writable) within its
// time-out: select's result, so 0 on time-out.
i32 wait_socket(const tls_conn_s *conn, bool for_write)
{
    unw_fd_set_s fds;
    vexo_hal_net_fd_zero(&fds);
    vexo_hal_net_fd_set(conn->socket, &fds);
    return vexo_hal_net_select(conn->socket + 1, for_write ? nullptr : &fds, for_write ? &fds : nullptr,
                               nullptr, timeout_ms(conn->timeout));
}

// Makes the socket blocking again when receives made it non-blocking.
void socket_mode_for_sending(tls_conn_s *conn)
{
    if (conn->socket_mode == SocketMode::Receiving) {
        vexo_hal_net_set_block(conn->socket, true);
        conn->socket_mode = SocketMode::Sending;
    }
}

// The caller's mode is kept when the platform reports the socket
// non-blocking with a would-block condition pending; that report is 0
// whenever the last error is another one, so the socket is asked only then.
bool caller_left_nonblocking(const tls_conn_s *conn)
{
    return vexo_hal_net_get_errno() == UNW_EAGAIN && vexo_hal_net_get_nonblock(conn->socket) == 1;
}

void socket_mode_for_receiving(tls_conn_s *conn)
{
    const SocketMode mode = conn->socket_mode;
    if (mode == SocketMode::Untouched && caller_left_nonblocking(conn)) {
        conn->socket_mode = SocketMode::Kept;
    } else if (mode == SocketMode::Untouched || mode == SocketMode::Sending) {
        vexo_hal_net_set_block(conn->socket, false);
        conn->socket_mode = SocketMode::Receiving;
    }
}

int __vexo_tls_socket_send_cb(void *ctx, const unsigned char *buf, size_t len)
{
    auto *conn = static_cast<tls_conn_s *>(ctx);
    socket_mode_for_sending(conn);
    const u32 n = len > INT32_MAX ? INT32_MAX : static_cast<u32>(len);
    i32 ret = vexo_hal_net_send(conn->socket, buf, n);
    if (ret < 0) {
        const unw_errno_e err = vexo_hal_net_get_errno();
        PR_ERR("__vexo_tls_socket_send_cb errr %d %d", ret, err);
        if (err == UNW_EINTR || err == UNW_EAGAIN) {
            vexo_hal_system_sleep(kSendRetryDelayMs);
            ret = vexo_hal_net_send(conn->socket, buf, n);
            if (ret < 0) {
                PR_ERR("__vexo_tls_socket_send_cb errr %d %d", ret, vexo_hal_net_get_errno());
            }
        }
    }
    if (ret > 0) {
        conn->reply_due = true;
    }
    return ret;
}

// The wait of a receive for server data: 0 when it is there, else -100
// for a time-out (the select result minus 100), which the library passes up
// as the handshake's result.
i32 wait_for_server(const tls_conn_s *conn)
{
    const i32 ready = wait_socket(conn, false);
    if (ready <= 0) {
        PR_ERR("select fail.%d", ready);
        return ready + VEXO_TLS_HANDSHAKE_TIMEOUT;
    }
    return 0;
}

// Waits for server data for the connection's time-out. The first receive
// after a send waits before it reads: the server has yet to answer, and a
// readable socket does not block in either mode. Later receives of the
// same flight usually find their data there, so they read first without
// waiting (one non-waiting receive where the platform has it, else on the
// socket made non-blocking) and wait only when that would block.
int __vexo_tls_socket_recv_cb(void *ctx, unsigned char *buf, size_t len)
{
    auto *conn = static_cast<tls_conn_s *>(ctx);
    const u32 n = len > INT32_MAX ? INT32_MAX : static_cast<u32>(len);
    if (conn->reply_due) {
        conn->reply_due = false;
        const i32 waited = wait_for_server(conn);
        return waited != 0 ? waited : vexo_hal_net_recv(conn->socket, buf, n);
    }
    i32 ret = OPRT_NOT_SUPPORTED;
    if (conn->socket_mode == SocketMode::Untouched) {
        // A platform with a receive that never waits leaves the socket's
        // mode alone for the whole handshake.
        ret = vexo_hal_net_recv_nowait(conn->socket, buf, n);
    }
    if (ret == OPRT_NOT_SUPPORTED) {
        socket_mode_for_receiving(conn);
        ret = vexo_hal_net_recv(conn->socket, buf, n);
    }
    if (ret >= 0 || vexo_hal_net_get_errno() != UNW_EAGAIN) {
        return ret;
    }
    const i32 waited = wait_for_server(conn);
    return waited != 0 ? waited : vexo_hal_net_recv(conn->socket, buf, n);
}

// Record and locks; *out is set only once both locks exist.
i32 conn_create(tls_conn_s **out)
{
    auto *conn = static_cast<tls_conn_s *>(__vexo_tls_calloc(1, sizeof(tls_conn_s)));
    if (conn == nullptr) {
        PR_ERR("malloc fails");
        return OPRT_MALLOC_FAILED;
    }
    i32 ret = vexo_hal_mutex_create_init(&conn->write_lock);
    if (ret != OPRT_OK) {
        PR_ERR("mutex create Fail. %d", ret);
        __vexo_tls_free(conn);
        return ret;
    }
    ret = vexo_hal_mutex_create_init(&conn->read_lock);
    if (ret != OPRT_OK) {
        PR_ERR("read_mutex create Fail. %d", ret);
        vexo_hal_mutex_release(conn->write_lock);
        __vexo_tls_free(conn);
        return ret;
    }
    mbedtls_ssl_init(&conn->ssl);
    mbedtls_ssl_config_init(&conn->conf);
    mbedtls_x509_crt_init(&conn->client_chain);
    mbedtls_pk_init(&conn->client_key);
    conn->socket = -1;
    *out = conn;
    return OPRT_OK;
}

// A TLS 1.2 client over a byte stream on the one curve.
i32 conf_base(tls_conn_s *conn)
{
    mbedtls_ssl_conf_dbg(&conn->conf, __vexo_tls_log, nullptr);
    mbedtls_ssl_conf_rng(&conn->conf, __vexo_tls_random, nullptr);
    const int ret = mbedtls_ssl_config_defaults(&conn->conf, MBEDTLS_SSL_IS_CLIENT,
                                                MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_config_defaults Fail. %x %d", static_cast<unsigned>(-ret), ret);
        return ret;
    }
    mbedtls_ssl_conf_min_version(&conn->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&conn->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_curves(&conn->conf, kCurves);

    const i32 verify_mode = s_global_mgr.verify_mode.load();
    mbedtls_ssl_conf_authmode(&conn->conf, verify_mode);
    if (verify_mode != vexo::tls::kVerifyRequired) {
        PR_DEBUG("tls cert verify mode:%d", verify_mode);
    }
    return 0;
}

i32 load_client_cert(tls_conn_s *conn)
{
    PR_DEBUG("load client cert.");
    int ret =
        vexo::tls::parse_crt(&conn->client_chain, s_global_mgr.client_cert, s_global_mgr.client_cert_len);
    if (ret != 0) {
        PR_ERR("client cert parse fail. ret: %d", ret);
        return ret;
    }
    PR_DEBUG("load client pkey.");
    const i32 key_len = s_global_mgr.client_key_len;
    ret = key_len > 0 ? mbedtls_pk_parse_key(&conn->client_key, s_global_mgr.client_key,
                                             static_cast<size_t>(key_len), nullptr, 0)
                      : MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    if (ret != 0) {
        PR_ERR("client pkey parse fail. ret: %d", ret);
        return ret;
    }
    PR_DEBUG("client cert len:%d, content len:%d", static_cast<int>(conn->client_chain.raw.len),
             MBEDTLS_SSL_OUT_CONTENT_LEN);
    ret = mbedtls_ssl_conf_own_cert(&conn->conf, &conn->client_chain, &conn->client_key);
    if (ret != 0) {
        PR_ERR("set client cert && pkey fail ret: %d", ret);
    }
    return ret;
}

// What the connection trusts, presents and offers. The host is set as the
// server name whenever a host check is asked for, in every mode.
i32 conf_trust(tls_conn_s *conn, const char *host, i32 check_host, i32 cert_mode)
{
    if (cert_mode == vexo::tls::kCertModeCa) {
        i32 ret = vexo::tls::ca_chain_acquire(&conn->ca_chain);
        if (ret != 0) {
            return ret;
        }
        mbedtls_ssl_conf_ca_chain(&conn->conf, vexo::tls::ca_chain_crt(conn->ca_chain), nullptr);
        if (s_global_mgr.client_cert != nullptr && s_global_mgr.client_key != nullptr) {
            ret = load_client_cert(conn);
            if (ret != 0) {
                return ret;
            }
        }
        mbedtls_ssl_conf_ciphersuites(&conn->conf, vexo_tls_ciphersuite_list_ECC_PSK);
    } else {
        mbedtls_ssl_conf_ciphersuites(&conn->conf, vexo_tls_ciphersuite_list_PSK_ONLY);
    }
    if (check_host != 0) {
        const int ret = mbedtls_ssl_set_hostname(&conn->ssl, host);
        if (ret != 0) {
            PR_ERR("mbedtls_ssl_set_hostname Fail. 0x%x", static_cast<unsigned>(-ret));
            return ret;
        }
    }
    return 0;
}

// Handshake until done; a failure drops the host's cached session so that
// the next attempt runs in full.
i32 run_handshake(tls_conn_s *conn, const char *host)
{
    for (;;) {
        const int ret = mbedtls_ssl_handshake(&conn->ssl);
        if (ret == 0) {
            return 0;
        }
        PR_DEBUG("tls handshake ret:0x%x, flags:%d", static_cast<unsigned>(-ret),
                 static_cast<int>(mbedtls_ssl_get_verify_result(&conn->ssl)));
        if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
            PR_DEBUG("tls handshake fail:%d .require new certs.", ret);
            const tls_event_cb event_cb = s_global_mgr.event_cb.load();
            if (event_cb != nullptr) {
                event_cb(VEXO_TLS_EVENT_CERT_VERIFY_FAIL, 0);
            }
        }
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE ||
            ret == vexo::tls::kUnknownSigAlg) {
            continue;
        }
        vexo_tls_clear_session(host);
        PR_ERR("mbedtls_ssl_handshake returned %x %d", static_cast<unsigned>(-ret), ret);
        return ret;
    }
}

// Writes everything, waiting on the socket when the transport cannot take
// more for now rather than spinning.
i32 write_all(tls_conn_s *conn, const u8 *buf, u32 len)
{
    u32 written = 0;
    while (written < len) {
        const int ret = mbedtls_ssl_write(&conn->ssl, buf + written, len - written);
        if (ret > 0) {
            written += static_cast<u32>(ret);
            continue;
        }
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            PR_ERR("mbedtls_ssl_write returned %d", ret);
            return ret;
        }
        if (conn->socket < 0) {
            vexo_hal_system_sleep(kNoDescriptorRetryMs);
            continue;
        }
        const i32 ready = wait_socket(conn, ret == MBEDTLS_ERR_SSL_WANT_WRITE);
        if (ready <= 0) {
            PR_ERR("select fail.%d", ready);
            return ready + VEXO_TLS_HANDSHAKE_TIMEOUT;
        }
    }
    return static_cast<i32>(len);
}

void conn_free(tls_conn_s *conn)
{
    mbedtls_ssl_free(&conn->ssl);
    mbedtls_ssl_config_free(&conn->conf);
    vexo::tls::ca_chain_release(conn->ca_chain);
    conn->ca_chain = nullptr;
    mbedtls_x509_crt_free(&conn->client_chain);
    mbedtls_pk_free(&conn->client_key);
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_tls_init(tls_event_cb event_cb)
{
    s_global_mgr.event_cb.store(event_cb);
    s_global_mgr.verify_mode.store(vexo::tls::kVerifyRequired);
    s_global_mgr.cert_mode.store(vexo::tls::kCertModeCa);
    const i32 ret = vexo_tls_set_calloc_and_free();
    if (ret != OPRT_OK) {
        PR_ERR("mbedtls_platform_set_calloc_free Fail. %x", static_cast<unsigned>(ret));
        return ret;
    }
    mutex_handle *const locks[] = {&s_global_mgr.session_lock, &s_global_mgr.ca_lock};
    for (mutex_handle *lock : locks) {
        if (*lock != nullptr) {
            continue;  // a second init keeps the locks it made
        }
        const i32 made = vexo_hal_mutex_create_init(lock);
        if (made != OPRT_OK) {
            PR_ERR("mutex create Fail. %d", made);
            return made;
        }
    }
    return OPRT_OK;
}

// The packaged TLS library has no allocator hook: it allocates from the
// system heap, and there is nothing to install.
VEXO_API i32 vexo_tls_set_calloc_and_free(void)
{
    return OPRT_OK;
}

VEXO_API i32 vexo_tls_connect(tls_conn_s **out, const char *host, i32 port, i32 check_host, void *net_ctx,
                              vexo_tls_send_cb send_cb, vexo_tls_recv_cb recv_cb, i32 fd, i32 timeout_s)
{
    const i32 cert_mode = s_global_mgr.cert_mode.exchange(vexo::tls::kCertModeCa);
    PR_DEBUG("----enable_cert:%d,DEFAULT_LOAD_CERT:%d", cert_mode, vexo::tls::kCertModeCa);
    if (out == nullptr || host == nullptr) {
        PR_ERR("NULL Input");
        return OPRT_INVALID_PARM;
    }
    if (net_ctx == nullptr || send_cb == nullptr || recv_cb == nullptr) {
        PR_ERR("custom net ctx must be set");
        return OPRT_COM_ERROR;
    }
    tls_conn_s *conn = nullptr;
    i32 ret = conn_create(&conn);
    if (ret != OPRT_OK) {
        return ret;
    }
    *out = conn;
    PR_DEBUG("VEXO_TLS Begin Connect %s:%d  CustomNet:%s Enable_Cert:%s Default:%s ", host, port, "TRUE",
             cert_mode == vexo::tls::kCertModeCa ? "TRUE" : "FALSE", "TRUE");

    ret = conf_base(conn);
    if (ret == 0) {
        ret = conf_trust(conn, host, check_host, cert_mode);
    }
    if (ret == 0) {
        ret = mbedtls_ssl_setup(&conn->ssl, &conn->conf);
        if (ret != 0) {
            PR_ERR("mbedtls_ssl_setup Fail. 0x%x", static_cast<unsigned>(-ret));
        }
    }
    if (ret != 0) {
        return ret;
    }

    if (fd >= 0) {
        conn->socket = fd;
        conn->timeout = timeout_s > 0 ? timeout_s : 0;
        vexo_hal_net_set_timeout(fd, static_cast<i32>(timeout_ms(conn->timeout)), TRANS_SEND);
        mbedtls_ssl_set_bio(&conn->ssl, conn, __vexo_tls_socket_send_cb, __vexo_tls_socket_recv_cb, nullptr);
        PR_DEBUG("socket fd is set. set to inner send/recv to handshake");
    } else {
        PR_ERR("IN VEXO SDK,should not enter here!!!!!");
        mbedtls_ssl_set_bio(&conn->ssl, net_ctx, send_cb, recv_cb, nullptr);
    }

    vexo_tls_set_session(&conn->ssl, host);
    ret = run_handshake(conn, host);
    if (fd >= 0) {
        socket_mode_for_sending(conn);  // the caller's transport finds it blocking
    }
    if (ret != 0) {
        return ret;
    }
    vexo_tls_save_session(&conn->ssl, host);
    PR_DEBUG("handshake finish for %s. set send/recv to user set", host);
    mbedtls_ssl_set_bio(&conn->ssl, net_ctx, send_cb, recv_cb, nullptr);

    const u32 flags = mbedtls_ssl_get_verify_result(&conn->ssl);
    if (flags != 0) {
        PR_ERR("mbedtls_ssl_get_verify_result flag %x", flags);
    }
    PR_DEBUG("VEXO_TLS Success Connect %s:%d  CustomNet:%s Suit:%s", host, port, "TRUE",
             mbedtls_ssl_get_ciphersuite(&conn->ssl));
    return 0;
}

VEXO_API i32 vexo_tls_write(tls_conn_s *conn, const u8 *buf, u32 len)
{
    if (conn == nullptr || buf == nullptr || len == 0 || len > INT32_MAX) {
        PR_ERR("Input Invalid");
        return OPRT_INVALID_PARM;
    }
    i32 ret = vexo_hal_mutex_lock(conn->write_lock);
    if (ret != OPRT_OK) {
        PR_ERR("vexo_hal_mutex_lock err %d", ret);
        return ret;
    }
    const i32 result = write_all(conn, buf, len);
    ret = vexo_hal_mutex_unlock(conn->write_lock);
    if (ret != OPRT_OK) {
        PR_ERR("vexo_hal_mutex_unlock err %d", ret);
        return ret;
    }
    return result;
}

VEXO_API i32 vexo_tls_read(tls_conn_s *conn, u8 *buf, i32 capacity)
{
    if (conn == nullptr || buf == nullptr || capacity <= 0) {
        PR_ERR("Input Invalid");
        return OPRT_INVALID_PARM;
    }
    const i32 locked = vexo_hal_mutex_lock(conn->read_lock);
    if (locked != OPRT_OK) {
        return locked;
    }
    const i32 ret = mbedtls_ssl_read(&conn->ssl, buf, static_cast<size_t>(capacity));
    vexo_hal_mutex_unlock(conn->read_lock);
    return ret;
}

// Both locks: a read or write in progress finishes before the record goes.
VEXO_API i32 vexo_tls_disconnect(tls_conn_s *conn)
{
    PR_DEBUG("VEXO_TLS Disconnect ENTER");
    if (conn == nullptr) {
        PR_ERR("Input Invalid");
        return OPRT_INVALID_PARM;
    }
    i32 ret = vexo_hal_mutex_lock(conn->write_lock);
    if (ret != OPRT_OK) {
        PR_ERR("write_mutex lock err %d", ret);
        return ret;
    }
    ret = vexo_hal_mutex_lock(conn->read_lock);
    if (ret != OPRT_OK) {
        PR_ERR("read_mutex lock err %d", ret);
        vexo_hal_mutex_unlock(conn->write_lock);
        return ret;
    }
    conn_free(conn);
    vexo_hal_mutex_unlock(conn->read_lock);
    vexo_hal_mutex_unlock(conn->write_lock);
    vexo_hal_mutex_release(conn->read_lock);
    vexo_hal_mutex_release(conn->write_lock);
    __vexo_tls_free(conn);
    PR_DEBUG("VEXO_TLS Disconnect Success");
    return OPRT_OK;
}

}  // extern "C"
