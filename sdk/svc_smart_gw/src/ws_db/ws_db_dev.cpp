// Device descriptions and product schemas in the key-value store.
#include "ws_db_dev.h"

#include <stdio.h>
#include <string.h>

#include "gw_dev_cntl.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "ws_db_fields.h"

using vexo::gw::bool_field;
using vexo::gw::i32_field;
using vexo::gw::text_field;
using vexo::gw::u8_field;

namespace
{

// Stores device descriptions and product schemas as values of a key-value store and reads them
// back. A description passes through DevFields, a table of pointers into the caller's struct,
// which serves both saving and parsing; its key comes from desc_key. A schema is text under its
// own id, with a companion note under the key from ver_key, and deleting the schema deletes the
// note too. When a schema write finds the store full, both values are set aside and deleted before
// one more try. A successful retry does not bring the note back, so write the schema first and its
// note afterwards.
constexpr char kDescPrefix[] = "ddi";
constexpr size_t kKeyRoom = 33;      // the store's 32 characters and the NUL
// 28 characters, 4 for the suffix and the NUL make exactly the 33 of kKeyRoom; a larger limit
// would let snprintf cut the suffix, and the note's key could then clash with another one.
constexpr size_t kSchemaIdMax = 28;  // room for "_ver"
// The store's code for nothing found. It ends the traversal normally and is not logged as an error
// by the indexed read or the note read.
constexpr i32 kAbsent = -6;
constexpr i32 kStoreFailed = -17;
constexpr u32 kDefaultDevMax = 200;

// The entries point into d and copy nothing, so d must outlive the table, and must be a writable
// object when the table is used for parsing. The 15 named entries take slots 0 to 14 and the four
// attribute pairs slots 15 to 22; a new field means changing the array size, the offset 15 and the
// count 23 passed by parse_desc and wd_dev_if_write.
struct DevFields {
    wd_utils_field_s f[23];
    explicit DevFields(const dev_desc_if_s &d)
        : f{text_field("id", d.id),     text_field("sw_ver", d.sw_ver), text_field("s_id", d.s_id),
            text_field("pk", d.pk),     text_field("fk", d.fk),         bool_field("oem", d.oem),
            text_field("uuid", d.uuid), u8_field("tp", d.tp),           u8_field("sub_tp", d.sub_tp),
            i32_field("abi", d.abi),    bool_field("bind", d.bind),     bool_field("sync", d.sync),
            i32_field("uddd", d.uddd),  i32_field("uddd2", d.uddd2),    u8_field("attr_num", d.attr_num)}
    {
        vexo::gw::attr_fields(d.attr, f + 15);
    }
};

// "ddi-<id>"; false for an id that does not fit its field.
bool desc_key(const char *dev_id, char (&key)[kKeyRoom])
{
    // The scan stops at the field's size, so an id without a NUL is not read past its field. An id
    // that fills the whole field is refused, because it would leave no room for the NUL.
    if (strnlen(dev_id, sizeof(dev_desc_if_s::id)) >= sizeof(dev_desc_if_s::id)) {
        PR_ERR("dev id too long");
        return false;
    }
    snprintf(key, sizeof(key), "%s-%s", kDescPrefix, dev_id);
    return true;
}

// "<schema id>_ver"; false for a schema id too long to take the suffix.
bool ver_key(const char *schema_id, char (&key)[kKeyRoom])
{
    if (strnlen(schema_id, kSchemaIdMax + 1) > kSchemaIdMax) {
        PR_ERR("schema id too long");
        return false;
    }
    snprintf(key, sizeof(key), "%s_ver", schema_id);
    return true;
}

// Parses a stored description into out, zeroed first.
i32 parse_desc(const u8 *text, dev_desc_if_s *out)
{
    memset(out, 0, sizeof(*out));
    DevFields fields(*out);
    i32 rc = wd_utils_deserialize(reinterpret_cast<const char *>(text), fields.f, 23);
    // Readers index attr by attr_num.
    if (rc == OPRT_OK && out->attr_num > GW_ATTR_NUM_MAX) {
        // The fields parsed so far stay in out, so callers must go by the return code and not by
        // what out holds.
        rc = OPRT_COM_ERROR;
    }
    if (rc == OPRT_OK) {
        PR_DEBUG("ddi read success");
    } else {
        PR_ERR("ddi read fails %d", rc);
    }
    return rc;
}

// Reads one description by its exact key. A store failure leaves out zeroed and passes the store's
// code on, while a bad argument leaves out untouched.
i32 __wd_dev_if_read_by_id(const char *dev_id, dev_desc_if_s *out)
{
    char key[kKeyRoom];
    if (dev_id == nullptr || out == nullptr || !desc_key(dev_id, key)) {
        return OPRT_INVALID_PARM;
    }
    u8 *text = nullptr;
    u32 len = 0;
    const i32 rc = wd_common_read(key, &text, &len);
    if (rc != OPRT_OK) {
        PR_ERR("wd_common_read read %s fails %d", key, rc);
        memset(out, 0, sizeof(*out));
        return rc;
    }
    const i32 prc = parse_desc(text, out);
    wd_common_free_data(text);
    return prc;
}

// A stored text with its NUL, or -2.
i32 write_text(const char *key, const char *text)
{
    // The NUL is stored as well, so "abc" takes 4 bytes. The limit is checked before the cast
    // because the store's write takes a signed 32-bit length.
    const size_t len = strlen(text) + 1;
    if (len > INT32_MAX) {
        return OPRT_INVALID_PARM;
    }
    return vexo::gw::store_ops().write(key, reinterpret_cast<const u8 *>(text), static_cast<i32>(len));
}

}  // namespace

