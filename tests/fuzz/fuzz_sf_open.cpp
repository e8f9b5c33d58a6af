// The flash key-value store's opening over fuzzed flash, then writes,
// deletes, formats and reopenings checked against a model.
//
// Input: a flags byte, the plain images of the data blocks and swap slots
// (each block's checksum is recomputed unless a flag says otherwise, so the
// fuzzer reaches the index records behind it), then operations of two
// bytes each. With the "encrypted" flag a key block is written and the
// images are encrypted under the data key; without it the area is one from
// before encryption and the opening converts it. What must hold is in
// fuzz_model.h.
//
// FUZZ_WRITE_SEEDS=<dir> writes seed inputs made by the store itself.
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_model.h"
#include "ram_flash.h"
#include "sf_core.h"
#include "vexo_aes.h"

namespace {

using namespace vexo::sf;

constexpr u32 kBlock = 1024;  // 8 pages of 128 bytes
constexpr u32 kDataBlocks = 4;
constexpr u32 kSwapSlots = 2;
constexpr u32 kBase = 0x20000;
constexpr u32 kSwapStart = kBase + kDataBlocks * kBlock;
constexpr u32 kKeyAddr = kSwapStart + kSwapSlots * kBlock;
constexpr u32 kFlashSize = kKeyAddr + kBlock - kBase;
constexpr u32 kImages = kDataBlocks + kSwapSlots;
constexpr u8 kCallerKey[SF_KEY_LEN] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr u8 kKeyBlockKey[SF_KEY_LEN + 1] = "qpwoeirutyalskdj";
constexpr u8 kSalt[SF_KEY_LEN] = {17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255, 1};

enum Flags : u8 {
    kEncrypted = 1,
    kFormat = 2,
    kRawData = 4,  // data blocks keep their checksums as given
    kRawSwap = 8,  // swap slots likewise
};

constexpr const char *kNames[] = {"fz.a", "fz.b", "fz.c", "fz.long.name.of.thirty.two.chars"};

i32 flash_read(u32 addr, u8 *buf, u32 len) { return vexo_hal_flash_read(addr, buf, len); }
i32 flash_write(u32 addr, const u8 *buf, u32 len) { return vexo_hal_flash_write(addr, buf, len); }
i32 flash_erase(u32 addr, u32 len) { return vexo_hal_flash_erase(addr, len); }

sf_flash_cfg_s store_cfg()
{
    sf_flash_cfg_s cfg{};
    cfg.start_addr = kBase;
    cfg.flash_sz = kDataBlocks * kBlock;
    cfg.block_sz = kBlock;
    cfg.swap_start_addr = kSwapStart;
    cfg.swap_flash_sz = kSwapSlots * kBlock;
    cfg.key_restore_addr = kKeyAddr;
    cfg.read = flash_read;
    cfg.write = flash_write;
    cfg.erase = flash_erase;
    memcpy(cfg.sf_key, kCallerKey, SF_KEY_LEN);
    memcpy(cfg.key_block_key, kKeyBlockKey, SF_KEY_LEN);
    return cfg;
}

void data_key(u8 out[SF_KEY_LEN])
{
    for (u32 i = 0; i < SF_KEY_LEN; ++i) {
        out[i] = static_cast<u8>(kCallerKey[i] + kSalt[i]);
    }
}

u8 *flash_at(u32 addr) { return vexo_test::ram_flash_bytes() + (addr - kBase); }
u32 image_addr(u32 i) { return kBase + i * kBlock; }  // data blocks, then swap slots

void fresh_flash()
{
    static bool installed = false;
    if (!installed) {
        vexo_test::ram_flash_install(kFlashSize, kBlock, kBase);
        installed = true;
    }
    memset(flash_at(kBase), 0xFF, kFlashSize);
}

// Lays the input's images on flash as the flags say.
void lay_out(u8 flags, fuzz::Reader &in)
{
    fresh_flash();
    u8 key[SF_KEY_LEN];
    data_key(key);
    for (u32 i = 0; i < kImages; ++i) {
        u8 *img = flash_at(image_addr(i));
        in.bytes(img, kBlock, 0xFF);
        if ((flags & (i < kDataBlocks ? kRawData : kRawSwap)) == 0) {
            block_image_set_checksum(sum32, img, kBlock);
        }
        if ((flags & kEncrypted) != 0) {
            aes128_ecb_encode_raw(img, kBlock, img, key);
        }
    }
    if ((flags & kEncrypted) != 0) {
        u8 *kb = flash_at(kKeyAddr);
        key_block_build(sum32, kb, kBlock, kSalt);
        aes128_ecb_encode_raw(kb, kBlock, kb, kKeyBlockKey);
    }
}

// The store behind a handle, for the model.
struct Store {
    sf_flash_cfg_s cfg = store_cfg();
    sf_flash_hand_s *h = nullptr;

    ~Store() { delete_flash_hand(h); }

    fuzz::Found read(const char *name, std::string *out)
    {
        u8 *value = nullptr;
        u32 len = 0;
        const i32 rc = sf_read(h, name, &value, &len);
        if (rc == SF_OK) {
            out->assign(reinterpret_cast<char *>(value), len);
            Free(value);
            return fuzz::Found::kValue;
        }
        return rc == SF_ERR_NOT_FOUND ? fuzz::Found::kAbsent : fuzz::Found::kFailed;
    }

