// Least stand-ins for gateway flows built elsewhere: a sub-device reset
// with the cloud, the pairing token bind and the gateway version push.
#include <string.h>

#include "gw_dev_bind.h"
#include "gw_intf.h"
#include "iot_httpc_catalogue.h"
#include "uni_log.h"

extern "C" {

VEXO_API i32 gw_reset_device(struct dev_cntl_s *dev)
{
    if (dev == nullptr) {
        return OPRT_INVALID_PARM;
    }
    char id[sizeof(dev->dev_if.id)];
    gw_dev_lock();
    const i32 bound = dev->dev_if.bind;
    memcpy(id, dev->dev_if.id, sizeof(id));
    gw_dev_unlock();
    if (bound == 1) {
        const i32 rc = http_device_reset_v10(id);
        if (rc != OPRT_OK) {
            PR_ERR("http_device_reset_v10 err:%d", rc);
            return rc;
        }
    }
    return gw_unbind_device_inner(dev);
}

VEXO_API i32 gw_user_token_bind(const char *token)
{
    return token == nullptr ? OPRT_INVALID_PARM : OPRT_COM_ERROR;
}

VEXO_API i32 gw_update_versions(void)
{
    return OPRT_OK;
}

}  // extern "C"
