// Gateway status and Wi-Fi settings.
#include "gw_cntl_priv.h"

void __gw_connect_monitor__cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
void __gw_mod_common_ap_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
