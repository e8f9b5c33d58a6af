// The file store's start-up over fuzzed data, backup, journal and key files
// on the in-memory file system, then writes, deletes, formats and restarts
// checked against a model.
//
// Input: a byte telling which of the four files exist; for each that does,
// a chunk count and chunks of (16-bit length, 16-bit run of zeros, the
// bytes), so that the mostly empty header block of a data file costs a few
// bytes; then operations of two bytes each.
//
// What must hold is in fuzz_model.h.
//
// FUZZ_WRITE_SEEDS=<dir> writes seed inputs made by the store itself.
#include <string.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_kvs.h"
#include "fuzz_model.h"
#include "simplekv_fmt.h"

namespace {

using Bytes = std::vector<u8>;

const std::string kFiles[] = {"vexo_user.db", "vexo_user.db_bak", "vexo_user.db_jnl", "vexo_enckey.db"};
constexpr size_t kFileCount = 4;
constexpr u32 kMaxChunks = 32;
constexpr u32 kMaxZeros = 32768;

constexpr const char *kKeys[] = {"fz.a", "fz.b", "fz.key.of.exactly.thirty.two.ch"};

std::string path_of(size_t file) { return std::string(fuzz::kStoreDir) + kFiles[file]; }

u16 le16(fuzz::Reader &in)
{
    const u8 lo = in.byte();
    return static_cast<u16>(lo | in.byte() << 8);
}

Bytes decode_file(fuzz::Reader &in)
{
    Bytes out;
    const u32 chunks = in.byte() % (kMaxChunks + 1);
    for (u32 c = 0; c < chunks; ++c) {
        const u16 len = le16(in);
        const u32 zeros = le16(in) % kMaxZeros;
        const size_t n = len < in.left() ? len : in.left();
        const size_t at = out.size();
        out.resize(at + n);
        in.bytes(out.data() + at, n, 0);
        out.resize(out.size() + zeros, 0);
    }
    return out;
}

i32 open_store() { return simplekv_init(fuzz::kStoreDir, fuzz::kStoreKey, 16); }

// The open store, for the model.
struct Store {
    fuzz::Found read(const char *key, std::string *out)
    {
        u8 *value = nullptr;
        u32 len = 0;
        const i32 rc = simplekv_read(key, &value, &len);
        if (rc == 0) {
            out->assign(reinterpret_cast<char *>(value), len);
        }
        simplekv_free_data(value);
        return rc == 0 ? fuzz::Found::kValue : rc == -3 ? fuzz::Found::kAbsent : fuzz::Found::kFailed;
    }

    fuzz::Walk walk()
    {
        fuzz::Walk w;
        u32 index = 1;  // 0 and 1 both name the first
        for (u32 guard = 0; guard <= 600; ++guard) {
            u8 *value = nullptr;
            u32 len = 0;
            const i32 rc = simplekv_fuzz_read("", &index, &value, &len);
            if (rc != 0) {
                simplekv_free_data(value);
                w.end = rc;
                return w;
            }
            w.values.emplace(reinterpret_cast<char *>(value), len);
            simplekv_free_data(value);
        }
        fuzz::broken("a prefix walk does not end");
    }

    bool write(const char *key, const std::string &v)
    {
        return simplekv_write(key, reinterpret_cast<const u8 *>(v.data()), static_cast<u32>(v.size())) == 0;
    }

    bool remove(const char *key) { return simplekv_delete(key) == 0; }
    bool remove_prefix(const char *prefix) { return simplekv_fuzz_delete(prefix) == 0; }

    bool prefix_in_use(const char *prefix)
    {
        u32 index = 1;
        u8 *value = nullptr;
        u32 len = 0;
        const i32 rc = simplekv_fuzz_read(prefix, &index, &value, &len);
        simplekv_free_data(value);
        return rc != -3;
    }

    bool format() { return simplekv_format() == 0; }

    bool reopen()
    {
        simplekv_deinit();
        return open_store() == 0;
    }
};

}  // namespace

