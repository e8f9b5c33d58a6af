// Inside the library only (the tests read it); not part of what a host links
// against.
#ifndef BASE_RPC_COM_COUNT_H
#define BASE_RPC_COM_COUNT_H

#include "base_rpc_com.h"

VEXO_EXTERN_C_BEGIN

// Pending requests in the table.
u32 brc_pending_count(brc_hand_s *hand);

VEXO_EXTERN_C_END

#endif
