#include "gw_test_reset.h"

#include <initializer_list>

#include "gw_cntl_priv.h"
#include "uni_module.h"
#include "vexo_ws_db.h"

namespace vexo_test
{

void gw_test_stop_gateway()
{
    gw_cntl_s *g = get_gw_cntl();
    const auto *msgs = vexo::gw::msg_table();
    for (size_t i = 0; i < vexo::gw::kMsgRows; ++i) {
        msg_id &id = g->*(msgs[i].id);
        if (id != 0xFFFF) {
            cmmod_unreg_msgcb(id);
        }
        id = 0xFFFF;
    }
    const auto *tms = vexo::gw::tm_msg_table();
    for (size_t i = 0; i < vexo::gw::kTmMsgRows; ++i) {
        tm_msg_s *&tm = g->*(tms[i].handle);
        if (tm != nullptr) {
            cmmod_release_tm_msg(tm);
            tm = nullptr;
        }
    }
    gw_cntl_set_flag(GW_FLAG_INITED, 0);
    gw_cntl_set_wsm_stat(0);
}

void gw_test_delete_records()
{
    for (const char *key : {"gw_bi", "gw_wsm", "gw_di", "gw_ai", "is_stride", "wf_start_md"}) {
        wd_common_delete(key);
    }
}

}  // namespace vexo_test
