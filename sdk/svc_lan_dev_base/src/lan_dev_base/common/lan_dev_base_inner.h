// The device base's steps that tests run on their own.
#pragma once

#include "vexo_types.h"

// Reads "lan_cls_seq" (0 when absent or unreadable), stores the next value
// as a 16-byte decimal text and returns the value read.
u32 lan_dev_base_load_seqno(void);
