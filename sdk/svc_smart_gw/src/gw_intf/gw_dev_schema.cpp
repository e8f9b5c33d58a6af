// DP tables from schemas. The schema is parsed as JSON and its objects are
// walked as elements, so braces or quotes inside names and long enum lists
// are just text.
#include "gw_dev_schema.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "mem_pool.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_hal.h"

namespace vexo::gw
{

namespace
{

// Turns a JSON schema into a table of DP entries and manages what those entries own. A Schema
// parses the text once and counts its objects, which tells the caller how large a zeroed table
// build needs. Each object then goes through read_dp, read_property and, for enums, read_enum.
// String entries own their value texts and a mutex, enum entries own two name arrays; release_dps
// and copy_dps depend on that split. Errors travel up as return codes, and the entry being read
// gives back what it took before build releases the earlier ones.
constexpr u32 kFlowPeriodDefault = 60;
constexpr u32 kFlowLimitDefault = 200;

bool text_is(const cJSON *item, const char *text)
{
    return cJSON_IsString(item) && strcmp(item->valuestring, text) == 0;
}

// "id" as a number or a decimal text; DP ids are 1..255.
bool read_id(const cJSON *item, u8 *id)
{
    long v = 0;
    if (cJSON_IsNumber(item)) {
        // Checked before the cast because converting a double outside the target range is
        // undefined. Fractions are cut: 12.7 becomes 12, while 0.5 passes here, becomes 0 and is
        // refused by the shared check below.
        if (item->valuedouble < 0 || item->valuedouble > 255) {
            return false;
        }
        v = static_cast<long>(item->valuedouble);
    } else if (cJSON_IsString(item)) {
        char *end = nullptr;
        v = strtol(item->valuestring, &end, 10);
        // The first test catches text without digits, the second trailing characters such as
        // "12a". Signs and huge numbers parse here, but -3 or a saturated value then fails the
        // range check below.
        if (end == item->valuestring || *end != '\0') {
            return false;
        }
    } else {
        return false;
    }
    if (v < 1 || v > 255) {
        return false;
    }
    *id = static_cast<u8>(v);
    return true;
}

// A number member, or false.
bool read_number(const cJSON *obj, const char *name, i32 *out)
{
    // On failure *out is left untouched, so a caller can preset a default, as read_property does
    // with scale.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    *out = item->valueint;
    return true;
}

void free_names(char **names, i32 count)
{
    if (names == nullptr) {
        return;
    }
    for (i32 i = 0; i < count; ++i) {
        Free(names[i]);
    }
    Free(names);
}

// An own copy of count names; NULL when memory runs out.
char **copy_names(char *const *names, i32 count)
{
    // The loop condition doubles as the null check on the allocation. If the copy at i = 2 fails,
    // the two names already made and the array are freed, and the null copy ends the loop.
    auto **copy = static_cast<char **>(Calloc(static_cast<u32>(count), sizeof(char *)));
    for (i32 i = 0; copy != nullptr && i < count; ++i) {
        copy[i] = mm_strdup(names[i]);
        if (copy[i] == nullptr) {
            free_names(copy, i);
            copy = nullptr;
        }
    }
    return copy;
}

i32 read_enum(const cJSON *prop, dp_cntl_s *dp)
{
    const cJSON *range = cJSON_GetObjectItemCaseSensitive(prop, "range");
    if (!cJSON_IsArray(range)) {
        PR_ERR("get range null");
        return kSchemaKeyMissing;
    }
    const i32 count = cJSON_GetArraySize(range);
    // An empty range is answered like an absent one, so an enum entry holds at least one name and
    // the allocation below is not for zero bytes.
    if (count < 1) {
        PR_ERR("get array size null");
        return kSchemaKeyMissing;
    }
    auto **names = static_cast<char **>(Calloc(static_cast<u32>(count), sizeof(char *)));
    if (names == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    i32 n = 0;
    for (const cJSON *item = range->child; item != nullptr; item = item->next, ++n) {
        // A non-string element takes the same exit as a failed copy. n is the number of slots
        // filled so far: for ["a", "b", 5] free_names gets 2.
        names[n] = cJSON_IsString(item) ? mm_strdup(item->valuestring) : nullptr;
        if (names[n] == nullptr) {
            PR_ERR("malloc error");
            free_names(names, n);
            return OPRT_MALLOC_FAILED;
        }
    }
    // prop and cmd_prop need separate arrays because release_dps frees both. dp is written only
    // after both exist, so a failure here leaves no pointers in the entry.
    char **cmd_names = copy_names(names, count);
    if (cmd_names == nullptr) {
        PR_ERR("malloc fail");
        free_names(names, count);
        return OPRT_MALLOC_FAILED;
    }
    dp->prop.prop_enum.cnt = count;
    dp->prop.prop_enum.pp_enum = names;
    dp->cmd_prop.prop_enum.cnt = count;
    dp->cmd_prop.prop_enum.pp_enum = cmd_names;
    return OPRT_OK;
}

i32 read_property(const cJSON *obj, dp_cntl_s *dp)
{
    const cJSON *prop = cJSON_GetObjectItemCaseSensitive(obj, "property");
    if (!cJSON_IsObject(prop)) {
        PR_ERR("get property null");
        return kSchemaKeyMissing;
    }
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(prop, "type");
    if (!cJSON_IsString(type)) {
        PR_ERR("get type null");
        return kSchemaKeyMissing;
    }
    if (text_is(type, "bool")) {
        // prop_tp is set in each branch before anything can fail, since release_dps uses it to
        // choose which members to look at.
        dp->desc.prop_tp = PROP_BOOL;
        return OPRT_OK;
    }
    if (text_is(type, "value")) {
        dp->desc.prop_tp = PROP_VALUE;
        i32 max = 0;
        i32 min = 0;
        i32 scale = 0;
        if (!read_number(prop, "max", &max) || !read_number(prop, "min", &min)) {
            PR_ERR("get property null");
            return kSchemaKeyMissing;
        }
        // scale is optional: the result is ignored and the preset 0 stands when it is absent.
        read_number(prop, "scale", &scale);
        for (dp_prop_value_s *p : {&dp->prop, &dp->cmd_prop}) {
            p->prop_value.max = max;
            p->prop_value.min = min;
            p->prop_value.scale = static_cast<u16>(scale);
        }
        return OPRT_OK;
    }
    if (text_is(type, "string") || text_is(type, "bitmap")) {
        const bool str = text_is(type, "string");
        dp->desc.prop_tp = str ? PROP_STR : PROP_BITMAP;
        i32 max_len = 0;
        if (!read_number(prop, "maxlen", &max_len)) {
            PR_ERR("get maxlen null");
            return kSchemaKeyMissing;
        }
        if (!str) {
            dp->prop.prop_bitmap.max_len = static_cast<u32>(max_len);
            dp->cmd_prop.prop_bitmap.max_len = static_cast<u32>(max_len);
            return OPRT_OK;
        }
        dp->prop.prop_str.max_len = max_len;
        dp->cmd_prop.prop_str.max_len = max_len;
        const i32 rc = vexo_hal_mutex_create_init(&dp->prop.prop_str.mutex);
        if (rc != OPRT_OK) {
            PR_ERR("mutex init fail:%d", rc);
            // The handle is cleared so that release_dps, which read_dp calls on this error, does
            // not release a mutex that was not created.
            dp->prop.prop_str.mutex = nullptr;
            return kMutexFailed;
        }
        return OPRT_OK;
    }
    if (text_is(type, "enum")) {
        dp->desc.prop_tp = PROP_ENUM;
        return read_enum(prop, dp);
    }
    return OPRT_SCHEMA_PROP_TYPE;
}

// One DP object; a failed entry keeps nothing it took.
i32 read_dp(const cJSON *obj, dp_cntl_s *dp, u32 *passive)
{
    if (!read_id(cJSON_GetObjectItemCaseSensitive(obj, "id"), &dp->desc.dp_id)) {
        PR_ERR("get id null");
        return kSchemaKeyMissing;
    }
    const cJSON *mode = cJSON_GetObjectItemCaseSensitive(obj, "mode");
    if (!cJSON_IsString(mode)) {
        PR_ERR("get mode null");
        return kSchemaKeyMissing;
    }
    // Any text other than "rw" and "ro" counts as DP_MODE_WR.
    dp->desc.mode = text_is(mode, "rw") ? DP_MODE_RW : text_is(mode, "ro") ? DP_MODE_RO : DP_MODE_WR;
    dp->flow_ctrl_s.period = kFlowPeriodDefault;
    dp->flow_ctrl_s.limit = kFlowLimitDefault;
    const cJSON *pas = cJSON_GetObjectItemCaseSensitive(obj, "passive");
    if (pas != nullptr) {
        *passive = 1;
        // Presence and value are kept apart: "passive": false still sets *passive to 1 while the
        // entry's own flag is 0. *passive is not cleared here, so the caller has to initialise it.
        dp->desc.passive = cJSON_IsTrue(pas) ? 1 : 0;
    }
    // Optional texts of another JSON kind take their default.
    const cJSON *trig = cJSON_GetObjectItemCaseSensitive(obj, "trigger");
    // An absent trigger and "pulse" both give TRIG_PULSE; any other text gives TRIG_DIRECT.
    dp->desc.trig_t = cJSON_IsString(trig) && !text_is(trig, "pulse") ? TRIG_DIRECT : TRIG_PULSE;
    const cJSON *stat = cJSON_GetObjectItemCaseSensitive(obj, "stat");
    dp->desc.stat = !cJSON_IsString(stat)    ? DP_STAT_NONE
                    : text_is(stat, "total") ? DP_STAT_TOTAL
                                             : DP_STAT_OTHER;
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(obj, "type");
    dp->desc.type = !cJSON_IsString(type) || text_is(type, "obj") ? DP_TYPE_OBJ
                    : text_is(type, "raw")                        ? DP_TYPE_RAW
                                                                  : DP_TYPE_FILE;
    if (dp->desc.type != DP_TYPE_OBJ) {
        return OPRT_OK;
    }
    const i32 rc = read_property(obj, dp);
    if (rc != OPRT_OK) {
        // The entry is emptied after its release so that no freed pointer stays in the table;
        // build releases only the entries before this one.
        release_dps(dp, 1);
        memset(&dp->prop, 0, sizeof(dp->prop));
        memset(&dp->cmd_prop, 0, sizeof(dp->cmd_prop));
    }
    return rc;
}

}  // namespace

Schema::Schema(const char *text) : root_(text != nullptr ? cJSON_Parse(text) : nullptr)
{
    if (!cJSON_IsArray(root_)) {
        return;
    }
    for (const cJSON *item = root_->child; item != nullptr; item = item->next) {
        // This filter must match the one in build, or build would write past the table sized by
        // count(). For [{...}, 3, {...}] both see two entries.
        if (cJSON_IsObject(item)) {
            ++count_;
        }
    }
}

Schema::~Schema()
{
    cJSON_Delete(root_);
}

i32 Schema::build(dp_cntl_s *dps, u32 *passive) const
{
    u32 n = 0;
    for (const cJSON *item = root_ != nullptr ? root_->child : nullptr; item != nullptr; item = item->next) {
        if (!cJSON_IsObject(item)) {
            continue;
        }
        const i32 rc = read_dp(item, &dps[n], passive);
        if (rc != OPRT_OK) {
            // n counts objects rather than elements, so the table has no gaps. If the third object
            // fails, entries 0 and 1 are released here; read_dp has already cleaned its own.
            release_dps(dps, n);
            return rc;
        }
        ++n;
    }
    return OPRT_OK;
}

// The pointers are not cleared afterwards and the table itself is not freed, so call it once for a
// given set of entries.
void release_dps(dp_cntl_s *dps, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        dp_cntl_s &dp = dps[i];
        if (dp.desc.type != DP_TYPE_OBJ) {
            continue;
        }
        if (dp.desc.prop_tp == PROP_STR) {
            Free(dp.prop.prop_str.value);
            Free(dp.cmd_prop.prop_str.value);
            if (dp.prop.prop_str.mutex != nullptr) {
                vexo_hal_mutex_release(dp.prop.prop_str.mutex);
            }
        } else if (dp.desc.prop_tp == PROP_ENUM) {
            free_names(dp.prop.prop_enum.pp_enum, dp.prop.prop_enum.cnt);
            free_names(dp.cmd_prop.prop_enum.pp_enum, dp.cmd_prop.prop_enum.cnt);
        }
    }
}

i32 copy_dps(dp_cntl_s *dst, const dp_cntl_s *src, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        dp_cntl_s &dp = dst[i];
        // After this assignment the owned pointers still belong to src. They must be replaced
        // before the error path below runs, or release_dps would free the source's memory.
        dp = src[i];
        if (dp.desc.type != DP_TYPE_OBJ) {
            continue;
        }
        i32 rc = OPRT_OK;
        if (dp.desc.prop_tp == PROP_STR) {
            dp.prop.prop_str = {dp.prop.prop_str.max_len, 0, nullptr, nullptr};
            dp.cmd_prop.prop_str = {dp.cmd_prop.prop_str.max_len, 0, nullptr, nullptr};
            rc = vexo_hal_mutex_create_init(&dp.prop.prop_str.mutex);
            if (rc != OPRT_OK) {
                PR_ERR("mutex init fail:%d", rc);
                dp.prop.prop_str.mutex = nullptr;
                rc = kMutexFailed;
            }
        } else if (dp.desc.prop_tp == PROP_ENUM) {
            // Both copies are attempted before either is checked; if one is null, release_dps
            // still frees the other.
            dp.prop.prop_enum.pp_enum = copy_names(src[i].prop.prop_enum.pp_enum, src[i].prop.prop_enum.cnt);
            dp.cmd_prop.prop_enum.pp_enum =
                copy_names(src[i].cmd_prop.prop_enum.pp_enum, src[i].cmd_prop.prop_enum.cnt);
            if (dp.prop.prop_enum.pp_enum == nullptr || dp.cmd_prop.prop_enum.pp_enum == nullptr) {
                PR_ERR("malloc fail");
                rc = OPRT_MALLOC_FAILED;
            }
        }
        if (rc != OPRT_OK) {
            // Unlike build, the count includes the current entry, because nothing has cleaned it
            // yet.
            release_dps(dst, i + 1);
            return rc;
        }
    }
    return OPRT_OK;
}

}  // namespace vexo::gw
