// The library's flash key-value store on the platform's storage table: the
// single open store, flash wrappers that keep every access inside the
// store's three areas and read every write back, and the sf_app_* functions
// with the library's status codes.
#include <string.h>

#include "mem_pool.h"
#include "settings.h"
#include "sf_glue.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace vexo::sf {

// Ties the one open store, held in hand, to the platform's storage table. An opening fills a
// configuration from the storage description, the key setting and the caller's key, and hands
// flash_read, flash_write and flash_erase to the store as callbacks. Each callback goes through
// check_addr_size before it touches flash. The sf_app_* functions pass hand on as it is, null
// included, and turn the store's result into a library status through map_result, so an opening
// has to succeed before they are of use.
sf_flash_hand_s *hand = nullptr;

namespace {

constexpr i32 kFlashParam = 1;
constexpr i32 kFlashFailed = 3;
// Flash is compared in pieces of this size, so the read-back buffer stays at 257 bytes however
// long the write is.
constexpr u32 kCompareChunk = 256;
constexpr i32 kFullStore = -7424;
constexpr i32 kNotFound = -6;

// f holds data start, data size, block size, swap start, swap size and key address, in that order;
// both arrays in check_addr_size have to keep it.
void log_layout(const char *head, const u32 f[6])
{
    PR_ERR("%sstart addr %x,size :%x,block_size %x,swap start addr : %x, swap size : %x,key addr: %x", head, f[0],
           f[1], f[2], f[3], f[4], f[5]);
}

bool range_inside(u32 addr, u32 size, u32 start, u32 area_size)
{
    // With start 0x1000 and area_size 0x2000, end is 0x3000: 0x10 bytes at 0x2FF0 fit exactly,
    // 0x11 do not. An addr of 0xFFFFFFF0 with size 0x20 sums to 0x100000010 here, where 32 bits
    // would wrap to 0x10.
    const u64 end = static_cast<u64>(start) + area_size;
    return addr >= start && addr <= end && static_cast<u64>(addr) + size <= end;
}

void flash_system_reset() { vexo_hal_system_reset(); }

i32 compare_write_and_read(u32 addr, const u8 *data, u32 size)
{
    if (size == 0) {
        PR_ERR("compare_write_and_read size is 0");
        return OPRT_COM_ERROR;
    }
    auto *back = static_cast<u8 *>(Malloc(size + 1));
    if (back == nullptr) {
        // Running out of memory counts as a failed comparison, so flash_write then asks for a
        // reset although the flash may hold the right bytes.
        PR_ERR("compare_write_and_read Malloc is NULL");
        return OPRT_COM_ERROR;
    }
    memset(back, 0, size + 1);
    i32 rc = OPRT_OK;
    if (vexo_hal_flash_read(addr, back, size) != 0) {
        PR_ERR("vexo_hal_flash_read is err");
        rc = OPRT_COM_ERROR;
    } else if (memcmp(back, data, size) != 0) {
        PR_DEBUG("compare_write_and_read err");
        rc = OPRT_COM_ERROR;
    }
    Free(back);
    return rc;
}

}  // namespace

// Sums are taken in 64 bits: a range that wraps round the address space is
// outside every area.
i32 check_addr_size(u32 addr, u32 size)
{
    // The limits come from the platform's description and not from hand, because a factory opening
    // works on the key block before hand is set.
    const flash_storage_desc_s *d = vexo_hal_storage_get_desc();
    if (d == nullptr) {
        PR_ERR("uni_get_storge_desc p is null");
        return OPRT_COM_ERROR;
    }
    if (range_inside(addr, size, d->start_addr, d->flash_sz) ||
        range_inside(addr, size, d->swap_start_addr, d->swap_flash_sz) ||
        range_inside(addr, size, d->key_restore_addr, d->block_sz)) {
        return OPRT_OK;
    }
    PR_ERR("kv flash operate addr : %x, size: %d out of range", addr, static_cast<int>(size));
    const u32 desc[6] = {d->start_addr, d->flash_sz, d->block_sz, d->swap_start_addr, d->swap_flash_sz,
                         d->key_restore_addr};
    log_layout("", desc);
    // The open store's own copy of the layout is logged beside the platform's, so that a
    // difference between the two shows up.
    if (hand != nullptr) {
        const sf_flash_cfg_s &c = hand->cfg;
        const u32 ram[6] = {c.start_addr, c.flash_sz, c.block_sz, c.swap_start_addr, c.swap_flash_sz,
                            c.key_restore_addr};
        log_layout("ram info :", ram);
    }
    return OPRT_COM_ERROR;
}

