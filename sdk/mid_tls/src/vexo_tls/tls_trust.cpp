// What TLS connections trust and present: the adapter's process-wide
// record, its setters, and the CA list that cloud endpoint discovery keeps
// in the key-value store.
#include <stdio.h>
#include <string.h>

#include <new>

#include "kvs.h"
#include "mem_pool.h"
#include "settings.h"
#include "tls_mgr.h"
#include "uni_log.h"
#include "vexo_base64.h"
#include "vexo_guard.h"

namespace vexo::tls
{

tls_mgr_s s_global_mgr;

struct ca_chain_s {
    mbedtls_x509_crt crt;
    std::atomic<u32> refs;
};

namespace
{

// Key texts are formatted into 10 bytes by the list's writer ("tls_ca999"),
// so a count above this is not a list it wrote.
constexpr u32 kMaxCaCount = 1000;
constexpr size_t kKeyLen = 16;

void ca_list_free(ca_entry_s *list, u32 count)
{
    if (list == nullptr) {
        return;
    }
    for (u32 i = 0; i < count; ++i) {
        Free(list[i].der);
    }
    Free(list);
}

// The leading decimal digits of a stored count (0 when there are none),
// read within len: the stored field need not hold a terminating NUL.
// Saturates past kMaxCaCount so a long run of digits cannot wrap.
u32 parse_count(const u8 *text, u32 len)
{
    u32 count = 0;
    for (u32 i = 0; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        count = count * 10 + static_cast<u32>(text[i] - '0');
        if (count > kMaxCaCount) {
            return kMaxCaCount + 1;
        }
    }
    return count;
}

// Reads and decodes one stored entry into *entry. The value must be a
// NUL-terminated text inside its stored length, since decoding runs to the
// NUL; the buffer holds 3 bytes per (possibly partial) group of four.
bool ca_entry_read(const ca_store_s &store, u32 index, ca_entry_s *entry)
{
    char key[kKeyLen];
    snprintf(key, sizeof(key), "tls_ca%u", static_cast<unsigned>(index));
    u8 *value = nullptr;
    u32 len = 0;
    if (store.read(key, &value, &len) != OPRT_OK || value == nullptr) {
        PR_ERR("read %s fail.", key);
        return false;
    }
    const size_t text_len = strnlen(reinterpret_cast<const char *>(value), len);
    if (text_len == len) {
        PR_ERR("read %s fail.", key);
        store.free_data(value);
        return false;
    }
    const size_t need = (text_len + 3) / 4 * 3;
    const u32 size = static_cast<u32>(need > len ? need : len);
    entry->der = static_cast<u8 *>(Malloc(size));
    if (entry->der == nullptr) {
        PR_ERR("malloc der fail. %s %d", key, static_cast<int>(size));
        store.free_data(value);
        return false;
    }
    const i32 decoded = vexo_base64_decode(reinterpret_cast<const char *>(value), entry->der);
    store.free_data(value);
    entry->len = decoded > 0 ? static_cast<u32>(decoded) : 0;
    PR_DEBUG("Parse DER %s:%d success", key, static_cast<int>(entry->len));
    return true;
}

// Reads the whole stored list; false (with *out_list NULL) when any part of
// it is missing or cannot be held, after freeing what was decoded.
bool ca_list_read(const ca_store_s &store, ca_entry_s **out_list, u32 *out_count)
{
    *out_list = nullptr;
    *out_count = 0;
    u8 *value = nullptr;
    u32 len = 0;
    if (store.read("tls_ca_cnt", &value, &len) != OPRT_OK || value == nullptr) {
        PR_DEBUG("load tls_ca_cnt fail. no ca in local db");
        return false;
    }
    const u32 count = parse_count(value, len);
    PR_DEBUG("tls_ca_cnt:%.*s and parse:%d", static_cast<int>(strnlen(reinterpret_cast<char *>(value), len)),
             reinterpret_cast<const char *>(value), static_cast<int>(count));
    store.free_data(value);
    if (count == 0) {
        return true;
    }
    if (count > kMaxCaCount) {
        PR_ERR("tls_ca_cnt above %u", kMaxCaCount);
        return false;
    }
    auto *list = static_cast<ca_entry_s *>(Malloc(count * sizeof(ca_entry_s)));
    if (list == nullptr) {
        PR_ERR("malloc der array fail. %d", static_cast<int>(count));
        return false;
    }
    memset(list, 0, count * sizeof(ca_entry_s));
    for (u32 i = 0; i < count; ++i) {
        if (!ca_entry_read(store, i, &list[i])) {
            ca_list_free(list, i);
            return false;
        }
    }
    *out_list = list;
    *out_count = count;
    return true;
}

}  // namespace

i32 parse_crt(mbedtls_x509_crt *chain, const u8 *buf, i32 len)
{
    if (chain == nullptr || buf == nullptr || len <= 0) {
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    }
    return mbedtls_x509_crt_parse(chain, buf, static_cast<size_t>(len));
}

// The new list is read before the lock is taken and swapped in under it, so
// a connect parsing the list waits only for the swap.
void ca_list_load(const ca_store_s &store)
{
    ca_entry_s *list = nullptr;
    u32 count = 0;
    ca_list_read(store, &list, &count);

    ca_entry_s *old_list = nullptr;
    u32 old_count = 0;
    {
        MutexGuard guard(s_global_mgr.ca_lock);
        old_list = s_global_mgr.ca_list;
        old_count = s_global_mgr.ca_count;
        s_global_mgr.ca_list = list;
        s_global_mgr.ca_count = count;
        ++s_global_mgr.trust_generation;
    }
    ca_list_free(old_list, old_count);
}

namespace
{

// ca_list_parse_into with the CA lock held by the caller.
i32 ca_list_parse_locked(mbedtls_x509_crt *chain)
{
    i32 last_failure = 0;
    for (u32 i = 0; i < s_global_mgr.ca_count; ++i) {
        const ca_entry_s &entry = s_global_mgr.ca_list[i];
        const i32 ret = mbedtls_x509_crt_parse_der(chain, entry.der, entry.len);
        PR_DEBUG("parse crt <%d> len <%d> ret <%d>", static_cast<int>(i), static_cast<int>(entry.len), ret);
        if (ret != 0) {
            last_failure = ret;
            if (ret != kUnknownSigAlg) {
                PR_ERR("cert <%d> parse fail. ret: %x %d", static_cast<int>(i), static_cast<unsigned>(-ret),
                       ret);
            }
        }
    }
    return last_failure;
}

// The custom CA alone, or the built-in CA and the CA list, parsed into
// chain with the CA lock held. An entry that fails to parse is skipped;
// only a chain left empty is a failure.
i32 ca_chain_parse_locked(mbedtls_x509_crt *chain, const char *builtin)
{
    i32 ret = 0;
    if (s_global_mgr.custom_ca != nullptr) {
        ret = parse_crt(chain, s_global_mgr.custom_ca, s_global_mgr.custom_ca_len);
    } else {
        const size_t builtin_len = strlen(builtin) + 1;  // PEM is parsed with its NUL
        ret = parse_crt(chain, reinterpret_cast<const u8 *>(builtin),
                        builtin_len > INT32_MAX ? 0 : static_cast<i32>(builtin_len));
        if (ret != 0) {
            PR_ERR("builtin cert parse fail. ret: %x", static_cast<unsigned>(-ret));
        }
        const i32 list_ret = ca_list_parse_locked(chain);
        if (list_ret != 0) {
            ret = list_ret;
        }
    }
    if (chain->version != 0) {
        return 0;
    }
    return ret >= 0 ? MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT : ret;
}

// The cached chain when it was parsed from the current trust settings,
// else nullptr. Caller holds the CA lock.
ca_chain_s *current_chain_locked(const char *builtin)
{
    ca_chain_s *chain = s_global_mgr.chain;
    if (chain == nullptr || s_global_mgr.chain_generation != s_global_mgr.trust_generation) {
        return nullptr;
    }
    // A new value of the setting is a new text at a new address.
    if (s_global_mgr.custom_ca == nullptr && s_global_mgr.chain_builtin != builtin) {
        return nullptr;
    }
    return chain;
}

}  // namespace

i32 ca_list_parse_into(mbedtls_x509_crt *chain)
{
    MutexGuard guard(s_global_mgr.ca_lock);
    return ca_list_parse_locked(chain);
}

// A failed parse is not kept: the next connect parses again and logs the
// failure again, as it does today for a chain that fails.
i32 ca_chain_acquire(ca_chain_s **out)
{
    *out = nullptr;
    const char *builtin = settings::str(settings::Key::TlsBuiltinCa);
    ca_chain_s *stale = nullptr;
    i32 ret = 0;
    {
        MutexGuard guard(s_global_mgr.ca_lock);
        if (s_global_mgr.custom_ca != nullptr) {
            PR_DEBUG("load custom cert.");
        } else {
            PR_DEBUG("load vexo cert.");
        }
        ca_chain_s *chain = current_chain_locked(builtin);
        if (chain == nullptr) {
            chain = static_cast<ca_chain_s *>(Malloc(sizeof(ca_chain_s)));
            if (chain == nullptr) {
                return OPRT_MALLOC_FAILED;
            }
            new (chain) ca_chain_s{};
            mbedtls_x509_crt_init(&chain->crt);
            ret = ca_chain_parse_locked(&chain->crt, builtin);
            if (ret != 0) {
                mbedtls_x509_crt_free(&chain->crt);
                Free(chain);
                chain = nullptr;
            } else {
                chain->refs.store(1, std::memory_order_relaxed);  // the cache's own
                stale = s_global_mgr.chain;
                s_global_mgr.chain = chain;
                s_global_mgr.chain_generation = s_global_mgr.trust_generation;
                s_global_mgr.chain_builtin = builtin;
            }
        }
        if (chain != nullptr) {
            chain->refs.fetch_add(1, std::memory_order_relaxed);
            *out = chain;
        }
    }
    ca_chain_release(stale);
    if (ret != 0) {
        PR_ERR("iot_dns cert parse fail. ret: %x", static_cast<unsigned>(-ret));
    }
    return ret;
}

mbedtls_x509_crt *ca_chain_crt(ca_chain_s *chain)
{
    return &chain->crt;
}

void ca_chain_release(ca_chain_s *chain)
{
    if (chain == nullptr || chain->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    mbedtls_x509_crt_free(&chain->crt);
    chain->~ca_chain_s();
    Free(chain);
}

u32 ca_list_count()
{
    MutexGuard guard(s_global_mgr.ca_lock);
    return s_global_mgr.ca_count;
}

}  // namespace vexo::tls

using vexo::tls::s_global_mgr;

extern "C" {

VEXO_API void vexo_tls_load_der_info(void)
{
    static constexpr vexo::tls::ca_store_s kStore = {kvs_read, kvs_free_data};
    vexo::tls::ca_list_load(kStore);
}

// Every call counts as a change, also with the same pointer: the host may
// have rewritten the bytes behind it.
VEXO_API void vexo_tls_set_coustom_cert(const u8 *ca, i32 len)
{
    vexo::MutexGuard guard(s_global_mgr.ca_lock);
    s_global_mgr.custom_ca = ca;
    s_global_mgr.custom_ca_len = ca != nullptr ? len : 0;
    ++s_global_mgr.trust_generation;
}

VEXO_API void vexo_tls_set_client_cert_pkey(const u8 *cert, i32 cert_len, const u8 *key, i32 key_len)
{
    s_global_mgr.client_cert = cert;
    s_global_mgr.client_cert_len = cert_len;
    s_global_mgr.client_key = key;
    s_global_mgr.client_key_len = key_len;
}

VEXO_API void vexo_tls_register_constant(const char *uuid, const char *auth_key, const char *psk_key)
{
    s_global_mgr.uuid = uuid;
    s_global_mgr.auth_key = auth_key;
    s_global_mgr.psk_key = psk_key;
    PR_DEBUG("tls constants registered");
}

VEXO_API void vexo_tls_set_ssl_verify(i32 mode)
{
    s_global_mgr.verify_mode.store(mode);
}

VEXO_API void vexo_tls_set_load_cert(i32 mode)
{
    s_global_mgr.cert_mode.store(mode);
    PR_TRACE("set cert loaded:%d", mode);
}

VEXO_API i32 vexo_tls_register_x509_crt_der(struct mbedtls_x509_crt *chain, const u8 *buf, i32 len)
{
    return vexo::tls::parse_crt(chain, buf, len);
}

}  // extern "C"
