// TLS sessions kept per host so that a reconnect resumes instead of running
// a full handshake: eight fixed entries under one process-wide lock, never
// evicted. A session owns heap memory of the TLS library (peer certificate,
// ticket), which is freed whenever its entry is cleared or overwritten.
#include <string.h>

#include "ct_equal.h"
#include "tls_mgr.h"
#include "uni_log.h"

using vexo::tls::kHostMax;
using vexo::tls::kSessionSlots;
using vexo::tls::s_global_mgr;
using vexo::tls::session_entry_s;

namespace
{

bool host_matches(const session_entry_s &entry, const char *host)
{
    return entry.valid != 0 && strncmp(entry.host, host, kHostMax) == 0;
}

session_entry_s *find_entry(session_entry_s *entries, const char *host)
{
    for (u32 i = 0; i < kSessionSlots; ++i) {
        if (host_matches(entries[i], host)) {
            return &entries[i];
        }
    }
    return nullptr;
}

session_entry_s *highest_free_entry(session_entry_s *entries)
{
    for (u32 i = kSessionSlots; i > 0; --i) {
        if (entries[i - 1].valid == 0) {
            return &entries[i - 1];
        }
    }
    return nullptr;
}

// True when the connection's session is the one the entry holds, as after
// a resumed handshake that brought no new ticket: copying it again (its
// peer certificate parsed anew) would change nothing.
bool holds_session_of(const session_entry_s &entry, const mbedtls_ssl_context *ssl)
{
    const mbedtls_ssl_session *now = ssl->session;
    const mbedtls_ssl_session &kept = entry.session;
    return now != nullptr && now->id_len == kept.id_len && now->id_len <= sizeof(now->id) &&
           now->ciphersuite == kept.ciphersuite && memcmp(now->id, kept.id, now->id_len) == 0 &&
           now->ticket_len == kept.ticket_len &&
           (now->ticket_len == 0 || memcmp(now->ticket, kept.ticket, now->ticket_len) == 0) &&
           vexo::ct_equal(now->master, kept.master, sizeof(now->master));
}

void entry_release(session_entry_s *entry)
{
    mbedtls_ssl_session_free(&entry->session);
    entry->valid = 0;
}

// Runs fn on the cache under its lock: the lock failure when it cannot be
// taken, else the unlock result.
template <typename Fn>
i32 with_cache_locked(Fn fn)
{
    const i32 ret = vexo_hal_mutex_lock(s_global_mgr.session_lock);
    if (ret != OPRT_OK) {
        return ret;
    }
    fn(s_global_mgr.sessions);
    return vexo_hal_mutex_unlock(s_global_mgr.session_lock);
}

}  // namespace

extern "C" {

VEXO_API i32 vexo_tls_set_session(struct mbedtls_ssl_context *ssl, const char *host)
{
    if (ssl == nullptr || host == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return with_cache_locked([&](session_entry_s *entries) {
        const session_entry_s *entry = find_entry(entries, host);
        if (entry != nullptr) {
            mbedtls_ssl_set_session(ssl, &entry->session);
        }
    });
}

// A host that does not fit an entry is not cached, so that it can never
// match another host's entry on a shortened name.
VEXO_API i32 vexo_tls_save_session(struct mbedtls_ssl_context *ssl, const char *host)
{
    if (ssl == nullptr || host == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const size_t host_len = strnlen(host, kHostMax);
    if (host_len == kHostMax) {
        return OPRT_OK;
    }
    return with_cache_locked([&](session_entry_s *entries) {
        session_entry_s *slot = find_entry(entries, host);
        if (slot != nullptr && holds_session_of(*slot, ssl)) {
            return;
        }
        if (slot == nullptr) {
            slot = highest_free_entry(entries);
            if (slot != nullptr) {
                memcpy(slot->host, host, host_len + 1);
            }
        }
        if (slot == nullptr) {
            return;
        }
        entry_release(slot);
        slot->valid = mbedtls_ssl_get_session(ssl, &slot->session) == 0 ? 1 : 0;
        if (slot->valid == 0) {
            mbedtls_ssl_session_free(&slot->session);
        }
    });
}

VEXO_API i32 vexo_tls_clear_session(const char *host)
{
    if (host == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("clear host session begin:%s", host);
    return with_cache_locked([&](session_entry_s *entries) {
        session_entry_s *entry = find_entry(entries, host);
        if (entry != nullptr) {
            entry_release(entry);
        }
    });
}

}  // extern "C"
