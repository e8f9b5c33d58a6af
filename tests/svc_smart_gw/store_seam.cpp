/*
 * Puts a table of store operations in front of the gateway's record writers that refuses a set
 * number of calls for one key and forwards the rest. The key, the calls left and the tally are
 * shared by save and write under one mutex, so both use up the same count.
 */
#include "store_seam.h"

#include <atomic>
#include <mutex>

#include "ws_db_fields.h"

namespace
{

std::mutex mu;
std::string full_key;
int left = 0;
int refused_count = 0;

bool refuse(const char *key)
{
    std::lock_guard<std::mutex> lock(mu);
    if (left > 0 && full_key == key) {
        --left;
        ++refused_count;
        return true;
    }
    return false;
}

i32 save(const char *key, const wd_utils_field_s *fields, u32 count)
{
    return refuse(key) ? vexo::gw::kStoreFull : wd_utils_serialize_save(key, fields, count);
}

i32 write(const char *key, const u8 *data, i32 len)
{
    return refuse(key) ? vexo::gw::kStoreFull : wd_common_write(key, data, len);
}

constexpr vexo::gw::StoreOps kOps = {save, write, nullptr};

}  // namespace

namespace gw_test
{

FullStore::FullStore(const std::string &key, int count)
{
    {
        // Filled in before the table is installed, so the first call through it already meets the
        // new key and count.
        std::lock_guard<std::mutex> lock(mu);
        full_key = key;
        left = count;
        refused_count = 0;
    }
    vexo::gw::set_store_ops(&kOps);
}

FullStore::~FullStore()
{
    vexo::gw::set_store_ops(nullptr);
    std::lock_guard<std::mutex> lock(mu);
    left = 0;
}

int FullStore::refused() const
{
    std::lock_guard<std::mutex> lock(mu);
    return refused_count;
}

std::string stored(const std::string &key)
{
    u8 *data = nullptr;
    u32 len = 0;
    const i32 rc = wd_common_read(key.c_str(), &data, &len);
    if (rc != 0) {
        // The return code becomes part of the text, so a failed comparison shows why the read
        // failed.
        return "<absent:" + std::to_string(rc) + ">";
    }
    std::string text(reinterpret_cast<const char *>(data), len);
    wd_common_free_data(data);
    return text;
}

}  // namespace gw_test
