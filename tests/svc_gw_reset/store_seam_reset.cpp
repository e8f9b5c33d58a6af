/*
 * Replaces the gateway's store operations with a table whose save function counts and rejects one
 * key while passing the others on. The constructor zeroes the file-wide counter before installing
 * the table and the destructor installs null, so two objects must not overlap.
 */
#include "store_seam_reset.h"

#include <string.h>

#include <atomic>

#include "kvs.h"
#include "ws_db_fields.h"

namespace reset_test
{
namespace
{

std::atomic<int> refused_count{0};

i32 save(const char *key, const wd_utils_field_s *fields, u32 count)
{
    if (strcmp(key, "gw_wsm") == 0) {
        refused_count.fetch_add(1);
        return vexo::gw::kStoreFull;
    }
    return wd_utils_serialize_save(key, fields, count);
}

constexpr vexo::gw::StoreOps kOps = {save, wd_common_write, nullptr};

}  // namespace

FailingWsmStore::FailingWsmStore()
{
    refused_count.store(0);
    vexo::gw::set_store_ops(&kOps);
}

FailingWsmStore::~FailingWsmStore()
{
    vexo::gw::set_store_ops(nullptr);
}

int FailingWsmStore::refused() const
{
    return refused_count.load();
}

int kvs_format_for_test()
{
    return kvs_format();
}

}  // namespace reset_test
