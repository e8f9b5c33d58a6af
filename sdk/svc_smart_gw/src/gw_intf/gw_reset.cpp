// Reset and unactivation of the gateway and of one sub-device.
#include "gw_cntl_priv.h"

void __gw_unregister_cb(msg_entry_s *msg)
{
    vexo::gw::flow_pending(msg, __func__);
}
void __gw_unactive_cb(msg_entry_s *msg)
{
    vexo::gw::flow_pending(msg, __func__);
}
void __dev_unregister_cb(msg_entry_s *msg)
{
    vexo::gw::flow_pending(msg, __func__);
}
