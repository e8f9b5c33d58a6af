// Up to 16 keyed keep-alive sessions for the host: a session is keyed by
// its URL cut at the last "/", and an idle one is handed out again for the
// same key. The mutex covers slot search, reservation and clearing; opening
// runs outside it, the reserved slot keeping other creators away.
#include <string.h>

#include "http_inf.h"
#include "http_session_internal.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_guard.h"

namespace
{

// Keeps open connections in a fixed table so that later requests under the same URL prefix can
// skip connecting. http_session_create finds or opens a session, http_send marks its slot as sent,
// http_receive reads the header and marks it idle again, and http_receive_data fetches the body.
// Callers hold bare session pointers; sending, receiving the header and destroying look the slot
// up by that pointer and refuse one that is not in the table. The mutex guards the slots and is
// not held during those transfers.
http_session_mgr_s g_mgr;

// The URL (at most 255 characters) cut at its last "/"; a URL without any
// "/" is its own key.
void make_key(const char *url, char key[256])
{
    strncpy(key, url, 255);
    key[255] = '\0';
    if (char *slash = strrchr(key, '/'); slash != nullptr) {
        *slash = '\0';
    }
}

// Callers hold the mutex and rule out null first: a slot still opening is not free and has a null
// session, so null would match it.
http_mgr_slot_s *slot_of(http_session_s *session)
{
    for (http_mgr_slot_s &slot : g_mgr.slots) {
        if (slot.state != HTTP_SLOT_FREE && slot.session == session) {
            return &slot;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

VEXO_API http_session_mgr_s *get_http_manager_instance(void)
{
    // A static initializer runs once even when several threads arrive together. The functions here
    // that lock the mutex call this one first, so that it exists by then.
    static const bool once = [] {
        memset(&g_mgr, 0, sizeof(g_mgr));
        vexo_hal_mutex_create_init(&g_mgr.mutex);
        g_mgr.ops = {http_session_create, http_send, http_receive, http_session_destory, http_receive_data};
        g_mgr.inited = 1;
        return true;
    }();
    (void)once;
    return &g_mgr;
}

VEXO_API http_session_s *http_session_create(const char *url, u32 flags)
{
    if (url == nullptr) {
        return nullptr;
    }
    get_http_manager_instance();
    char key[256];
    make_key(url, key);
    http_mgr_slot_s *slot = nullptr;
    {
        vexo::MutexGuard lock(g_mgr.mutex);
        for (http_mgr_slot_s &s : g_mgr.slots) {
            if (s.state != HTTP_SLOT_IDLE || strcmp(s.key, key) != 0) {
                continue;
            }
            if (!vexo::http::reuse_refused(s.session)) {
                PR_DEBUG("http session exist for url %s %x", key, static_cast<unsigned>(flags));
                return s.session;
            }
            // Closed by the server while it waited: a new connection takes its place.
            PR_DEBUG("http session for %s closed while idle", key);
            // The search goes on after this, because callers opening the same key at the same time
            // each fill a slot of their own, and another one may still be alive.
            http_close_session(&s.session);
            memset(&s, 0, sizeof(s));
        }
        for (int i = HTTP_MGR_SLOTS - 1; i >= 0 && slot == nullptr; --i) {
            if (g_mgr.slots[i].state == HTTP_SLOT_FREE) {
                slot = &g_mgr.slots[i];
            }
        }
        if (slot == nullptr) {
            PR_ERR("exceed maximum session num");
            return nullptr;
        }
        // With the state no longer free, other creators pass this slot by while the lock is
        // released. Its session stays null until the open succeeds, so http_session_get can find
        // the key and still return null.
        slot->state = HTTP_SLOT_OPENING;
        slot->flags = flags;
        memcpy(slot->key, key, sizeof(key));
    }
    http_session_s *session = nullptr;
    // The flags are kept in the slot but not passed on: the scheme of the URL alone decides on TLS
    // here. Zero tries selects the default of three.
    const i32 ret = http_open_session(&session, url, 0, 0);
    vexo::MutexGuard lock(g_mgr.mutex);
    if (ret != OPRT_OK) {
        // Zeroing gives the reservation back; otherwise each failed open would use up a slot for
        // good.
        memset(slot, 0, sizeof(*slot));
        return nullptr;
    }
    slot->session = session;
    slot->state = HTTP_SLOT_IDLE;
    return session;
}

VEXO_API http_session_s *http_session_get(const char *key)
{
    if (key == nullptr) {
        return nullptr;
    }
    get_http_manager_instance();
    vexo::MutexGuard lock(g_mgr.mutex);
    for (const http_mgr_slot_s &slot : g_mgr.slots) {
        // The key is compared as stored, so it must already be cut at its last slash, unlike the
        // URL given to http_session_create.
        if (slot.state != HTTP_SLOT_FREE && strcmp(slot.key, key) == 0) {
            return slot.session;
        }
    }
    return nullptr;
}

VEXO_API i32 http_send(http_session_s *session, const http_req_s *req, u32 flags)
{
    get_http_manager_instance();
    {
        vexo::MutexGuard lock(g_mgr.mutex);
        http_mgr_slot_s *slot = session != nullptr ? slot_of(session) : nullptr;
        if (slot == nullptr) {
            PR_ERR("http_send NO session match");
            return HTTP_MGR_NO_SESSION;
        }
        // Set before the transfer, so that http_session_create does not hand the session out
        // meanwhile; http_receive accepts no other state.
        slot->state = HTTP_SLOT_SENT;
    }
    i32 ret = http_prepare_req(session, req, flags);
    if (ret == OPRT_OK) {
        ret = http_send_request(session, req, 1);
    }
    if (ret != OPRT_OK) {
        PR_ERR("http_send request failed: %d", ret);
        // This closes the session, so after a failed send the caller's pointer is dead. It locks
        // the mutex itself, which is why the scope above has ended.
        http_session_destory(session);
        return HTTP_INF_SEND_FAILED;
    }
    return OPRT_OK;
}

VEXO_API i32 http_receive(http_session_s *session, const http_resp_hdr_s **hdr)
{
    get_http_manager_instance();
    http_mgr_slot_s *slot = nullptr;
    {
        vexo::MutexGuard lock(g_mgr.mutex);
        slot = session != nullptr ? slot_of(session) : nullptr;
        if (slot == nullptr || slot->state != HTTP_SLOT_SENT) {
            return HTTP_MGR_NO_SESSION;
        }
    }
    const i32 ret = http_get_response_hdr(session, hdr);
    if (ret != OPRT_OK) {
        // Unlike a failed send, this leaves the session open and its slot marked as sent; the
        // caller has to destroy it to get the slot back.
        PR_ERR("http_receive header failed: %d", ret);
        return HTTP_INF_RESP_HEADER_FAILED;
    }
    vexo::MutexGuard lock(g_mgr.mutex);
    slot->state = HTTP_SLOT_IDLE;
    return OPRT_OK;
}

VEXO_API i32 http_receive_data(http_session_s *session, const http_resp_hdr_s *hdr, u8 **body)
{
    if (session == nullptr || hdr == nullptr || body == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The caller receives only the pointer, not the length, and releases the buffer with Free. On
    // failure *body is left as it was.
    u8 *data = nullptr;
    u32 len = 0;
    const i32 ret = vexo::http::read_whole_body(session, 0, &data, &len);
    if (ret == OPRT_MALLOC_FAILED || ret == OPRT_INVALID_PARM) {
        PR_ERR("Malloc Buffer Size:%u failed", static_cast<unsigned>(hdr->content_length));
        return OPRT_MALLOC_FAILED;
    }
    if (ret == HTTP_CONNECTION_CLOSED) {
        return HTTP_MGR_BODY_SHORT;
    }
    if (ret != OPRT_OK) {
        return HTTP_MGR_READ_FAILED;
    }
    *body = data;
    return OPRT_OK;
}

VEXO_API i32 http_session_destory(http_session_s *session)
{
    get_http_manager_instance();
    vexo::MutexGuard lock(g_mgr.mutex);
    http_mgr_slot_s *slot = session != nullptr ? slot_of(session) : nullptr;
    if (slot == nullptr) {
        return HTTP_MGR_NO_SESSION;
    }
    // This clears the slot's pointer, not the caller's copy, which must not be used afterwards.
    http_close_session(&slot->session);
    memset(slot, 0, sizeof(*slot));
    return OPRT_OK;
}

}  // extern "C"
