// Field descriptors over the gateway's stored records, the store calls the
// writers make (replaceable in tests to simulate a full store), and the
// keeping of old values while a full store is made to take a new one.
#pragma once

#include <stddef.h>

#include "vexo_ws_db.h"
#include "ws_db_gw.h"

namespace vexo::gw
{

template <size_t N>
constexpr wd_utils_field_s text_field(const char *name, const char (&buf)[N])
{
    static_assert(N <= 0xFFFF);
    return {name, WD_FT_TEXT, const_cast<char *>(buf), static_cast<u16>(N)};
}

constexpr wd_utils_field_s u8_field(const char *name, const u8 &v)
{
    return {name, WD_FT_UINT8, const_cast<u8 *>(&v), 1};
}

constexpr wd_utils_field_s i32_field(const char *name, const i32 &v)
{
    return {name, WD_FT_INT32, const_cast<i32 *>(&v), 4};
}

constexpr wd_utils_field_s bool_field(const char *name, const i32 &v)
{
    return {name, WD_FT_BOOL, const_cast<i32 *>(&v), 4};
}

// The four attribute pairs (8 fields) in stored order: mst_tp_i, mst_ver_i.
void attr_fields(const gw_attr_s (&attr)[GW_ATTR_NUM_MAX], wd_utils_field_s *out);

struct StoreOps {
    i32 (*save)(const char *key, const wd_utils_field_s *fields, u32 count);
    i32 (*write)(const char *key, const u8 *data, i32 len);
    // May be left NULL: reads then go to the record layer.
    i32 (*restore)(const char *key, wd_utils_field_s *fields, u32 count);
};

// The record read through the current operations.
i32 store_restore(const char *key, wd_utils_field_s *fields, u32 count);

const StoreOps &store_ops();
// nullptr puts the record layer back.
void set_store_ops(const StoreOps *ops);

constexpr i32 kStoreFull = -7424;

// The stored bytes of a few keys, read before they are deleted to make
// room, and written back when the new value still does not fit.
class KeptValues
{
   public:
    static constexpr size_t kMaxKeys = 2;
    // False from ok() when a key's value exists but cannot be read: then
    // nothing may be deleted.
    KeptValues(const char *const *keys, size_t count);
    ~KeptValues();
    KeptValues(const KeptValues &) = delete;
    KeptValues &operator=(const KeptValues &) = delete;
    bool ok() const { return ok_; }
    void restore() const;

   private:
    struct Kept {
        const char *key = nullptr;
        u8 *data = nullptr;
        u32 len = 0;
    };
    Kept kept_[kMaxKeys];
    size_t count_ = 0;
    bool ok_ = true;
};

}  // namespace vexo::gw
