/* The TLS client adapter: turns a TCP socket the caller has connected into a
 * TLS 1.2 client connection, and keeps what outlives one connection: the
 * trusted CAs, the client certificate, the verification and certificate
 * modes, and a cache of sessions per host for resumption.
 *
 * Setters keep the pointers they are given (nothing is copied): the bytes
 * must stay valid while connects may use them. Certificates and keys are
 * PEM (length counting the terminating NUL) or DER. */
#ifndef VEXO_TLS_H
#define VEXO_TLS_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* One client connection, held by the caller as an opaque handle. */
typedef struct tls_conn_s tls_conn_s;

/* The TLS library's own records, for the few calls that take them. */
struct mbedtls_ssl_context;
struct mbedtls_x509_crt;

/* The adapter's one event: a handshake failed because the server's
 * certificate did not verify, so a fresh CA list is wanted. */
#define VEXO_TLS_EVENT_CERT_VERIFY_FAIL 0
typedef void (*tls_event_cb)(i32 event, i32 arg);

/* The caller's transport, with the TLS library's contract: send returns the
 * bytes written (at least 1), -0x6880 to be called again, or another
 * negative error; receive returns the bytes read (at least 1), 0 at end of
 * stream, -0x6900 to be called again, or another negative error. */
typedef int (*vexo_tls_send_cb)(void *ctx, const unsigned char *buf, size_t len);
typedef int (*vexo_tls_recv_cb)(void *ctx, unsigned char *buf, size_t len);

/* A handshake that got no server data within the time-out. */
#define VEXO_TLS_HANDSHAKE_TIMEOUT (-100)

/* Stores the event callback (may be NULL), sets verify mode 2 and
 * certificate mode 1 and creates the adapter's locks. Call once, before any
 * connect. 0, or the lock-creation failure. */
VEXO_API i32 vexo_tls_init(tls_event_cb event_cb);
VEXO_API i32 vexo_tls_set_calloc_and_free(void);

/* Runs the handshake on an already connected socket fd (the adapter's own
 * socket callbacks serve the handshake, each wait for server data limited
 * to timeout_s seconds, without limit when 0 or below), then hands the
 * connection over to the caller's send/recv on net_ctx; a negative fd runs
 * the handshake over the caller's transport. port is for log lines only;
 * check_host non-zero sends host as the server name and requires the
 * certificate to match it.
 * 0; -2 no out handle or host; -1 no network context or callbacks; -3 no
 * memory; -100 the server stayed silent past the time-out; else a
 * lock-creation failure or the TLS library's negative code (-0x2700: the
 * server's certificate did not verify). Once *out is set, every outcome
 * ends with vexo_tls_disconnect(*out). The socket is never closed here. */
VEXO_API i32 vexo_tls_connect(tls_conn_s **out, const char *host, i32 port, i32 check_host, void *net_ctx,
                              vexo_tls_send_cb send_cb, vexo_tls_recv_cb recv_cb, i32 fd, i32 timeout_s);

/* Writes all bytes: len; -2 no handle, no bytes, len 0 or above INT32_MAX;
 * -100 the socket stayed unwritable past the connection's time-out; a lock
 * failure; or the TLS library's error. */
VEXO_API i32 vexo_tls_write(tls_conn_s *conn, const u8 *buf, u32 len);

/* One TLS read of at most capacity bytes: the bytes read, 0, or the TLS
 * library's negative code (-0x6900: nothing yet); -2 no handle, no buffer
 * or a capacity of 0 or below. */
VEXO_API i32 vexo_tls_read(tls_conn_s *conn, u8 *buf, i32 capacity);

/* Frees the connection once reads and writes in progress have finished; no
 * close-notify is sent. 0; -2 no handle; a lock failure. */
VEXO_API i32 vexo_tls_disconnect(tls_conn_s *conn);

/* ---- trust settings ---------------------------------------------------- */

/* Rebuilds the CA list from the key-value store ("tls_ca_cnt", "tls_ca%d":
 * Base64 DER). A list that cannot be read whole leaves the list empty. */
VEXO_API void vexo_tls_load_der_info(void);

/* A custom CA, replacing the built-in CA and the CA list; NULL removes it. */
VEXO_API void vexo_tls_set_coustom_cert(const u8 *ca, i32 len);

/* Client certificate chain and key (no password) presented when the server
 * asks; used only when both are set. */
VEXO_API void vexo_tls_set_client_cert_pkey(const u8 *cert, i32 cert_len, const u8 *key, i32 key_len);

/* Kept for the pre-shared-key mode; never logged. */
VEXO_API void vexo_tls_register_constant(const char *uuid, const char *auth_key, const char *psk_key);

/* 0 none, 1 optional, 2 required: certificate verification of later connects. */
VEXO_API void vexo_tls_set_ssl_verify(i32 mode);

/* Certificate mode of the next connect only: 1 certificate suites with a CA
 * chain, any other value the pre-shared-key suite. */
VEXO_API void vexo_tls_set_load_cert(i32 mode);

/* Parses PEM or DER certificates into the caller's chain: 0, the count of
 * PEM certificates that failed, or a negative error. */
VEXO_API i32 vexo_tls_register_x509_crt_der(struct mbedtls_x509_crt *chain, const u8 *buf, i32 len);

/* ---- session cache (8 hosts) --------------------------------------------- */

/* Each returns the session-cache lock's result (0 when all went well), or
 * -2 for a missing context or host. */
VEXO_API i32 vexo_tls_set_session(struct mbedtls_ssl_context *ssl, const char *host);
VEXO_API i32 vexo_tls_save_session(struct mbedtls_ssl_context *ssl, const char *host);
VEXO_API i32 vexo_tls_clear_session(const char *host);

VEXO_EXTERN_C_END

#endif
