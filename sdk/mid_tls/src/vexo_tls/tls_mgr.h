// The TLS adapter's process-wide state (trust settings, modes, session
// cache) and the internal calls between the adapter and its settings.
#pragma once

#include <mbedtls/oid.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>

#include "vexo_hal.h"
#include "vexo_tls.h"

namespace vexo::tls
{

constexpr i32 kVerifyRequired = MBEDTLS_SSL_VERIFY_REQUIRED;
constexpr i32 kCertModeCa = 1;
constexpr u32 kSessionSlots = 8;
constexpr size_t kHostMax = 256;  // host texts are compared on this many characters
// What certificate parsing reports for a signature algorithm it does not
// know (-0x262E): harmless in a CA list, and the handshake goes on past it.
constexpr int kUnknownSigAlg = MBEDTLS_ERR_X509_UNKNOWN_SIG_ALG + MBEDTLS_ERR_OID_NOT_FOUND;

struct ca_entry_s {
    u8 *der;
    u32 len;
};

// A trusted-CA chain parsed once and shared, read-only, by the connects
// made while the trust settings and the CA list stay as they were.
struct ca_chain_s;

struct session_entry_s {
    mbedtls_ssl_session session;
    char host[kHostMax];
    i32 valid;
};

// Modes and the callback are atomics: every connect reads them, and resets
// the certificate mode, on its own thread. The byte pointers are set by the
// host before the connects that use them.
struct tls_mgr_s {
    ca_entry_s *ca_list;
    u32 ca_count;
    std::atomic<tls_event_cb> event_cb;
    const char *uuid;
    const char *auth_key;
    const char *psk_key;
    std::atomic<i32> verify_mode;
    std::atomic<i32> cert_mode;
    const u8 *custom_ca;
    i32 custom_ca_len;
    const u8 *client_cert;
    i32 client_cert_len;
    const u8 *client_key;
    i32 client_key_len;
    session_entry_s sessions[kSessionSlots];
    mutex_handle session_lock;
    // Guards the CA list, the custom CA and the chain parsed from them.
    mutex_handle ca_lock;
    u32 trust_generation;       // grows with every change of the CA list or the custom CA
    ca_chain_s *chain;          // the last chain parsed, or NULL
    u32 chain_generation;       // trust_generation when chain was parsed
    const char *chain_builtin;  // the built-in CA setting chain was parsed from
};

extern tls_mgr_s s_global_mgr;

// The key-value reads the CA list loader makes; a seam so the decoding and
// the clean-up of a load can be exercised without a store.
struct ca_store_s {
    i32 (*read)(const char *key, u8 **value, u32 *len);
    i32 (*free_data)(u8 *value);
};

// Rebuilds the CA list from store; a load that stops early leaves it empty.
void ca_list_load(const ca_store_s &store);

// Parses every CA list entry into chain, logging and skipping the entries
// that fail. 0, or the last failure.
i32 ca_list_parse_into(mbedtls_x509_crt *chain);

// The trusted-CA chain for a connect in certificate mode, with a reference
// in *out for the connect to give back with ca_chain_release. It is parsed
// only when the trust settings or the CA list changed since the last
// parse. 0; or the parse failure that left the chain empty (*out NULL).
i32 ca_chain_acquire(ca_chain_s **out);
mbedtls_x509_crt *ca_chain_crt(ca_chain_s *chain);
// Drops one reference; the last one frees the chain. NULL is ignored.
void ca_chain_release(ca_chain_s *chain);

// The number of entries in the CA list.
u32 ca_list_count();

// mbedtls_x509_crt_parse over an i32 length, refusing lengths of 0 or below
// instead of turning them into huge sizes.
i32 parse_crt(mbedtls_x509_crt *chain, const u8 *buf, i32 len);

}  // namespace vexo::tls
