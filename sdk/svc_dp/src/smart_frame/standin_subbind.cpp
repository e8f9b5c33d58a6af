// Least stand-ins for the sub-device heartbeat: it accepts and does
// nothing; a refresh knows only whether the device is registered.
#include "gw_dev_cntl.h"
#include "smart_frame.h"

extern "C" {

VEXO_API i32 sf_sys_mag_hb_init(sf_hb_send_cb, u32)
{
    return OPRT_OK;
}

VEXO_API i32 sf_set_dev_hb_timeout(const char *dev_id, u32, u32)
{
    return dev_id == nullptr ? OPRT_INVALID_PARM : OPRT_OK;
}

VEXO_API i32 sf_set_dev_hb_cfg(const char *dev_id, u32, u32, i32)
{
    return dev_id == nullptr ? OPRT_INVALID_PARM : OPRT_OK;
}

VEXO_API i32 sf_refresh_dev_hb(const char *dev_id)
{
    dev_cntl_s *dev = get_dev_cntl(dev_id);
    if (dev == nullptr) {
        return -6;
    }
    put_dev_cntl(dev);
    return OPRT_OK;
}

VEXO_API i32 sf_set_hb_status(i32)
{
    return OPRT_OK;
}

}  // extern "C"
