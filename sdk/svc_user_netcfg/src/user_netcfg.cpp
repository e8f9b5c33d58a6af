#include "user_netcfg.h"

#include <string.h>

#include <atomic>

#include "netcfg_cred.h"
#include "uni_log.h"

namespace
{
// Written by the start on "cmmod", read on the host's thread.
std::atomic<netcfg_finish_cb> gCb{nullptr};
}  // namespace

VEXO_API i32 user_netcfg_init(void)
{
    const i32 rc = netcfg_module_register(NETCFG_HOST, user_netcfg_start, user_netcfg_stop);
    if (rc != 0) {
        PR_ERR("api_netcfg register failed,op_ret:%d", rc);
    }
    return rc;
}

VEXO_API int user_netcfg_start(netcfg_finish_cb finish, void *, u32)
{
    gCb.store(finish, std::memory_order_release);
    return 0;
}

VEXO_API int user_netcfg_stop(u32)
{
    return 0;
}

VEXO_API i32 user_netcfg_cfg(const char *ssid, const char *passwd, const char *token)
{
    const netcfg_finish_cb cb = gCb.load(std::memory_order_acquire);
    if (cb == nullptr) {
        return -23;
    }
    netcfg_cred_s cred{};
    // A cut passphrase would never work, and a cut name is another network.
    if (!vexo::netcfg::put_cred_text(cred.ssid, sizeof(cred.ssid), &cred.ssid_len, ssid) ||
        !vexo::netcfg::put_cred_text(cred.passwd, sizeof(cred.passwd), &cred.passwd_len, passwd) ||
        !vexo::netcfg::put_cred_text(cred.token, sizeof(cred.token), &cred.token_len, token)) {
        return OPRT_INVALID_PARM;
    }
    (void)cb(&cred, NETCFG_HOST);
    memset(&cred, 0, sizeof(cred));
    return 0;
}
