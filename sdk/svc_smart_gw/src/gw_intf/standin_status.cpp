// Pairing-side functions the status code calls, the least they must do.
#include <string.h>

#include <atomic>

#include "gw_cntl_priv.h"
#include "uni_log.h"

namespace
{
std::atomic<i32> fast_conn{0};
}  // namespace

extern "C" {

VEXO_API i32 gw_user_token_bind(const char *token)
{
    if (token == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::gw::DataLock lock;
    gw_wsm_s &w = get_gw_cntl()->gw_wsm;
    strncpy(w.token, token, sizeof(w.token) - 1);
    w.token[sizeof(w.token) - 1] = '\0';
    return OPRT_OK;
}

VEXO_API void set_wf_is_fast_conn_mode(i32 on)
{
    PR_DEBUG("fast connect mode:%d", on);
    fast_conn.store(on);
}

VEXO_API i32 get_wf_is_fast_conn_mode(void)
{
    return fast_conn.load();
}

}  // extern "C"
