// Opening the flash key-value store: the key block and its salt, repair of
// interrupted block rewrites from the swap area, conversion of blocks found
// unencrypted, formatting of unusable blocks and the building of the page
// map and index cache.
#include <string.h>

#include "sf_core.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace vexo::sf {
namespace {

sf_checksum_cb checksum_of(const sf_flash_cfg_s &cfg) { return cfg.crc != nullptr ? cfg.crc : sum32; }

// Reads and decrypts the key block; a block that does not verify is read a
// second time, so that one bad read never replaces the salt of every value.
i32 read_key_block(const sf_flash_cfg_s &cfg, sf_checksum_cb crc, u8 *buf, bool *valid)
{
    *valid = false;
    for (int attempt = 0; attempt < 2 && !*valid; ++attempt) {
        i32 rc = cfg.read(cfg.key_restore_addr, buf, cfg.block_sz);
        if (rc != 0) {
            return rc;
        }
        rc = aes_crypt(cfg.key_block_key, buf, cfg.block_sz, false, "read flash(key data)");
        if (rc != 0) {
            return rc;
        }
        *valid = key_block_valid(crc, buf);
    }
    if (!*valid) {
        PR_ERR("key data is not matched magic(0x%x),crc32(0x%x)", get_be32(buf), get_be32(buf + kHdCrcOffset));
    }
    return SF_OK;
}

// A new salt from the platform's secure random source, written as a new key
// block; the salt comes back in salt.
i32 create_key_block(const sf_flash_cfg_s &cfg, sf_checksum_cb crc, u8 *buf, u8 salt[SF_KEY_LEN])
{
    for (u32 i = 0; i < SF_KEY_LEN; ++i) {
        salt[i] = static_cast<u8>(vexo_hal_get_random_data(256));
    }
    key_block_build(crc, buf, cfg.block_sz, salt);
    i32 rc = cfg.erase(cfg.key_restore_addr, cfg.block_sz);
    if (rc != 0) {
        return rc;
    }
    rc = aes_crypt(cfg.key_block_key, buf, cfg.block_sz, true, "write flash");
    if (rc != 0) {
        return rc;
    }
    return cfg.write(cfg.key_restore_addr, buf, cfg.block_sz);
}

bool ops_present(const sf_flash_cfg_s &cfg) { return cfg.read != nullptr && cfg.write != nullptr && cfg.erase != nullptr; }

// The salt of the key block; a new key block when there is none but the data
// area holds an unencrypted block 0 (an area from before encryption).
i32 __sf_get_flash_encrypt_key(const sf_flash_hand_s *h, u8 salt[SF_KEY_LEN])
{
    const sf_flash_cfg_s &cfg = h->cfg;
    PR_NOTICE("key_addr: 0x%x   block_sz %d", cfg.key_restore_addr, static_cast<int>(cfg.block_sz));
    BlockBuffer buf(cfg.block_sz);
    if (buf.get() == nullptr) {
        PR_ERR("failed to Malloc");
        return SF_ERR_NOMEM;
    }
    bool valid = false;
    i32 rc = read_key_block(cfg, cfg.crc, buf.get(), &valid);
    if (rc != 0) {
        PR_ERR("failed to read flash key");
        PR_ERR("ret %d", rc);
        return rc;
    }
    if (valid) {
        memcpy(salt, buf.get() + kKeySaltOffset, SF_KEY_LEN);
        return SF_OK;
    }
    rc = __sf_block_read(h, true, false, 0, buf.get(), cfg.block_sz);
    if (rc == SF_OK) {
        return create_key_block(cfg, cfg.crc, buf.get(), salt);
    }
    if (rc != SF_ERR_BLOCK_INVALID) {
        return rc;
    }
    PR_ERR("flash is encrypted or empty");
    return OPRT_COM_ERROR;
}

// Visits the slots in order: a copy only replaces an invalid or older
// block, so every block ends with its newest valid version.
i32 __swap_block_data_restore(sf_flash_hand_s *h, u8 *buf)
{
    for (u32 s = 0; s < h->swap_cnt; ++s) {
        const i32 rc = repair_from_slot(h, s, buf);
        if (rc != SF_OK) {
            return rc;
        }
    }
    return SF_OK;
}

// Writes an unencrypted block back encrypted, through a swap copy first so
// that a power loss in the rewrite is repaired like any other. The image is
// left decrypted.
i32 convert_plain_block(sf_flash_hand_s *h, u32 block, u8 *img)
{
    const u32 bs = h->cfg.block_sz;
    i32 rc = __sf_swap_block_write(h, img, bs);
    if (rc == SF_OK) {
        rc = data_decrypt(h, img, bs);
    }
    if (rc == SF_OK) {
        rc = __sf_block_write_direct(h, block_addr(h, block), img, bs);
    }
    if (rc == SF_OK) {
        rc = data_decrypt(h, img, bs);
    }
    return rc;
}

i32 format_block_at_open(sf_flash_hand_s *h, u32 block, u8 *img)
{
    const u32 bs = h->cfg.block_sz;
    block_image_format(h->cfg.crc, img, bs, static_cast<u16>(block), geometry(h).bitmap_len);
    i32 rc = __sf_block_write_direct(h, block_addr(h, block), img, bs);
    if (rc == SF_OK) {
        rc = __sf_block_read(h, true, true, block, img, bs);
        if (rc != SF_OK) {
            PR_ERR("user area read != write! %d", rc);
        }
    }
    return rc;
}

i32 open_block(sf_flash_hand_s *h, u32 block, u8 *img, u8 format)
{
    bool plain = false;
    i32 rc = read_block_any(h, false, block, &plain, img);
    if (rc == SF_OK && plain) {
        rc = convert_plain_block(h, block, img);
    } else if (rc == SF_ERR_BLOCK_INVALID && format == 1) {
        rc = format_block_at_open(h, block, img);
    }
    return rc == SF_OK ? __make_index_cache(h, img, block) : rc;
}

i32 open_store(sf_flash_hand_s *h, const Geometry &geo, u8 format)
{
    h->page_sz = static_cast<u16>(geo.page_sz);
    h->block_pages = static_cast<u16>(geo.block_pages);
    h->block_cnt = static_cast<u16>(geo.block_cnt);
    h->swap_cnt = static_cast<u16>(geo.swap_cnt);
    h->total_pages = geo.total_pages;
    h->page_map_len = geo.total_pages / 8;
    u8 salt[SF_KEY_LEN];
    if (__sf_get_flash_encrypt_key(h, salt) != SF_OK) {
        return SF_ERR_SALT;
    }
    for (u32 i = 0; i < SF_KEY_LEN; ++i) {
        h->cfg.sf_key[i] = static_cast<u8>(h->cfg.sf_key[i] + salt[i]);
    }
    h->page_map = static_cast<u8 *>(Malloc(h->page_map_len));
    BlockBuffer buf(h->cfg.block_sz);
    if (h->page_map == nullptr || buf.get() == nullptr) {
        PR_ERR("failed to Malloc");
        return SF_ERR_NOMEM;
    }
    reset_memory_state(h);
    i32 rc = __swap_block_data_restore(h, buf.get());
    for (u32 b = 0; b < h->block_cnt && rc == SF_OK; ++b) {
        rc = open_block(h, b, buf.get(), format);
    }
    return rc;
}

}  // namespace

