// Inside the library only (the tests and the fuzz target drive it); not part
// of what a host links against.
#ifndef LAN_KEY_EXCH_FRAME_H
#define LAN_KEY_EXCH_FRAME_H

#include "lan_key_exch.h"

VEXO_EXTERN_C_BEGIN

// The frame step alone, over bytes already received: the same result as
// lan_key_exch_on_data_recv.
i32 lan_key_exch_process_frame(lan_key_exch_s *exch, const u8 *data, i32 len);

VEXO_EXTERN_C_END

#endif
