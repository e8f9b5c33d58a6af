// The store calls of the gateway's record writers, and the keeping of old
// values across a delete that makes room in a full store.
#include <string.h>

#include <atomic>

#include "uni_log.h"
#include "ws_db_fields.h"

namespace vexo::gw
{

namespace
{

constexpr StoreOps kRecordLayer = {wd_utils_serialize_save, wd_common_write, wd_utils_serialize_restore};
// Never NULL: it starts at the default table and set_store_ops turns NULL back into that table, so
// callers use it unchecked. The release store pairs with the acquire load, so a thread that sees a
// new table also sees its contents.
std::atomic<const StoreOps *> ops{&kRecordLayer};
constexpr i32 kAbsent = -6;

}  // namespace

const StoreOps &store_ops()
{
    return *ops.load(std::memory_order_acquire);
}

i32 store_restore(const char *key, wd_utils_field_s *fields, u32 count)
{
    const StoreOps &o = store_ops();
    // A replacement table without a restore of its own falls back to the record layer's.
    return (o.restore != nullptr ? o.restore : wd_utils_serialize_restore)(key, fields, count);
}

void set_store_ops(const StoreOps *replacement)
{
    ops.store(replacement != nullptr ? replacement : &kRecordLayer, std::memory_order_release);
}

KeptValues::KeptValues(const char *const *keys, size_t count)
{
    for (size_t i = 0; i < count && i < kMaxKeys && ok_; ++i) {
        // The slot is counted before its read. The key pointer is kept, not copied, so the
        // caller's text must outlive this object.
        Kept &k = kept_[count_++];
        k.key = keys[i];
        const i32 rc = wd_common_read(k.key, &k.data, &k.len);
        if (rc == kAbsent) {
            // An absent key is no failure: it is kept as NULL, which restore() skips.
            k.data = nullptr;
        } else if (rc != OPRT_OK) {
            PR_ERR("read kv:%s before delete fail:%d", k.key, rc);
            ok_ = false;
        }
    }
}

KeptValues::~KeptValues()
{
    for (size_t i = 0; i < count_; ++i) {
        // The old value may hold keys.
        if (kept_[i].data != nullptr) {
            memset(kept_[i].data, 0, kept_[i].len);
            wd_common_free_data(kept_[i].data);
        }
    }
}

void KeptValues::restore() const
{
    for (size_t i = 0; i < count_; ++i) {
        const Kept &k = kept_[i];
        if (k.data == nullptr) {
            continue;
        }
        const i32 rc = store_ops().write(k.key, k.data, static_cast<i32>(k.len));
        // A failed write is only logged, and the remaining values are still written back.
        if (rc != OPRT_OK) {
            PR_ERR("restore kv:%s fail:%d", k.key, rc);
        }
    }
}

}  // namespace vexo::gw