extern "C" {

VEXO_API i32 wd_dev_if_write(const dev_desc_if_s *dev)
{
    char key[kKeyRoom];
    if (dev == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    if (!desc_key(dev->id, key)) {
        return OPRT_INVALID_PARM;
    }
    const DevFields fields(*dev);
    const i32 rc = vexo::gw::store_ops().save(key, fields.f, 23);
    if (rc != OPRT_OK) {
        PR_ERR("ddi write fails %d", rc);
    } else {
        PR_DEBUG("ddi write success");
    }
    return rc;
}

// One step of a walk over the stored descriptions, with *index as the cursor that the caller hands
// back each time. A negative cursor starts at 0. The cursor moves as soon as the store has
// delivered a value, even if parsing it then fails; on a store failure it stays where it was.
VEXO_API i32 wd_dev_if_read(i32 *index, dev_desc_if_s *out)
{
    if (index == nullptr || out == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    u32 at = *index < 0 ? 0 : static_cast<u32>(*index);
    u8 *text = nullptr;
    u32 len = 0;
    const i32 rc = wd_common_fuzzy_read(kDescPrefix, &at, &text, &len);
    if (rc != OPRT_OK) {
        if (rc != kAbsent) {
            PR_ERR("ddi fuzzy read fails %d", rc);
        }
        memset(out, 0, sizeof(*out));
        return rc;
    }
    *index = static_cast<i32>(at);
    const i32 prc = parse_desc(text, out);
    wd_common_free_data(text);
    return prc;
}

// Each store failure comes back as kStoreFailed, so a caller cannot tell a missing description
// from another error; the store's own code is just logged.
VEXO_API i32 wd_dev_if_delete(const char *dev_id)
{
    char key[kKeyRoom];
    if (dev_id == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    if (!desc_key(dev_id, key)) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = wd_common_delete(key);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_delete fails %s %d", key, rc);
        return kStoreFailed;
    }
    PR_DEBUG("ddi delete success");
    return OPRT_OK;
}

VEXO_API i32 wd_dev_if_delete_all(void)
{
    const i32 rc = wd_common_fuzzy_delete(kDescPrefix);
    if (rc != OPRT_OK) {
        PR_ERR("ddi fuzzy delete fails %d", rc);
    } else {
        PR_DEBUG("ddi fuzzy delete success");
    }
    return rc;
}

// The ids are collected first, so the callback may rewrite or delete the
// descriptions it is handed.
VEXO_API i32 wd_dev_if_traversal_all(wd_dev_trave_cb cb, void *data)
{
    if (cb == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // The limit sizes the id array and also ends the collecting loop, so descriptions beyond it
    // are not visited.
    u32 limit = gw_get_subdev_max_cnt();
    if (limit == 0) {
        limit = kDefaultDevMax;
    }
    auto *dev = static_cast<dev_desc_if_s *>(Calloc(1, sizeof(dev_desc_if_s)));
    auto *ids = static_cast<char(*)[sizeof(dev_desc_if_s::id)]>(Calloc(limit, sizeof(dev_desc_if_s::id)));
    if (dev == nullptr || ids == nullptr) {
        PR_ERR("malloc fails");
        Free(dev);
        Free(ids);
        return OPRT_MALLOC_FAILED;
    }
    i32 result = OPRT_OK;
    u32 count = 0;
    i32 index = 1;
    while (count < limit) {
        const i32 rc = wd_dev_if_read(&index, dev);
        PR_DEBUG("Index:%d ret:%d devId:%s", index, rc, dev->id);
        // Running out of records is the normal end. Another error, such as a description that does
        // not parse, sets result, and then the callback is not called at all.
        if (rc == kAbsent) {
            break;
        }
        if (rc != OPRT_OK) {
            PR_ERR("wd_dev_if_read err:%d", rc);
            result = rc;
            break;
        }
        memcpy(ids[count++], dev->id, sizeof(dev->id));
    }
    for (u32 i = 0; result == OPRT_OK && i < count; ++i) {
        // Each description is read afresh, so the callback sees changes made by earlier callbacks.
        // One that can no longer be read is skipped with a warning.
        const i32 rc = __wd_dev_if_read_by_id(ids[i], dev);
        if (rc != OPRT_OK) {
            PR_WARN("read  devId:%s err %d", ids[i], rc);
            continue;
        }
        // dev is one buffer reused for each call and freed at the end, so the callback must copy
        // what it wants to keep. A callback error stops the walk but is only logged; the function
        // still returns OPRT_OK.
        const i32 cb_rc = cb(dev, data);
        if (cb_rc != OPRT_OK) {
            PR_ERR("trave_all_cb err:%d", cb_rc);
            break;
        }
    }
    Free(ids);
    Free(dev);
    return result;
}

VEXO_API i32 wd_dev_schema_write(const char *schema_id, const char *text)
{
    char ver[kKeyRoom];
    // The note's key is built just to refuse an id that could not take the suffix; the schema
    // itself goes under the bare id.
    if (schema_id == nullptr || text == nullptr || !ver_key(schema_id, ver)) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    i32 rc = write_text(schema_id, text);
    if (rc == vexo::gw::kStoreFull) {
        PR_ERR("schema write fails %s %d", schema_id, rc);
        // write_text has already checked that this length fits an i32, since kStoreFull can only
        // come from the store write behind that check.
        rc = wd_dev_delete_and_write_again(schema_id, text, static_cast<i32>(strlen(text) + 1));
    } else if (rc != OPRT_OK) {
        PR_ERR("schema write fails %s %d", schema_id, rc);
    }
    if (rc == OPRT_OK) {
        PR_DEBUG("schema write success");
    }
    return rc;
}

// Makes room by giving up the old value of the same key together with its note. len counts
// whatever must be stored, including a NUL for text that will be read back as a string.
VEXO_API i32 wd_dev_delete_and_write_again(const char *key, const void *data, i32 len)
{
    char ver[kKeyRoom];
    if (key == nullptr || data == nullptr || len <= 0 || !ver_key(key, ver)) {
        return OPRT_INVALID_PARM;
    }
    PR_ERR("flash is not enough for write %s,  delete it then try again", key);
    // The note goes with the schema, so both come back if the retry fails.
    const char *keys[] = {key, ver};
    // The old values must be read before the delete below. If one exists but cannot be read, the
    // function reports a full store and deletes nothing.
    const vexo::gw::KeptValues kept(keys, 2);
    if (!kept.ok()) {
        return vexo::gw::kStoreFull;
    }
    i32 rc = wd_dev_schema_delete(key);
    if (rc != OPRT_OK) {
        PR_ERR("delete kv - %s fail", key);
        return rc;
    }
    rc = vexo::gw::store_ops().write(key, static_cast<const u8 *>(data), len);
    if (rc != OPRT_OK) {
        PR_ERR("write kv - %s again fail", key);
        // rc keeps the retry's error, so the caller still sees a failure although the old values
        // are written back.
        kept.restore();
    }
    return rc;
}

// On success the caller owns the block in *text and must free it; on failure *text is not touched.
// A missing schema gives kStoreFailed like other store errors, unlike wd_dev_schema_read_ver,
// which returns the store's code.
VEXO_API i32 wd_dev_schema_read(const char *schema_id, char **text)
{
    if (schema_id == nullptr || text == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    u8 *data = nullptr;
    u32 len = 0;
    const i32 rc = wd_common_read(schema_id, &data, &len);
    if (rc != OPRT_OK) {
        PR_ERR("schema read fails %s %d", schema_id, rc);
        return kStoreFailed;
    }
    // The store's buffers are Malloc blocks ending in a NUL.
    *text = reinterpret_cast<char *>(data);
    return OPRT_OK;
}

VEXO_API i32 wd_dev_schema_delete(const char *schema_id)
{
    char ver[kKeyRoom];
    if (schema_id == nullptr || !ver_key(schema_id, ver)) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // The schema goes first: if this delete fails, the note is left in place.
    i32 rc = wd_common_delete(schema_id);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_delete fails %s %d", schema_id, rc);
        return kStoreFailed;
    }
    rc = wd_common_delete(ver);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_delete ver fails %s %d", ver, rc);
        return kStoreFailed;
    }
    PR_DEBUG("schema %s delete success", schema_id);
    return OPRT_OK;
}

// Stores the note without the full-store retry that the schema has. A full store is reported as
// kStoreFailed, with the store's code only in the log.
VEXO_API i32 wd_dev_schema_write_ver(const char *schema_id, const char *json)
{
    char ver[kKeyRoom];
    if (schema_id == nullptr || json == nullptr || !ver_key(schema_id, ver)) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    const i32 rc = write_text(ver, json);
    if (rc != OPRT_OK) {
        PR_ERR("schema write ver fails %s %d", ver, rc);
        return kStoreFailed;
    }
    return OPRT_OK;
}

// Returns the store's own code, so callers can tell a note that is not there (kAbsent) from a read
// error. On success the caller owns the block in *json.
VEXO_API i32 wd_dev_schema_read_ver(const char *schema_id, char **json)
{
    char ver[kKeyRoom];
    if (schema_id == nullptr || json == nullptr || !ver_key(schema_id, ver)) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    u8 *data = nullptr;
    u32 len = 0;
    const i32 rc = wd_common_read(ver, &data, &len);
    if (rc != OPRT_OK) {
        if (rc != kAbsent) {
            PR_ERR("schema read ver fails %s %d", ver, rc);
        }
        return rc;
    }
    *json = reinterpret_cast<char *>(data);
    return OPRT_OK;
}

}  // extern "C"
