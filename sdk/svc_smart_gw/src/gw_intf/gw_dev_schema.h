// Building DP tables from a device's schema (a JSON array of DP objects),
// and the resources the entries own.
#pragma once

#include <cjson/cJSON.h>

#include "gw_dev_cntl.h"

namespace vexo::gw
{

constexpr i32 kSchemaDpMax = 254;
constexpr i32 kSchemaNotJson = -8;
constexpr i32 kSchemaKeyMissing = -9;
constexpr i32 kMutexFailed = -104;

// The parsed schema; count() is its number of DP objects (0 when the text
// is not a JSON array).
class Schema
{
   public:
    explicit Schema(const char *text);
    ~Schema();
    Schema(const Schema &) = delete;
    Schema &operator=(const Schema &) = delete;
    i32 count() const { return count_; }
    // Fills dps (zeroed, count() entries) in schema order; sets *passive
    // when an object carries "passive". On failure the entries' resources
    // are released again.
    i32 build(dp_cntl_s *dps, u32 *passive) const;

   private:
    cJSON *root_;
    i32 count_ = 0;
};

// Releases what the entries own (string texts and mutexes, enum names).
void release_dps(dp_cntl_s *dps, u32 count);
// Copies a table with its values and states into zeroed entries; string
// DPs get a mutex of their own and no value, enum DPs their own names. On
// failure everything the copies own is released.
i32 copy_dps(dp_cntl_s *dst, const dp_cntl_s *src, u32 count);

}  // namespace vexo::gw
