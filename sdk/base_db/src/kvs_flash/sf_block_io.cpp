// Reading and writing whole blocks, swap slots and parts of pages of the
// flash key-value store, with the data key and the pre-write check that
// keeps an unreadable image off flash.
#include <string.h>

#include "sf_core.h"
#include "uni_log.h"
#include "vexo_aes.h"
#include "vexo_hal.h"

namespace vexo::sf {

// Moves block images between flash and caller buffers, encrypting and decrypting them in place
// with the handle's key. A whole-block read fetches the bytes, decrypts them if asked and then
// checks the image; a write checks the plain image first, then erases, encrypts and programs.
// Blocks have a home in the main area, while copies go to swap slots used in turn through
// swap_next. Repair joins the two paths: it writes a slot's copy back home when the home block is
// unreadable or has a lower write count.
Geometry geometry(const sf_flash_hand_s *h)
{
    return Geometry{h->page_sz, h->block_pages, h->block_cnt, h->swap_cnt, h->total_pages, (h->block_pages + 7u) / 8u};
}

u32 block_addr(const sf_flash_hand_s *h, u32 block) { return h->cfg.start_addr + block * h->cfg.block_sz; }
u32 swap_addr(const sf_flash_hand_s *h, u32 slot) { return h->cfg.swap_start_addr + slot * h->cfg.block_sz; }

// Works in place: buf is both input and output, so the previous contents are gone afterwards. what
// serves the log text alone.
i32 aes_crypt(const u8 key[SF_KEY_LEN], u8 *buf, u32 len, bool encrypt, const char *what)
{
    const i32 rc =
        encrypt ? aes128_ecb_encode_raw(buf, len, buf, key) : aes128_ecb_decode_raw(buf, len, buf, key);
    if (rc != 0) {
        PR_ERR("%s err when %s", encrypt ? "aes128_ecb_encode_raw" : "aes128_ecb_decode_raw", what);
        PR_ERR("ret %d", rc);
    }
    return rc;
}

i32 data_decrypt(const sf_flash_hand_s *h, u8 *buf, u32 len)
{
    return aes_crypt(h->cfg.sf_key, buf, len, false, "read flash");
}

namespace {

i32 data_encrypt(const sf_flash_hand_s *h, u8 *buf, u32 len)
{
    return aes_crypt(h->cfg.sf_key, buf, len, true, "write flash");
}

i32 read_logged(const sf_flash_hand_s *h, u32 addr, u8 *buf, u32 len)
{
    const i32 rc = h->cfg.read(addr, buf, len);
    if (rc != 0) {
        PR_ERR("ret %d", rc);
    }
    return rc;
}

// One whole block from addr; 6 when verify is set and the image is not
// valid (expected_block < 0: any block number).
i32 read_image(const sf_flash_hand_s *h, u32 addr, bool verify, bool decrypt, i32 expected_block, u8 *buf,
               u32 buf_sz)
{
    const u32 bs = h->cfg.block_sz;
    if (buf == nullptr || buf_sz < bs) {
        return SF_ERR_PARAM;
    }
    i32 rc = read_logged(h, addr, buf, bs);
    if (rc == 0 && decrypt) {
        // Decryption has to come before the check below, which looks at the plain image. With
        // verify but no decrypt, an image passes only if it is stored unencrypted.
        rc = data_decrypt(h, buf, bs);
    }
    if (rc != 0) {
        return rc;
    }
    if (verify && !block_image_valid(h->cfg.crc, buf, bs, expected_block)) {
        return SF_ERR_BLOCK_INVALID;
    }
    return SF_OK;
}

}  // namespace

// Reads n bytes from the start of a page without checking the block image. buf is written only on
// success.
i32 _get_data_from_block(const sf_flash_hand_s *h, u32 block, u32 page, u8 *buf, u32 n)
{
    // AES decrypts whole units, so the read is rounded up: with a unit of 16, n = 20 reads 32
    // bytes and copies 20 of them out.
    const u32 rounded = (n + kAesUnit - 1) / kAesUnit * kAesUnit;
    if (buf == nullptr || block >= h->block_cnt || n > h->page_sz ||
        static_cast<u64>(page) * h->page_sz + rounded > h->cfg.block_sz) {
        return SF_ERR_PARAM;
    }
    u8 tmp[kMaxPageSize];
    i32 rc = read_logged(h, block_addr(h, block) + page * h->page_sz, tmp, rounded);
    if (rc == 0) {
        rc = data_decrypt(h, tmp, rounded);
    }
    if (rc == 0) {
        memcpy(buf, tmp, n);
    }
    return rc;
}

i32 read_block_header(const sf_flash_hand_s *h, u32 block, u8 *hdr, u32 hdr_sz)
{
    return _get_data_from_block(h, block, 0, hdr, hdr_sz);
}

i32 __sf_block_read(const sf_flash_hand_s *h, bool verify, bool decrypt, u32 block, u8 *buf, u32 buf_sz)
{
    return read_image(h, block_addr(h, block), verify, decrypt, static_cast<i32>(block), buf, buf_sz);
}

// Passes -1 as the expected block because a slot can hold the copy of any block; the image itself
// says which.
i32 __sf_swap_block_read(const sf_flash_hand_s *h, bool verify, bool decrypt, u32 slot, u8 *buf, u32 buf_sz)
{
    return read_image(h, swap_addr(h, slot), verify, decrypt, -1, buf, buf_sz);
}

// Accepts an image stored either plain or encrypted and leaves it plain in buf; *plain tells which
// form was found.
i32 read_block_any(const sf_flash_hand_s *h, bool swap, u32 index, bool *plain, u8 *buf)
{
    const u32 bs = h->cfg.block_sz;
    i32 rc = swap ? __sf_swap_block_read(h, true, false, index, buf, bs) : __sf_block_read(h, true, false, index, buf, bs);
    *plain = rc == SF_OK;
    // Success and read errors both end here. Only an invalid image goes on, its raw bytes still in
    // buf, so the second attempt needs no further flash read.
    if (rc != SF_ERR_BLOCK_INVALID) {
        return rc;
    }
    rc = data_decrypt(h, buf, bs);
    if (rc != 0) {
        return rc;
    }
    return block_image_valid(h->cfg.crc, buf, bs, swap ? -1 : static_cast<i32>(index)) ? SF_OK
                                                                                       : SF_ERR_BLOCK_INVALID;
}

i32 index_check(const sf_flash_hand_s *h, const u8 *img)
{
    if (get_be32(img) != kBlockMagic) {
        PR_ERR("write flash err1");
        return SF_ERR_IMAGE;
    }
    const u32 bitmap_len = (h->block_pages + 7u) / 8u;
    for (u32 i = 0; i < bitmap_len; ++i) {
        for (u32 j = 0; j < 8; ++j) {
            const u32 page = 8 * i + j;
            if (!bitmap_test(img, page)) {
                continue;
            }
            // Page 0 holds the block header, so it can never be marked as an index page.
            if (page == 0) {
                PR_ERR("write flash err2");
                return SF_ERR_IMAGE;
            }
            u32 size = 0;
            // The bitmap is tested in whole bytes: with 12 pages it has 2 bytes, and a set bit 13
            // (i 1, j 5) is refused. The page bound comes first so that index_peek_size never
            // looks past the image.
            if (page >= h->block_pages || !index_peek_size(img + page * h->page_sz, h->page_sz, &size)) {
                PR_ERR("write flash (i %d  j %d )err3", static_cast<int>(i), static_cast<int>(j));
                return SF_ERR_IMAGE;
            }
        }
    }
    return SF_OK;
}

// img must be plain on entry and is encrypted in place, so a caller needing its contents
// afterwards has to decrypt or reload it.
i32 __sf_block_write_direct(sf_flash_hand_s *h, u32 addr, u8 *img, u32 len)
{
    const u64 bs = h->cfg.block_sz;
    const u64 area_end = h->cfg.start_addr + static_cast<u64>(h->block_cnt) * bs;
    // The range must lie in the main area and within one block: with 4096-byte blocks, offset 1024
    // and len 4096 end at 5120 and are refused.
    if (img == nullptr || addr < h->cfg.start_addr || addr + static_cast<u64>(len) > area_end ||
        (addr - h->cfg.start_addr) % bs + len > bs) {
        return SF_ERR_PARAM;
    }
    // Checked before the erase, so a refused image leaves the flash as it was.
    i32 rc = index_check(h, img);
    if (rc == SF_OK) {
        rc = h->cfg.erase(addr, len);
    }
    if (rc == SF_OK) {
        rc = data_encrypt(h, img, len);
    }
    if (rc == SF_OK) {
        rc = h->cfg.write(addr, img, len);
    }
    return rc;
}

i32 __sf_swap_block_write(sf_flash_hand_s *h, u8 *img, u32 len)
{
    if (img == nullptr || len > h->cfg.block_sz) {
        return SF_ERR_PARAM;
    }
    i32 rc = index_check(h, img);
    if (rc != SF_OK) {
        return rc;
    }
    const u32 addr = swap_addr(h, h->swap_next);
    rc = h->cfg.erase(addr, len);
    if (rc == SF_OK) {
        rc = data_encrypt(h, img, len);
    }
    if (rc == SF_OK) {
        rc = h->cfg.write(addr, img, len);
    }
    // Moves on even after a failed erase or write, so the next copy tries the following slot; with
    // 3 slots the order is 0, 1, 2, 0. A refused image returns earlier and keeps the slot.
    h->swap_next = static_cast<u16>((h->swap_next + 1u) % h->swap_cnt);
    return rc;
}

i32 repair_from_slot(sf_flash_hand_s *h, u32 slot, u8 *buf)
{
    bool plain = false;
    i32 rc = read_block_any(h, true, slot, &plain, buf);
    // A slot without a valid image has nothing to restore, which counts as success.
    if (rc == SF_ERR_BLOCK_INVALID) {
        return SF_OK;
    }
    const u32 block = block_number(buf);
    const u32 copy_cnt = block_write_cnt(buf);
    if (rc != SF_OK || block >= h->block_cnt) {
        return rc;
    }
    rc = read_block_any(h, false, block, &plain, buf);
    // On equal counts the home block stays: a copy with count 7 replaces a home with 6, but not
    // one with 7.
    if (rc == SF_OK && block_write_cnt(buf) >= copy_cnt) {
        return SF_OK;
    }
    PR_NOTICE("restore block %u from swap slot %u", static_cast<unsigned>(block), static_cast<unsigned>(slot));
    // The home block was read into the same buffer, so the copy must be loaded again before it is
    // written.
    rc = read_block_any(h, true, slot, &plain, buf);
    if (rc == SF_OK) {
        rc = __sf_block_write_direct(h, block_addr(h, block), buf, h->cfg.block_sz);
    }
    return rc;
}

void request_system_reset() { vexo_hal_system_reset(); }

}  // namespace vexo::sf
