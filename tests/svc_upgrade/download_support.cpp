/*
 * Stands in for the platform's firmware update functions and records what the upgrade code hands
 * them. The three functions work on one shared TestOta object, and its mutex guards them because
 * downloads run on another thread. A test calls reset() and install(), sets start_result or
 * consume if needed, then reads the records under the same mutex.
 */
#include "download_support.h"

#include "platform_tables.h"

namespace upg_test
{
namespace
{

i32 ota_start(u32 size)
{
    TestOta &o = TestOta::get();
    std::lock_guard<std::mutex> l(o.mu);
    o.starts.push_back(size);
    // A refused start leaves the image of the previous one in place.
    if (o.start_result == 0) {
        o.image.clear();
    }
    return o.start_result;
}

i32 ota_data(u32 total, u32 offset, const u8 *data, u32 len, u32 *remain, void *)
{
    TestOta &o = TestOta::get();
    std::lock_guard<std::mutex> l(o.mu);
    // The last block is taken whole.
    const bool last = offset + len >= total;
    // With consume 1000 a block of 4096 bytes gives 1000 taken and 3096 reported as remaining,
    // which the caller has to offer again. A consume of 0 sets no limit.
    const u32 take = o.consume != 0 && o.consume < len && !last ? o.consume : len;
    o.image.append(reinterpret_cast<const char *>(data), take);
    *remain = len - take;
    return 0;
}

i32 ota_end(bool reset)
{
    TestOta &o = TestOta::get();
    std::lock_guard<std::mutex> l(o.mu);
    // The flag is just noted, nothing restarts.
    o.ends.push_back(reset);
    return 0;
}

const os_ota_intf_s kTable = {ota_start, ota_data, ota_end};

}  // namespace

TestOta &TestOta::get()
{
    static TestOta ota;
    return ota;
}

void TestOta::install()
{
    vexo_test::install_table(INTF_OTA, &kTable);
}

void TestOta::uninstall()
{
    vexo_test::restore_table(INTF_OTA);
}

void TestOta::reset()
{
    // Clears the records and settings, but the table stays installed.
    std::lock_guard<std::mutex> l(mu);
    starts.clear();
    image.clear();
    ends.clear();
    start_result = 0;
    consume = 0;
}

}  // namespace upg_test
