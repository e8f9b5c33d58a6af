// Cloud-delivered gateway settings: dynamic configuration and the reset log.
#include "gw_cntl_priv.h"

void __gw_rst_log__cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
void __gw_ug_cfg_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