void reindex_store(sf_flash_hand_s *h, u8 *img)
{
    reset_memory_state(h);
    for (u32 b = 0; b < h->block_cnt; ++b) {
        const bool usable = __sf_block_read(h, true, true, b, img, h->cfg.block_sz) == SF_OK &&
                            __make_index_cache(h, img, b) == SF_OK;
        if (!usable) {
            // Nothing goes into a block that cannot be read back.
            for (u32 p = 1; p < h->block_pages; ++p) {
                page_take(h, b * h->block_pages + p);
            }
        }
    }
}

}  // namespace vexo::sf

using namespace vexo::sf;

extern "C" {

VEXO_API i32 sf_flash_encrypt_key(const sf_flash_cfg_s *cfg)
{
    if (cfg == nullptr) {
        return SF_ERR_PARAM;
    }
    Geometry geo{};
    if (!ops_present(*cfg) || !geometry_of(*cfg, &geo)) {
        return SF_ERR_CONFIG;
    }
    BlockBuffer buf(cfg->block_sz);
    if (buf.get() == nullptr) {
        PR_ERR("failed to Malloc");
        return SF_ERR_NOMEM;
    }
    PR_DEBUG("key_addr: 0x%x   block_sz %d", cfg->key_restore_addr, static_cast<int>(cfg->block_sz));
    const sf_checksum_cb crc = checksum_of(*cfg);
    bool valid = false;
    const i32 rc = read_key_block(*cfg, crc, buf.get(), &valid);
    if (rc != SF_OK || valid) {
        return rc;
    }
    u8 salt[SF_KEY_LEN];
    return create_key_block(*cfg, crc, buf.get(), salt);
}

VEXO_API i32 create_flash_hand_and_init(sf_flash_hand_s **hand, const sf_flash_cfg_s *cfg, u8 format)
{
    if (hand == nullptr || cfg == nullptr) {
        return SF_ERR_PARAM;
    }
    Geometry geo{};
    if (!ops_present(*cfg) || !geometry_of(*cfg, &geo)) {
        return SF_ERR_CONFIG;
    }
    auto *h = static_cast<sf_flash_hand_s *>(Malloc(sizeof(sf_flash_hand_s)));
    if (h == nullptr) {
        PR_ERR("failed to Malloc");
        return SF_ERR_NOMEM;
    }
    memset(h, 0, sizeof(*h));
    h->cfg = *cfg;
    h->cfg.crc = checksum_of(*cfg);
    const i32 rc = open_store(h, geo, format);
    if (rc != SF_OK) {
        delete_flash_hand(h);
        return rc;
    }
    *hand = h;
    return SF_OK;
}

VEXO_API void delete_flash_hand(sf_flash_hand_s *hand)
{
    if (hand == nullptr) {
        return;
    }
    free_index_cache(hand);
    Free(hand->page_map);
    memset(hand->cfg.sf_key, 0, sizeof(hand->cfg.sf_key));
    Free(hand);
}

}  // extern "C"
