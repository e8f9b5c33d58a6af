// The fake OTA table (kind 13): keeps the image it was handed.
#include "fake_host_tables.h"

namespace vexo_test {
namespace {

FakeOta &fake() { return FakeOta::instance(); }

i32 ota_start_inform(u32 file_size)
{
    // The image is cleared only when the start succeeds, so a refused start keeps the earlier
    // pieces.
    return fake().answer({"ota_start_inform", {file_size}}, [](OtaState &s) { s.image.clear(); });
}

i32 ota_data_process(u32 total_len, u32 offset, const u8 *data, u32 len, u32 *remain_len, void *pri_data)
{
    std::vector<u8> piece;
    if (data != nullptr) {
        // One copy serves both the call record and the image, so it is passed on without being
        // moved. Null data gives an empty piece, whatever len says.
        piece.assign(data, data + len);
    }
    // The private pointer is recorded as a number for comparison and is never dereferenced.
    const i64 pri = static_cast<i64>(reinterpret_cast<intptr_t>(pri_data));
    return fake().answer({"ota_data_process", {total_len, offset, len, pri}, {}, piece}, [&](OtaState &s) {
        s.image.insert(s.image.end(), piece.begin(), piece.end());
        if (remain_len != nullptr) {
            *remain_len = s.remain;
        }
    });
}

i32 ota_end_inform(bool reset) { return fake().answer({"ota_end_inform", {reset}}); }

constexpr os_ota_intf_s kTable = {ota_start_inform, ota_data_process, ota_end_inform};

}  // namespace

template <>
FakeOta &FakeOta::instance()
{
    static FakeOta fake(&kTable);
    return fake;
}

}  // namespace vexo_test
