// What the flash file API keeps to itself: the mounted file system and the
// range-checked flash functions it hands to the core.
#pragma once

#include "uf_flash_file.h"

namespace vexo::uf
{

// The file system mounted by uf_file_app_init; NULL while none is.
extern uf_fs_s *uf_flash_desc;

// 0 when [addr, addr + len) lies inside one area of the platform's
// description, or runs on into areas that begin where the previous ends;
// else -1 (logged with the layout).
i32 check_addr_size(u32 addr, u32 len);

// The core's flash functions: 0, 1 for a missing buffer, 3 for an access
// outside the areas or refused by the platform.
i32 uni_file_read(u32 addr, u8 *buf, u32 len);
i32 uni_file_write(u32 addr, const u8 *data, u32 len);
i32 uni_file_erase(u32 addr, u32 len);

}  // namespace vexo::uf
