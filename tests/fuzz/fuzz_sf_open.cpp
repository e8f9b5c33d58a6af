// The flash key-value store's opening over fuzzed flash, then writes,
// deletes and reopenings checked against a model.
//
// Input: a flags byte, the plain images of the data blocks and swap slots
// (each block's checksum is recomputed unless a flag says otherwise, so the
// fuzzer reaches the index records behind it), then operations of two
// bytes each. With the "encrypted" flag a key block is written and the
// images are encrypted under the data key; without it the area is one from
// before encryption and the opening converts it.
//
// What must hold: the values readable after opening stay readable with
// their bytes through every change of other names and every reopening, and
// the names this target writes read back what was last written.
//
// FUZZ_WRITE_SEEDS=<dir> writes seed inputs made by the store itself.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_util.h"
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
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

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

// Every value a prefix walk reads, and how many records failed their value
// check; the walk stops at the end or at another failure.
struct Walk {
    std::multiset<std::string> values;
    u32 damaged = 0;
    i32 end = SF_OK;
    bool operator==(const Walk &o) const { return values == o.values && damaged == o.damaged && end == o.end; }
};

Walk walk(sf_flash_hand_s *h)
{
    Walk w;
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

std::string read_value(sf_flash_hand_s *h, const char *name, i32 *rc)
{
    u8 *value = nullptr;
    u32 len = 0;
    *rc = sf_read(h, name, &value, &len);
    std::string out;
    if (*rc == SF_OK) {
        out.assign(reinterpret_cast<char *>(value), len);
        Free(value);
    }
    return out;
}

struct Session {
    sf_flash_cfg_s cfg = store_cfg();
    sf_flash_hand_s *h = nullptr;
    Walk before;                           // what the flash held, without this target's names
    bool usable[kNameCount] = {};          // names the flash did not hold
    std::map<size_t, std::string> model;   // this target's names and values

    ~Session() { delete_flash_hand(h); }

    void expect_model()
    {
        for (size_t n = 0; n < kNameCount; ++n) {
            if (!usable[n]) {
                continue;
            }
            i32 rc = 0;
            const std::string got = read_value(h, kNames[n], &rc);
            const auto it = model.find(n);
            if (it == model.end()) {
                fuzz::check(rc == SF_ERR_NOT_FOUND, "a deleted or never written name is found");
            } else {
                fuzz::check(rc == SF_OK && got == it->second, "a written value does not read back");
            }
        }
        Walk now = walk(h);
        for (const auto &kv : model) {
            const auto it = now.values.find(kv.second);
            fuzz::check(it != now.values.end(), "a written value is missing from the walk");
            now.values.erase(it);
        }
        fuzz::check(now == before, "the values the flash held changed");
    }

    void reopen()
    {
        delete_flash_hand(h);
        h = nullptr;
        cfg = store_cfg();
        fuzz::check(create_flash_hand_and_init(&h, &cfg, 0) == SF_OK, "an opened store does not open again");
        expect_model();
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
    Session s;
    if (create_flash_hand_and_init(&s.h, &s.cfg, (flags & kFormat) != 0 ? 1 : 0) != SF_OK) {
        fuzz::check(s.h == nullptr, "a failed opening hands out a handle");
        return;
    }
    for (size_t n = 0; n < kNameCount; ++n) {
        i32 rc = 0;
        read_value(s.h, kNames[n], &rc);
        s.usable[n] = rc == SF_ERR_NOT_FOUND;
    }
    s.before = walk(s.h);
    fuzz::for_each_op(in, 12, [&s](unsigned step, u8 op, u8 arg) {
        const size_t n = (op >> 2) % kNameCount;
        if (!s.usable[n]) {
            return;
        }
        switch (op & 3) {
        case 0:
        case 1: {
            const std::string v = fuzz::value_for(step, arg * 3u);
            if (sf_write(s.h, kNames[n], reinterpret_cast<const u8 *>(v.data()), static_cast<u32>(v.size())) ==
                SF_OK) {
                s.model[n] = v;
            }
            break;
        }
        case 2: {
            const i32 rc = sf_delete(s.h, kNames[n]);
            if (rc == SF_OK) {
                s.model.erase(n);
            } else {
                fuzz::check(rc != SF_ERR_NOT_FOUND || s.model.count(n) == 0, "a written name is not found");
            }
            break;
        }
        default:
            s.reopen();
            break;
        }
    });
    s.expect_model();
    s.reopen();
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
    const std::vector<u8> ops = {0, 10, 4, 200, 8, 1, 2, 0, 3, 0, 12, 90, 6, 0, 3, 0};
    fuzz::put_file(d + "encrypted", made_store(kEncrypted, ops));
    fuzz::put_file(d + "unencrypted", made_store(0, ops));
    fuzz::put_file(d + "format", made_store(kEncrypted | kFormat, {0, 50, 3, 0}));
    std::vector<u8> erased(1 + kImages * kBlock, 0xFF);
    erased[0] = kEncrypted | kFormat;
    erased.insert(erased.end(), {0, 100, 4, 100, 3, 0, 9, 0});
    fuzz::put_file(d + "erased", erased);
}

}  // namespace fuzz_target
