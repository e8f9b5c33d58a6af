// Shared set-up of the flash key-value store tests.
#include "sf_test_env.h"

#include <string.h>

#include "ram_flash.h"
#include "vexo_aes.h"
#include "vexo_hal.h"
#include "vexo_os_adapt_linux.h"

namespace sf_test {

// The hooks are process-wide and start empty; an empty one lets its operation straight through. In
// this file only the cfg_ functions consult them, so they act on stores opened with store_cfg,
// while the helpers that read or place whole blocks reach the RAM bytes directly. install_env has
// to run before each test, or faults, counts and ranges carry over from the one before.
std::function<i32(u32, u32)> g_write_fault;
std::function<i32(u32, u32)> g_erase_fault;
std::function<void(u32, u8 *, u32)> g_read_tamper;

namespace {

int g_resets = 0;
std::vector<u32> g_ranges;
flash_storage_desc_s g_desc;

void counting_reset() { ++g_resets; }

// Notes the range, then passes the draw on, so callers still get the platform's random numbers.
u32 recording_random(u32 range)
{
    g_ranges.push_back(range);
    return vexo_os_adapt_get_random_data(range);
}

os_system_intf_s g_system;

i32 cfg_read(u32 addr, u8 *buf, u32 len)
{
    const i32 rc = vexo_hal_flash_read(addr, buf, len);
    // A failed read keeps its code and its buffer; only bytes that were really read are tampered
    // with.
    if (rc == 0 && g_read_tamper) {
        g_read_tamper(addr, buf, len);
    }
    return rc;
}

i32 cfg_write(u32 addr, const u8 *buf, u32 len)
{
    if (g_write_fault) {
        if (const i32 rc = g_write_fault(addr, len)) {
            return rc;
        }
    }
    return vexo_hal_flash_write(addr, buf, len);
}

i32 cfg_erase(u32 addr, u32 len)
{
    if (g_erase_fault) {
        if (const i32 rc = g_erase_fault(addr, len)) {
            return rc;
        }
    }
    return vexo_hal_flash_erase(addr, len);
}

// Flash addresses start at kBase, not at 0, so the base comes off first: block 1 at 0x11000 is
// byte 4096 of the array. The address is not range checked.
u8 *flash_at(u32 addr) { return vexo_test::ram_flash_bytes() + (addr - vexo_test::ram_flash_base()); }

}  // namespace

void install_env()
{
    vexo_test::ram_flash_install(kFlashSize, kBlock, kBase);
    // The Linux system table, with reset requests counted and random
    // ranges recorded.
    vexo_os_adapt_reg_system_intf();
    // Copied after the Linux table is registered, so every entry but the two replaced below stays
    // the platform's own.
    g_system = *static_cast<os_system_intf_s *>(vexo_os_adapter_get_intf(INTF_SYSTEM));
    g_system.system_reset = counting_reset;
    g_system.get_random_data = recording_random;
    vexo_os_adapt_reg_intf(INTF_SYSTEM, &g_system);
    vexo_os_system_intf_init();
    g_desc = flash_storage_desc_s{kDataStart, kDataBlocks * kBlock, kBlock, kSwapStart, kSwapSlots * kBlock, kKeyAddr};
    vexo_test::ram_flash_set_storage_desc(&g_desc);
    // Cleared last, so that nothing the set-up itself triggers is counted.
    g_resets = 0;
    g_ranges.clear();
    g_write_fault = nullptr;
    g_erase_fault = nullptr;
    g_read_tamper = nullptr;
}

// The live record, not a copy: a test can alter the layout the storage table describes, and the
// next install_env restores it. store_cfg does not read it.
flash_storage_desc_s &storage_desc() { return g_desc; }
int reset_requests() { return g_resets; }
std::vector<u32> random_ranges() { return g_ranges; }

sf_flash_cfg_s store_cfg(const u8 *key)
{
    sf_flash_cfg_s cfg{};
    cfg.start_addr = kDataStart;
    cfg.flash_sz = kDataBlocks * kBlock;
    cfg.block_sz = kBlock;
    cfg.swap_start_addr = kSwapStart;
    cfg.swap_flash_sz = kSwapSlots * kBlock;
    cfg.key_restore_addr = kKeyAddr;
    cfg.read = cfg_read;
    cfg.write = cfg_write;
    cfg.erase = cfg_erase;
    memcpy(cfg.sf_key, key, SF_KEY_LEN);
    memcpy(cfg.key_block_key, "zmxncbvlakspqoei", SF_KEY_LEN);
    return cfg;
}

std::vector<u8> read_plain_block(const sf_flash_hand_s *h, u32 block)
{
    std::vector<u8> img(flash_at(kDataStart + block * kBlock), flash_at(kDataStart + (block + 1) * kBlock));
    aes128_ecb_decode_raw(img.data(), kBlock, img.data(), h->cfg.sf_key);
    return img;
}

// The image is taken by value because it is encrypted in place; the caller's copy stays plain.
void put_plain_block(const sf_flash_hand_s *h, u32 block, std::vector<u8> img)
{
    aes128_ecb_encode_raw(img.data(), kBlock, img.data(), h->cfg.sf_key);
    memcpy(flash_at(kDataStart + block * kBlock), img.data(), kBlock);
}

// Works on the plain image, so it belongs after the last change and before put_plain_block.
void reseal(std::vector<u8> &img)
{
    vexo::sf::put_be32(img.data() + vexo::sf::kHdCrcOffset, vexo::sf::block_checksum(vexo::sf::sum32, img.data(), kBlock));
}

// Each value takes one record page followed by its data pages, in name order. A value must fit one
// block: beside the header page and its record, 30 pages or 3840 bytes remain.
void write_unencrypted_area(const std::map<std::string, std::string> &values)
{
    using namespace vexo::sf;
    std::vector<std::vector<u8>> blocks(kDataBlocks, std::vector<u8>(kBlock));
    for (u32 b = 0; b < kDataBlocks; ++b) {
        block_image_format(sum32, blocks[b].data(), kBlock, static_cast<u16>(b), kBlockPages / 8);
    }
    u32 block = 0;
    u32 page = 1;
    for (const auto &[name, value] : values) {
        const u32 pages = static_cast<u32>((value.size() + kPage - 1) / kPage);
        // Page 0 holds the header, hence the restart at 1. With two data pages, a record at page
        // 29 still fits (29 to 31); at page 30 it moves to the next block.
        if (page + 1 + pages > kBlockPages) {
            ++block;
            page = 1;
        }
        // An empty value has no data pages, so its record carries no element.
        sf_index_s *rec = index_alloc(name.c_str(), pages > 0 ? 1 : 0);
        rec->len = static_cast<u32>(value.size());
        rec->crc = sum32(reinterpret_cast<const u8 *>(value.data()), static_cast<u16>(value.size()));
        rec->block = static_cast<u16>(block);
        rec->page = static_cast<u8>(page);
        if (pages > 0) {
            // Both page numbers are inclusive: 130 bytes with the record on page 1 occupy pages 2
            // to 3.
            rec->elems()[0] = sf_data_elem_s{static_cast<u16>(block), static_cast<u8>(page + 1),
                                             static_cast<u8>(page + pages)};
        }
        u8 *img = blocks[block].data();
        index_encode(*rec, img + page * kPage);
        // Only the record's page is marked here; the data pages are named by the record's element.
        bitmap_assign(img, page, true);
        memcpy(img + (page + 1) * kPage, value.data(), value.size());
        Free(rec);
        page += 1 + pages;
    }
    for (u32 b = 0; b < kDataBlocks; ++b) {
        reseal(blocks[b]);
        memcpy(flash_at(kDataStart + b * kBlock), blocks[b].data(), kBlock);
    }
}

std::string make_value(const std::string &name, u32 n, int version)
{
    std::string v(n, '\0');
    // Name and version seed a linear congruential generator whose unsigned arithmetic may wrap.
    // Equal arguments give equal bytes within a run, and a shorter value is a prefix of a longer
    // one. Bytes can be zero, so compare by length.
    u32 x = static_cast<u32>(std::hash<std::string>{}(name)) + static_cast<u32>(version) * 7919u;
    for (u32 i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<char>(x >> 16);
    }
    return v;
}

}  // namespace sf_test