i32 flash_read(u32 addr, u8 *buf, u32 size)
{
    if (buf == nullptr) {
        return kFlashParam;
    }
    // The range test stands first, so an access outside the areas is refused before the platform
    // is called.
    if (check_addr_size(addr, size) != OPRT_OK || vexo_hal_flash_read(addr, buf, size) != 0) {
        return kFlashFailed;
    }
    return OPRT_OK;
}

i32 flash_erase(u32 addr, u32 size)
{
    if (check_addr_size(addr, size) != OPRT_OK || vexo_hal_flash_erase(addr, size) != 0) {
        return kFlashFailed;
    }
    return OPRT_OK;
}

// A write that fails or does not read back identical asks the platform for
// a reset; when the platform returns, the store sees the failure.
i32 flash_write(u32 addr, const u8 *buf, u32 size)
{
    if (buf == nullptr) {
        return kFlashParam;
    }
    if (check_addr_size(addr, size) != OPRT_OK) {
        return kFlashFailed;
    }
    bool ok = vexo_hal_flash_write(addr, buf, size) == 0;
    // A write of 600 bytes is compared as 256, 256 and 88. The loop stops at the first piece that
    // differs, and is skipped when the write itself failed.
    for (u32 off = 0; ok && off < size; off += kCompareChunk) {
        const u32 chunk = size - off < kCompareChunk ? size - off : kCompareChunk;
        ok = compare_write_and_read(addr + off, buf + off, chunk) == OPRT_OK;
    }
    if (!ok) {
        flash_system_reset();
        return kFlashFailed;
    }
    return OPRT_OK;
}

namespace {

i32 __simple_flash_get_cfg(sf_flash_cfg_s *cfg)
{
    const flash_storage_desc_s *d = vexo_hal_storage_get_desc();
    if (d == nullptr) {
        PR_ERR("vexo_hal_storage_get_desc p is NULL");
        return OPRT_COM_ERROR;
    }
    const char *kb_key = settings::str(settings::Key::SfKeyBlockKey);
    // The length must match exactly, since the copy below takes SF_KEY_LEN bytes and no
    // terminator. Both checks precede the memset, so a failure leaves cfg as it was.
    if (strlen(kb_key) != SF_KEY_LEN) {
        PR_ERR("key-block key setting must be %u bytes", static_cast<unsigned>(SF_KEY_LEN));
        return OPRT_COM_ERROR;
    }
    memset(cfg, 0, sizeof(*cfg));
    cfg->start_addr = d->start_addr;
    cfg->flash_sz = d->flash_sz;
    cfg->block_sz = d->block_sz;
    cfg->swap_start_addr = d->swap_start_addr;
    cfg->swap_flash_sz = d->swap_flash_sz;
    cfg->key_restore_addr = d->key_restore_addr;
    cfg->read = flash_read;
    cfg->write = flash_write;
    cfg->erase = flash_erase;
    // The glue supplies no checksum function. Reading a value calls h->cfg.crc without a null
    // test, so the handle must have one by the time the store is open.
    cfg->crc = nullptr;
    memcpy(cfg->key_block_key, kb_key, SF_KEY_LEN);
    return OPRT_OK;
}

bool key_args_valid(const u8 *key, int key_len)
{
    if (key == nullptr || key_len != static_cast<int>(SF_KEY_LEN)) {
        PR_ERR("encrypt_key_len:%d or key is invalid.", key_len);
        return false;
    }
    return true;
}

// Both openings: the configuration with the caller's key, the key block
// prepared first for a factory opening, then the store opened into hand.
i32 open_app_store(const u8 *key, bool factory)
{
    sf_flash_cfg_s cfg;
    i32 rc = __simple_flash_get_cfg(&cfg);
    if (rc != OPRT_OK) {
        PR_ERR("__simple_flash_get_cfg err %d", rc);
        return OPRT_COM_ERROR;
    }
    memcpy(cfg.sf_key, key, SF_KEY_LEN);
    // The chain keeps the first failure in rc: when preparing the key block fails, the store is
    // not opened. An ordinary opening skips that step and goes straight to
    // create_flash_hand_and_init.
    if (factory && (rc = sf_flash_encrypt_key(&cfg)) != SF_OK) {
        PR_ERR("sf_flash_encrypt_key err %d", rc);
    } else if ((rc = create_flash_hand_and_init(&hand, &cfg, factory ? 1 : 0)) != SF_OK) {
        PR_ERR("create_flash_hand_and_init err %d", rc);
    }
    memset(&cfg, 0, sizeof(cfg));
    return rc == SF_OK ? OPRT_OK : OPRT_COM_ERROR;
}

// 0 stays 0; one core code has its own status; every other code is -1.
i32 map_result(i32 rc, i32 special, i32 mapped)
{
    // For sf_app_read, SF_ERR_NOT_FOUND becomes -6, while a checksum failure becomes the general
    // error. Success is tested first, so a special of 0 has no effect.
    if (rc == SF_OK) {
        return OPRT_OK;
    }
    return rc == special ? mapped : OPRT_COM_ERROR;
}

}  // namespace
}  // namespace vexo::sf

