// Synchronisation of the sub-device list with the cloud.
#include "gw_cntl_priv.h"

void __tmm_get_dev_list(tm_msg_s *tm)
{
    vexo::gw::flow_pending(tm, __func__);
}
