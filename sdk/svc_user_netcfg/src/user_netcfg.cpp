#include "user_netcfg.h"

#include <atomic>
#include <string.h>

#include "uni_log.h"

namespace
{
// Written by the start on "cmmod", read on the host's thread.
std::atomic<netcfg_finish_cb> gCb{nullptr};

// Copies text into a field of size bytes; false when it does not fit.
bool put_text(char *field, size_t size, u8 *len, const char *text)
{
    if (text == nullptr) {
        return false;
    }
    const size_t n = strnlen(text, size);
    if (n >= size) {
        return false;
    }
    memcpy(field, text, n);
    field[n] = '\0';
    *len = static_cast<u8>(n);
    return true;
}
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
    if (!put_text(cred.ssid, sizeof(cred.ssid), &cred.ssid_len, ssid) ||
        !put_text(cred.passwd, sizeof(cred.passwd), &cred.passwd_len, passwd) ||
        !put_text(cred.token, sizeof(cred.token), &cred.token_len, token)) {
        return OPRT_INVALID_PARM;
    }
    (void)cb(&cred, NETCFG_HOST);
    memset(&cred, 0, sizeof(cred));
    return 0;
}
