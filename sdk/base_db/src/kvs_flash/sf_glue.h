// The library's single flash key-value store and the flash operations the
// glue gives it: every access is range-checked against the platform's
// storage description, and every write is read back.
#pragma once

#include "sf_kv.h"

namespace vexo::sf {

// The open store; NULL while closed. The host serialises every call.
extern sf_flash_hand_s *hand;

// 0 when [addr, addr + size) lies inside the data area, the swap area or
// the key block; -1 otherwise, or without a description.
i32 check_addr_size(u32 addr, u32 size);
// 0; 1 for a missing buffer; 3 outside the areas or when the platform
// fails. A write that fails or reads back different asks for a reset.
i32 flash_read(u32 addr, u8 *buf, u32 size);
i32 flash_write(u32 addr, const u8 *buf, u32 size);
i32 flash_erase(u32 addr, u32 size);

}  // namespace vexo::sf
