// The device registry.
#include "gw_cntl_priv.h"

void __tmm_dev_delete(tm_msg_s *tm) { vexo::gw::flow_pending(tm, __func__); }
