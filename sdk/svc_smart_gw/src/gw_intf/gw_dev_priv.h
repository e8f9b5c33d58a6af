// The registry's functions for the gateway core's own flows (start-up,
// binding, resets).
#pragma once

#include "gw_dev_cntl.h"

// lock 1: takes the device mutex; else the caller holds it.
i32 __gw_lc_bind_device(const dev_desc_if_s *desc, const char *schema, i32 lock);
i32 __gw_lc_bind_device_with_dp_dup(const dev_desc_if_s *desc, dev_cntl_s *src);
i32 __gw_lc_bind_dev_not_attach_dp(const dev_desc_if_s *desc, i32 lock);
// A reference to a cloud-bound record of the same schema (put_dev_cntl), or
// NULL.
dev_cntl_s *__gw_get_same_schema_dev(const dev_desc_if_s *desc);
i32 __gw_lc_bind_device_pk_init(const dev_desc_if_s *desc, i32 attach);
// Mutex held by the caller.
i32 __gw_lc_unbind_device_unlock(const char *dev_id);
dev_cntl_s *__get_dev_cntl_unlock(const char *dev_id);