    // The walk stops at the end of the area or at a failure other than a
    // damaged value.
    fuzz::Walk walk()
    {
        fuzz::Walk w;
        u32 cursor = 0;
        for (u32 guard = 0; guard <= kDataBlocks * kBlock / kBasePageSize; ++guard) {
            u8 *value = nullptr;
            u32 len = 0;
            const i32 rc = sf_fuzzy_read(h, "", &cursor, &value, &len);
            if (rc == SF_OK) {
                w.values.emplace(reinterpret_cast<char *>(value), len);
                Free(value);
            } else if (rc == SF_ERR_VALUE_CRC) {
                ++w.damaged;
            } else {
                w.end = rc;
                return w;
            }
        }
        fuzz::broken("a prefix walk does not end");
    }

    bool write(const char *name, const std::string &v)
    {
        return sf_write(h, name, reinterpret_cast<const u8 *>(v.data()), static_cast<u32>(v.size())) == SF_OK;
    }

    bool remove(const char *name)
    {
        const i32 rc = sf_delete(h, name);
        return rc == SF_OK || rc == SF_ERR_NOT_FOUND;
    }

    bool remove_prefix(const char *prefix) { return sf_fuzzy_delete(h, prefix) == SF_OK; }

    bool prefix_in_use(const char *prefix)
    {
        u32 cursor = 0;
        u8 *found = nullptr;
        const i32 rc = sf_fuzzy_read(h, prefix, &cursor, &found, nullptr);
        Free(found);
        return rc != SF_ERR_NOT_FOUND;
    }

    bool format() { return sf_format(h) == SF_OK; }

    bool reopen()
    {
        delete_flash_hand(h);
        h = nullptr;
        cfg = store_cfg();
        return create_flash_hand_and_init(&h, &cfg, 0) == SF_OK;
    }
};

}  // namespace

namespace fuzz_target {

void run(const u8 *data, size_t size)
{
    fuzz::deterministic_platform();
    fuzz::Reader in(data, size);
    const u8 flags = in.byte();
    lay_out(flags, in);
    Store store;
    if (create_flash_hand_and_init(&store.h, &store.cfg, (flags & kFormat) != 0 ? 1 : 0) != SF_OK) {
        fuzz::check(store.h == nullptr, "a failed opening hands out a handle");
        return;
    }
    fuzz::Model<Store> model(store, {std::begin(kNames), std::end(kNames)}, "fz.");
    model.run(in, 3, 0);
}

// ---- seeds ---------------------------------------------------------------------

// A store the library wrote: values of one, two and several pages, one
// deleted, one rewritten; as plain images behind the given flags.
std::vector<u8> made_store(u8 flags, const std::vector<u8> &ops)
{
    fuzz::deterministic_platform();
    fresh_flash();
    u8 *kb = flash_at(kKeyAddr);
    key_block_build(sum32, kb, kBlock, kSalt);
    aes128_ecb_encode_raw(kb, kBlock, kb, kKeyBlockKey);
    sf_flash_cfg_s cfg = store_cfg();
    sf_flash_hand_s *h = nullptr;
    if (create_flash_hand_and_init(&h, &cfg, 1) != SF_OK) {
        fuzz::broken("seed store does not open");
    }
    const std::pair<const char *, size_t> values[] = {{"one", 5}, {"two", 200}, {"three", 700}, {"gone", 40}};
    for (const auto &[name, n] : values) {
        const std::string v = fuzz::value_for(static_cast<unsigned>(n), n);
        sf_write(h, name, reinterpret_cast<const u8 *>(v.data()), static_cast<u32>(v.size()));
    }
    sf_delete(h, "gone");
    const std::string v = fuzz::value_for(1, 300);
    sf_write(h, "two", reinterpret_cast<const u8 *>(v.data()), static_cast<u32>(v.size()));
    delete_flash_hand(h);
    std::vector<u8> out{flags};
    u8 key[SF_KEY_LEN];
    data_key(key);
    for (u32 i = 0; i < kImages; ++i) {
        std::vector<u8> img(flash_at(image_addr(i)), flash_at(image_addr(i)) + kBlock);
        aes128_ecb_decode_raw(img.data(), kBlock, img.data(), key);
        out.insert(out.end(), img.begin(), img.end());
    }
    out.insert(out.end(), ops.begin(), ops.end());
    return out;
}

void write_seeds(const std::string &d)
{
    // Writes of three names, a reopening, a delete, a prefix delete, a
    // write, a reopening, a format and a last write.
    const std::vector<u8> ops = {0, 10, 9, 200, 17, 1, 6, 0, 11, 0, 4, 0, 24, 90, 6, 0, 5, 0, 1, 3};
    fuzz::put_file(d + "encrypted", made_store(kEncrypted, ops));
    fuzz::put_file(d + "unencrypted", made_store(0, ops));
    fuzz::put_file(d + "format", made_store(kEncrypted | kFormat, {0, 50, 3, 0}));
    std::vector<u8> erased(1 + kImages * kBlock, 0xFF);
    erased[0] = kEncrypted | kFormat;
    erased.insert(erased.end(), {0, 100, 4, 100, 3, 0, 9, 0});
    fuzz::put_file(d + "erased", erased);
}

}  // namespace fuzz_target
