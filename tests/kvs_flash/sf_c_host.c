/* A host written in C keeps factory data in the flash key-value store: its
 * own storage table over a RAM array, the factory opening, a write, a
 * read after reopening. Checks that the store's header is plain C99 and
 * that the description record crosses the table as the host lays it out. */
#include <stdio.h>
#include <string.h>

#include "mem_pool.h"
#include "sf_kv.h"
#include "vexo_hal.h"

#define BLOCK 4096u
#define BLOCKS 11u /* 8 data, 2 swap, 1 key */

static u8 g_flash[BLOCK * BLOCKS];
static flash_storage_desc_s g_desc = {0, 8 * BLOCK, BLOCK, 8 * BLOCK, 2 * BLOCK, 10 * BLOCK};

static i32 host_read(u32 addr, u8 *dst, u32 size)
{
    memcpy(dst, g_flash + addr, size);
    return 0;
}

static i32 host_write(u32 addr, const u8 *src, u32 size)
{
    u32 i;
    for (i = 0; i < size; ++i) {
        g_flash[addr + i] &= src[i];
    }
    return 0;
}

static i32 host_erase(u32 addr, u32 size)
{
    memset(g_flash + addr, 0xFF, size);
    return 0;
}

static flash_storage_desc_s *host_desc(void) { return &g_desc; }

static os_storage_intf_s g_storage = {host_read, host_write, host_erase, host_desc, NULL};

int main(void)
{
    static const u8 key[SF_KEY_LEN] = "0123456789abcde";
    u8 *value = NULL;
    u32 len = 0;
    memset(g_flash, 0xFF, sizeof(g_flash));
    vexo_os_adapt_reg_intf(INTF_STORAGE, &g_storage);
    if (vexo_os_intf_init() != 0 || simple_flash_app_factory_init(key, SF_KEY_LEN) != 0) {
        fprintf(stderr, "factory opening\n");
        return 1;
    }
    if (sf_app_write("serial", (const u8 *)"SN-0001", 7) != 0) {
        fprintf(stderr, "write\n");
        return 1;
    }
    simple_flash_app_uninit();
    if (simple_flash_app_init(key, SF_KEY_LEN) != 0 || sf_app_read("serial", &value, &len) != 0 || len != 7 ||
        memcmp(value, "SN-0001", 8) != 0) {
        fprintf(stderr, "read after reopening\n");
        return 1;
    }
    Free(value);
    simple_flash_app_uninit();
    printf("c host flash store ok\n");
    return 0;
}
