// The flash file system's mount over a fuzzed directory sector and swap
// copy, then writes, appends, deletes and remounts checked against a model.
//
// Input: a flags byte, the images of the directory sector and of its swap
// copy (checksums recomputed unless a flag says otherwise), then operations
// of two bytes each. Data sectors hold a fixed pattern.
//
// What must hold: the files the mount found keep their contents through
// every change of other files and every remount, and the files this target
// writes read back what it wrote.
//
// FUZZ_WRITE_SEEDS=<dir> writes seed inputs made by the file system itself.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "byte_order.h"
#include "fuzz_util.h"
#include "ram_flash.h"
#include "uf_flash_file.h"

namespace {

constexpr u32 kSector = 512;  // four directory entries
constexpr u32 kSectors = 12;
constexpr u32 kBase = 0x40000;
constexpr u32 kHeader = 16;
constexpr u32 kEntry = 100;

enum Flags : u8 {
    kRawManage = 1,  // the directory sector keeps its checksum as given
    kRawSwap = 2,
};

constexpr const char *kNames[] = {"fz0", "fz1", "fz2"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

using Bytes = std::string;

i32 flash_read(u32 a, u8 *d, u32 n) { return vexo_hal_flash_read(a, d, n); }
i32 flash_write(u32 a, const u8 *d, u32 n) { return vexo_hal_flash_write(a, d, n); }
i32 flash_erase(u32 a, u32 n) { return vexo_hal_flash_erase(a, n); }

uf_flash_cfg_s fs_cfg()
{
    uf_flash_cfg_s cfg{};
    cfg.sector_size = kSector;
    cfg.read = flash_read;
    cfg.write = flash_write;
    cfg.erase = flash_erase;
    cfg.area_cnt = 1;
    cfg.area[0] = uf_area_s{kBase, kSectors * kSector};
    return cfg;
}

u8 *sector(u32 id) { return vexo_test::ram_flash_bytes() + id * kSector; }

void reseal(u8 *block) { vexo::put_be32(block + 4, vexo::sum32(block + 8, kSector - 8)); }

void fresh_flash()
{
    static bool installed = false;
    if (!installed) {
        vexo_test::ram_flash_install(kSectors * kSector, kSector, kBase);
        installed = true;
    }
    for (u32 id = 2; id < kSectors; ++id) {
        const std::string fill = fuzz::value_for(id, kSector);
        memcpy(sector(id), fill.data(), kSector);
    }
}

// The whole file through both readers, which must agree; nothing when it
// cannot be opened or read.
std::optional<Bytes> read_file(uf_fs_s *fs, const char *name)
{
    std::optional<Bytes> out[2];
    for (int whole = 0; whole < 2; ++whole) {
        uf_file_s *f = nullptr;
        if (uf_open(fs, name, UF_MODE_R, &f) != UF_OK) {
            return std::nullopt;
        }
        Bytes b(f->info.size, '\0');
        u32 got = 0;
        const i32 rc = b.empty() ? UF_OK
                                 : whole != 0 ? uf_read(fs, f, reinterpret_cast<u8 *>(&b[0]), f->info.size, &got)
                                              : uf_data_area_read(fs, f, reinterpret_cast<u8 *>(&b[0]), f->info.size, &got);
        uf_close(&f);
        if (rc == UF_OK && got == b.size()) {
            out[whole] = b;
        }
    }
    fuzz::check(out[0] == out[1], "the two readers disagree");
    return out[0];
}

struct Session {
    uf_flash_cfg_s cfg = fs_cfg();
    uf_fs_s *fs = nullptr;
    std::map<std::string, std::optional<Bytes>> found;  // what the mount found, by name
    bool usable[kNameCount] = {};
    std::map<size_t, Bytes> model;

    ~Session() { uf_uninit(&fs); }

    void take_inventory()
    {
        const u8 *dir = sector(0);
        const u32 count = vexo::get_be16(dir + 14);
        for (u32 i = 0; i < count && i < (kSector - kHeader) / kEntry; ++i) {
            const char *raw = reinterpret_cast<const char *>(dir + kHeader + i * kEntry);
            const std::string name(raw, strnlen(raw, UF_FILE_NAME_MAX));
            if (found.count(name) == 0) {
                found[name] = read_file(fs, name.c_str());
            }
        }
        for (size_t n = 0; n < kNameCount; ++n) {
            u32 size = 0;
            usable[n] = uf_get_size(fs, kNames[n], &size) == UF_ERR_NOT_FOUND;
        }
    }

    void expect_model()
    {
        for (const auto &[name, contents] : found) {
            fuzz::check(read_file(fs, name.c_str()) == contents, "a file the mount found changed");
        }
        for (size_t n = 0; n < kNameCount; ++n) {
            if (!usable[n]) {
                continue;
            }
            const auto it = model.find(n);
            const std::optional<Bytes> got = read_file(fs, kNames[n]);
            if (it == model.end()) {
                u32 size = 0;
                fuzz::check(uf_get_size(fs, kNames[n], &size) == UF_ERR_NOT_FOUND, "a deleted file exists");
            } else {
                fuzz::check(got == it->second, "a written file does not read back");
            }
        }
        u32 used = 2;
        for (const auto &kv : model) {
            used += static_cast<u32>((kv.second.size() + kSector - 1) / kSector);
        }
        fuzz::check(fs->free_sectors + 2 <= fs->total_sectors, "the free count covers the directory sectors");
        fuzz::check(fs->total_sectors - fs->free_sectors >= used, "fewer sectors in use than the files hold");
    }

    void remount()
    {
        uf_uninit(&fs);
        fuzz::check(uf_init(&fs, &cfg) == UF_OK, "a mounted file system does not mount again");
        expect_model();
    }

    // Opens with mode and writes v, directly appended or not.
    void write(size_t n, u8 mode, const Bytes &v, bool direct)
    {
        uf_file_s *f = nullptr;
        if (uf_open(fs, kNames[n], mode, &f) != UF_OK) {
            return;
        }
        Bytes now = model.count(n) != 0 && mode == UF_MODE_A ? model[n] : Bytes();
        model[n] = now;
        u32 written = 0;
        const u8 *p = reinterpret_cast<const u8 *>(v.data());
        const u32 len = static_cast<u32>(v.size());
        const i32 rc = direct ? uf_data_area_write_direct(fs, f, p, len, &written) : uf_write(fs, f, p, len, &written);
        if (rc == UF_OK) {
            fuzz::check(written == len, "a write reports fewer bytes");
            model[n] = now + v;
        }
        uf_close(&f);
    }
};

}  // namespace

namespace fuzz_target {

void run(const u8 *data, size_t size)
{
    fuzz::deterministic_platform();
    fuzz::Reader in(data, size);
    const u8 flags = in.byte();
    fresh_flash();
    in.bytes(sector(0), kSector, 0xFF);
    in.bytes(sector(1), kSector, 0xFF);
    if ((flags & kRawManage) == 0) {
        reseal(sector(0));
    }
    if ((flags & kRawSwap) == 0) {
        reseal(sector(1));
    }
    Session s;
    if (uf_init(&s.fs, &s.cfg) != UF_OK) {
        fuzz::broken("a mount over the RAM flash fails");
    }
    s.take_inventory();
    fuzz::for_each_op(in, 12, [&s](unsigned step, u8 op, u8 arg) {
        const size_t n = (op >> 3) % kNameCount;
        if (!s.usable[n]) {
            return;
        }
        const Bytes v = fuzz::value_for(step, arg * 7u + 1);
        switch (op & 7) {
        case 0:
        case 1:
            s.write(n, UF_MODE_W, v, false);
            break;
        case 2:
            s.write(n, UF_MODE_A, v, false);
            break;
        case 3:
            s.write(n, UF_MODE_A, v, true);
            break;
        case 4:
            if (uf_delete(s.fs, kNames[n]) == UF_OK) {
                s.model.erase(n);
            }
            break;
        case 5:
            s.expect_model();
            break;
        default:
            s.remount();
            break;
        }
    });
    s.expect_model();
    s.remount();
}

// ---- seeds ---------------------------------------------------------------------

// Files the file system wrote: one of a few bytes, one of three sectors,
// one appended in place, one deleted; its directory and swap copy.
std::vector<u8> made_fs(u8 flags, const std::vector<u8> &ops)
{
    fuzz::deterministic_platform();
    fresh_flash();
    memset(sector(0), 0xFF, 2 * kSector);
    uf_flash_cfg_s cfg = fs_cfg();
    uf_fs_s *fs = nullptr;
    if (uf_init(&fs, &cfg) != UF_OK) {
        fuzz::broken("seed file system does not mount");
    }
    const std::pair<const char *, size_t> files[] = {{"small", 9}, {"big", 1300}, {"gone", 100}, {"log", 600}};
    for (const auto &[name, n] : files) {
        uf_file_s *f = nullptr;
        uf_open(fs, name, UF_MODE_W, &f);
        const Bytes v = fuzz::value_for(static_cast<unsigned>(n), n);
        u32 written = 0;
        uf_write(fs, f, reinterpret_cast<const u8 *>(v.data()), static_cast<u32>(v.size()), &written);
        uf_close(&f);
    }
    uf_delete(fs, "gone");
    uf_file_s *f = nullptr;
    uf_open(fs, "log", UF_MODE_A, &f);
    u32 written = 0;
    uf_data_area_write_direct(fs, f, reinterpret_cast<const u8 *>("tail"), 4, &written);
    uf_close(&f);
    uf_uninit(&fs);
    std::vector<u8> out{flags};
    out.insert(out.end(), sector(0), sector(0) + 2 * kSector);
    out.insert(out.end(), ops.begin(), ops.end());
    return out;
}

void write_seeds(const std::string &d)
{
    fuzz::put_file(d + "files", made_fs(0, {0, 10, 10, 80, 3, 100, 19, 3, 5, 0, 6, 0, 12, 0, 2, 200}));
    std::vector<u8> swap_only = made_fs(0, {3, 30, 6, 0, 11, 5});
    memset(swap_only.data() + 1, 0xFF, kSector);
    fuzz::put_file(d + "lost_directory", swap_only);
    fuzz::put_file(d + "erased", std::vector<u8>(1 + 2 * kSector, 0xFF));
}

}  // namespace fuzz_target
