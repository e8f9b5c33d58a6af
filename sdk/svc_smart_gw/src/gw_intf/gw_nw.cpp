// Pairing and network connection: the pairing messages, the pairing-window
// timers and the network-connect message.
#include "gw_cntl_priv.h"

void __gw_nw_lowpower_cb(msg_entry_s *msg)
{
    vexo::gw::flow_pending(msg, __func__);
}
void __gw_nw_smt_cfg_cb(msg_entry_s *msg)
{
    vexo::gw::flow_pending(msg, __func__);
}
void __gw_nw_cfg_stop_cb(msg_entry_s *msg)
{
    vexo::gw::flow_pending(msg, __func__);
}
void __gw_nw_ap_cfg_cb(msg_entry_s *msg)
{
    vexo::gw::flow_pending(msg, __func__);
}
void __gw_nw_ap_cfg_stop_cb(msg_entry_s *msg)
{
    vexo::gw::flow_pending(msg, __func__);
}
void __gw_net_conn_cb(msg_entry_s *msg)
{
    vexo::gw::flow_pending(msg, __func__);
}
void __tmm_short_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
void __tmm_long_cb(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}

// Only carries a mode the pairing start has acted on already.
void __gw_nw_cfg_cb(msg_entry_s *msg)
{
    vexo::gw::release_msg_data(msg);
}
