// Cloud binding of sub-devices and their version pushes.
#include "gw_cntl_priv.h"

void __tmm_dev_bind_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
void __tmm_dev_if_sync_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
