/*
 * Fills the codec's two version strings and local key from copies of the gateway's records, each
 * cut to fit its field.
 */
#include "gw_protocol_cfg.h"

#include <stdio.h>

#include "gw_intf.h"

namespace vexo_test
{

void gw_read_protocol_cfg(com_protocol_cfg_s *cfg)
{
    gw_desc_if_s di{};
    gw_cntl_copy_desc_if(&di);
    gw_actv_if_s ai{};
    gw_cntl_copy_actv_if(&ai);
    snprintf(cfg->pv, sizeof cfg->pv, "%s", di.pv);
    snprintf(cfg->lpv, sizeof cfg->lpv, "%s", di.lpv);
    snprintf(cfg->lckey, sizeof cfg->lckey, "%s", ai.lckey);
}

}  // namespace vexo_test