namespace fuzz_target {

void run(const u8 *data, size_t size)
{
    fuzz::fresh_file_system();
    fuzz::Reader in(data, size);
    const u8 present = in.byte();
    for (size_t f = 0; f < kFileCount; ++f) {
        if ((present >> f & 1) != 0) {
            kvs_test::FakeFs::get().put(path_of(f), decode_file(in));
        }
    }
    if (open_store() != 0) {
        u8 *value = nullptr;
        u32 len = 0;
        fuzz::check(simplekv_read(kKeys[0], &value, &len) == -2, "a failed start-up leaves the store open");
        return;
    }
    Store store;
    fuzz::Model<Store> model(store, {std::begin(kKeys), std::end(kKeys)}, "fz.");
    model.run(in, 5, 1);
    simplekv_deinit();
}

// ---- seeds ---------------------------------------------------------------------

size_t zeros_at(const Bytes &file, size_t at, size_t most)
{
    size_t z = at;
    while (z < file.size() && file[z] == 0 && z - at < most) {
        ++z;
    }
    return z - at;
}

// Runs of 8 zero bytes or more become a chunk's run of zeros.
void encode_file(const Bytes &file, Bytes *out)
{
    Bytes chunks;
    u32 count = 0;
    for (size_t i = 0; i < file.size() && count < kMaxChunks; ++count) {
        size_t j = i;
        while (j < file.size() && j - i < 0xFFFF && zeros_at(file, j, 8) < 8) {
            ++j;
        }
        const size_t len = j - i;
        const size_t zeros = zeros_at(file, j, kMaxZeros - 1);
        chunks.insert(chunks.end(), {static_cast<u8>(len), static_cast<u8>(len >> 8), static_cast<u8>(zeros),
                                     static_cast<u8>(zeros >> 8)});
        chunks.insert(chunks.end(), file.begin() + static_cast<long>(i), file.begin() + static_cast<long>(j));
        i = j + zeros;
    }
    out->push_back(static_cast<u8>(count));
    out->insert(out->end(), chunks.begin(), chunks.end());
    fuzz::Reader back(out->data() + out->size() - chunks.size() - 1, chunks.size() + 1);
    fuzz::check(decode_file(back) == file, "a seed file does not fit the chunks");
}

Bytes seed_of(const Bytes *files[kFileCount], const Bytes &ops)
{
    Bytes out{0};
    for (size_t f = 0; f < kFileCount; ++f) {
        if (files[f] != nullptr) {
            out[0] = static_cast<u8>(out[0] | 1u << f);
            encode_file(*files[f], &out);
        }
    }
    out.insert(out.end(), ops.begin(), ops.end());
    return out;
}

void write_value(const char *key, size_t n, unsigned version)
{
    const std::string v = fuzz::value_for(version, n);
    simplekv_write(key, reinterpret_cast<const u8 *>(v.data()), static_cast<u32>(v.size()));
}

void write_seeds(const std::string &d)
{
    kvs_test::FakeFs &fs = kvs_test::FakeFs::get();
    fuzz::fresh_file_system();
    open_store();
    write_value("wifi.ssid", 12, 1);
    write_value("cert", 700, 2);
    write_value("gone", 30, 3);
    const Bytes earlier = fs.content(path_of(0));
    simplekv_delete("gone");
    write_value("wifi.ssid", 40, 4);
    // A run of records as the open store leaves it: the first with the
    // whole header, the later ones with the parts they changed.
    const Bytes run = fs.content(path_of(2));
    simplekv_deinit();
    Bytes files[kFileCount];
    for (size_t f = 0; f < kFileCount; ++f) {
        files[f] = fs.exists(path_of(f)) ? fs.content(path_of(f)) : Bytes();
    }
    // Writes of three keys, a restart, a delete, a prefix delete, a write,
    // a restart, a format and a last write.
    const Bytes ops = {0, 20, 9, 90, 17, 200, 6, 0, 11, 0, 4, 0, 24, 30, 6, 0, 5, 0, 1, 3};
    const Bytes *store[kFileCount] = {&files[0], nullptr, &files[2], &files[3]};
    fuzz::put_file(d + "store", seed_of(store, ops));
    const Bytes *with_backup[kFileCount] = {&files[0], &earlier, &files[2], &files[3]};
    fuzz::put_file(d + "with_backup", seed_of(with_backup, ops));
    Bytes torn = files[0];
    torn.resize(torn.size() - 100);
    const Bytes *torn_data[kFileCount] = {&torn, &earlier, nullptr, &files[3]};
    fuzz::put_file(d + "torn_data", seed_of(torn_data, ops));
    const Bytes *no_key_file[kFileCount] = {&files[0], nullptr, nullptr, nullptr};
    fuzz::put_file(d + "no_key_file", seed_of(no_key_file, ops));
    const Bytes *unfinished_run[kFileCount] = {&earlier, nullptr, &run, &files[3]};
    fuzz::put_file(d + "unfinished_run", seed_of(unfinished_run, ops));
    // A header sealed right around a slot of gigabytes: a new key's slot
    // would lie behind it and the file would grow towards 4 GiB.
    Bytes huge = files[0];
    auto img = std::make_unique<vexo::kvs::HdImage>();
    memcpy(img.get(), huge.data(), sizeof(*img));
    img->rec[0].size = 0xF0000000u;
    img->hd.crc32 = vexo::kvs::header_crc(*img);
    memcpy(huge.data(), img.get(), sizeof(*img));
    const Bytes *huge_slot[kFileCount] = {&huge, nullptr, nullptr, &files[3]};
    fuzz::put_file(d + "huge_slot", seed_of(huge_slot, ops));
    const Bytes *nothing[kFileCount] = {};
    fuzz::put_file(d + "nothing", seed_of(nothing, ops));
}

}  // namespace fuzz_target
