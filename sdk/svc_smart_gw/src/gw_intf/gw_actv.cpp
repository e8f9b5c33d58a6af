// Registration and activation: endpoints, registration, activation, the
// PSK text, the version push and the start of an activated gateway.
#include "gw_cntl_priv.h"

void __gw_actived_cb(msg_entry_s *msg)
{
    vexo::gw::flow_pending(msg, __func__);
}
void __tmm_get_url_cfg_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
void __tmm_gw_register_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
void __tmm_gw_actv_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
void __tmm_gw_pskkey_get_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
void __tmm_gw_if_sync_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
