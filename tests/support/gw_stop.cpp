/*
 * Walks the message ids and timer messages listed from the control record, releases those in use,
 * then clears the started flag and the work state. An id of 0xFFFF or a null timer means unused,
 * and each released field is set back to that, so a second call releases none of them again.
 */
#include "gw_stop.h"

#include <initializer_list>

#include "gw_intf.h"
#include "uni_module.h"

namespace vexo_test
{

void stop_started_gateway()
{
    gw_cntl_s *g = get_gw_cntl();
    for (msg_id *id : {&g->msg_lowpower, &g->msg_smt_cfg, &g->msg_nw_cfg_stop, &g->msg_ap_cfg, &g->msg_ap_cfg_stop,
                       &g->msg_nw_cfg, &g->msg_net_conn, &g->msg_actived, &g->msg_upload_log, &g->msg_unregister,
                       &g->msg_unactive, &g->msg_dev_unregister}) {
        if (*id != 0xFFFF) {
            cmmod_unreg_msgcb(*id);
            *id = 0xFFFF;
        }
    }
    for (tm_msg_s **tm : {&g->tm_short, &g->tm_long, &g->tm_connect_monitor, &g->tm_mod_common_ap, &g->tm_get_url_cfg,
                          &g->tm_gw_register, &g->tm_gw_actv, &g->tm_pskkey_get, &g->tm_gw_if_sync, &g->tm_dev_bind,
                          &g->tm_dev_if_sync, &g->tm_rst_log, &g->tm_ug_cfg, &g->tm_get_dev_list, &g->tm_dev_delete}) {
        if (*tm != nullptr) {
            cmmod_release_tm_msg(*tm);
            *tm = nullptr;
        }
    }
    gw_cntl_set_flag(GW_FLAG_INITED, 0);
    gw_cntl_set_wsm_stat(0);
}

}  // namespace vexo_test
