// The fake storage table (kind 12): records flash calls, keeps no flash.
#include <cstring>

#include "fake_host_tables.h"

namespace vexo_test {
namespace {

FakeStorage &fake() { return FakeStorage::instance(); }

i32 storage_read(u32 addr, u8 *dst, u32 size)
{
    // The fill runs only when the call succeeds; a refused read leaves the destination untouched.
    return fake().answer({"storage_read", {addr, size}}, [&](StorageState &s) {
        if (dst != nullptr) {
            std::memset(dst, s.read_fill, size);
        }
    });
}

i32 storage_write(u32 addr, const u8 *src, u32 size)
{
    // The bytes are copied because the record outlives the caller's buffer. A null source is
    // recorded as an empty block, while size still appears among the arguments.
    std::vector<u8> data;
    if (src != nullptr) {
        data.assign(src, src + size);
    }
    return fake().answer({"storage_write", {addr, size}, {}, std::move(data)});
}

i32 storage_erase(u32 addr, u32 size) { return fake().answer({"storage_erase", {addr, size}}); }

flash_storage_desc_s *get_storage_desc()
{
    // This slot has no result code to return, so a scripted failure shows as null: the lambda is
    // skipped and the initial value stands.
    flash_storage_desc_s *desc = nullptr;
    fake().answer({"get_storage_desc"}, [&](StorageState &s) { desc = s.storage_desc; });
    return desc;
}

uf_area_desc_s *get_uf_desc()
{
    uf_area_desc_s *desc = nullptr;
    fake().answer({"get_uf_desc"}, [&](StorageState &s) { desc = s.uf_desc; });
    return desc;
}

// Entries follow the field order of os_storage_intf_s.
constexpr os_storage_intf_s kTable = {
    storage_read, storage_write, storage_erase, get_storage_desc, get_uf_desc,
};

}  // namespace

template <>
FakeStorage &FakeStorage::instance()
{
    static FakeStorage fake(&kTable);
    return fake;
}

}  // namespace vexo_test
