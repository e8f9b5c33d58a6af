// Shared set-up of the flash key-value store tests: a RAM flash laid out as
// data area, swap area and key block, a system table that counts reset
// requests and records the ranges of random draws, a store configuration
// whose flash operations can be made to fail, and helpers that look at or
// damage blocks on flash the way a faulty device would.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sf_core.h"
#include "sf_kv.h"

namespace sf_test {

// 8 data blocks of 4096 bytes (32 pages each), 2 swap slots, one key block.
constexpr u32 kBase = 0x10000;
constexpr u32 kBlock = 4096;
constexpr u32 kDataBlocks = 8;
constexpr u32 kSwapSlots = 2;
constexpr u32 kDataStart = kBase;
constexpr u32 kSwapStart = kDataStart + kDataBlocks * kBlock;
constexpr u32 kKeyAddr = kSwapStart + kSwapSlots * kBlock;
constexpr u32 kFlashSize = (kDataBlocks + kSwapSlots + 1) * kBlock;
constexpr u32 kPage = 128;
constexpr u32 kBlockPages = kBlock / kPage;
constexpr u8 kKey[SF_KEY_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Installs the RAM flash, the storage description and the counting system
// table; clears every injected fault.
void install_env();
flash_storage_desc_s &storage_desc();

// ---- system table -------------------------------------------------------------
int reset_requests();
std::vector<u32> random_ranges();

// ---- store configuration over the RAM flash -------------------------------------
sf_flash_cfg_s store_cfg(const u8 *key = kKey);
// Fault hooks of store_cfg's operations: return non-zero to fail the call
// (the flash is then not touched), 0 to let it through.
extern std::function<i32(u32 addr, u32 len)> g_write_fault;
extern std::function<i32(u32 addr, u32 len)> g_erase_fault;
// Called after every successful read; may change the bytes read.
extern std::function<void(u32 addr, u8 *buf, u32 len)> g_read_tamper;

// ---- looking at flash -----------------------------------------------------------
// A data block's image decrypted with the open store's data key.
std::vector<u8> read_plain_block(const sf_flash_hand_s *h, u32 block);
// Encrypts an image with the data key and puts it on flash as it is (no
// new checksum: call reseal first for a deliberate, valid change).
void put_plain_block(const sf_flash_hand_s *h, u32 block, std::vector<u8> img);
void reseal(std::vector<u8> &img);

// Builds an unencrypted area with the given values, as an older device
// wrote it: records and data of each value in one block, no key block.
void write_unencrypted_area(const std::map<std::string, std::string> &values);

// A value of n bytes that differs per name and per version.
std::string make_value(const std::string &name, u32 n, int version = 0);

}  // namespace sf_test