using namespace vexo::sf;

extern "C" {

// The key is checked before the open store is looked at, so a bad key is refused even when the
// store is open. simple_flash_app_init tests in the other order and returns success there. With a
// store already open, neither compares the new key with the one in use.
VEXO_API i32 simple_flash_app_factory_init(const u8 *key, int key_len)
{
    if (!key_args_valid(key, key_len)) {
        return OPRT_INVALID_PARM;
    }
    if (hand != nullptr) {
        return OPRT_OK;
    }
    return open_app_store(key, true);
}

VEXO_API i32 simple_flash_app_init(const u8 *key, int key_len)
{
    if (hand != nullptr) {
        return OPRT_OK;
    }
    if (!key_args_valid(key, key_len)) {
        return OPRT_INVALID_PARM;
    }
    return open_app_store(key, false);
}

VEXO_API void simple_flash_app_uninit(void)
{
    if (hand != nullptr) {
        delete_flash_hand(hand);
        // Clearing the pointer lets a later opening start afresh and makes a second uninit
        // harmless; reads in between get the parameter error from sf_read's null test.
        hand = nullptr;
    }
}

VEXO_API i32 sf_app_write(const char *name, const u8 *data, u32 length)
{
    return map_result(sf_write(hand, name, data, length), SF_ERR_NO_SPACE, kFullStore);
}

VEXO_API i32 sf_app_read(const char *name, u8 **value, u32 *length)
{
    return map_result(sf_read(hand, name, value, length), SF_ERR_NOT_FOUND, kNotFound);
}

VEXO_API i32 sf_app_fuzzy_read(const char *prefix, u32 *cursor, u8 **value, u32 *length)
{
    return map_result(sf_fuzzy_read(hand, prefix, cursor, value, length), SF_ERR_NOT_FOUND, kNotFound);
}

VEXO_API i32 sf_app_delete(const char *name)
{
    // Deleting a name that is not stored counts as success, so callers can repeat a delete.
    return map_result(sf_delete(hand, name), SF_ERR_NOT_FOUND, OPRT_OK);
}

// The zeros mean that no error has a status of its own here: every failure comes back as
// OPRT_COM_ERROR.
VEXO_API i32 sf_app_fuzzy_delete(const char *prefix) { return map_result(sf_fuzzy_delete(hand, prefix), 0, 0); }

VEXO_API i32 sf_app_format(void) { return map_result(sf_format(hand), 0, 0); }

}  // extern "C"
