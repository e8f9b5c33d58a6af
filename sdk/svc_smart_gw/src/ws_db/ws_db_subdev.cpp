// The host's records: group and scene lists per device, stored as compact
// JSON arrays, and free application records. The lists are built and read
// with cJSON, so ids are escaped when written and bounded by their fields
// when read.
#include "ws_db_subdev.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_ws_db.h"

namespace
{

// Room for the longest key with its NUL: "appuser17-" has 10 characters, an application key at
// most 22, and 10 + 22 + 1 = 33. The longest list key, "scene-" with a 25-character id, needs 32.
// Raising either limit below, or lengthening a prefix, means raising this too, or snprintf cuts
// keys short and two records could share one.
constexpr size_t kKeyRoom = 33;
constexpr size_t kDevIdMax = 25;
constexpr size_t kAppKeyMax = 22;
constexpr char kGrpPrefix[] = "grp";
constexpr char kScenePrefix[] = "scene";
constexpr char kAppPrefix[] = "appuser17-";
// Stored text that is not a JSON array. It is kept apart from the other errors because read_list
// leaves the caller's count untouched for it.
constexpr i32 kNotJson = -8;
constexpr i32 kStoreFailed = -17;

// "<prefix>-<dev id>"; false for a missing or over-long id.
bool list_key(const char *prefix, const char *dev_id, char (&key)[kKeyRoom])
{
    // strnlen looks at no more than 26 bytes, so an unterminated id is refused without being read
    // to its end. An id of 25 characters passes, one of 26 does not.
    if (dev_id == nullptr || strnlen(dev_id, kDevIdMax + 1) > kDevIdMax) {
        return false;
    }
    snprintf(key, sizeof(key), "%s-%s", prefix, dev_id);
    return true;
}

// Same bounded check as list_key, with 22 characters as the limit. An empty key passes and gives
// the bare prefix as the store key.
bool app_key(const char *key, char (&store_key)[kKeyRoom])
{
    if (key == nullptr || strnlen(key, kAppKeyMax + 1) > kAppKeyMax) {
        PR_ERR("key len too large.");
        return false;
    }
    snprintf(store_key, sizeof(store_key), "%s%s", kAppPrefix, key);
    return true;
}

// A text of at most N-1 characters from a bounded field.
template <size_t N>
cJSON *field_string(const char (&field)[N])
{
    // The field may fill all its N bytes without a NUL, so the text is copied and terminated
    // before cJSON reads it as a string.
    char text[N];
    const size_t len = strnlen(field, N - 1);
    memcpy(text, field, len);
    text[len] = '\0';
    return cJSON_CreateString(text);
}

// The reverse of field_string: a text that does not fit with its NUL is refused, not cut. NULL is
// an expected input, since cJSON_GetStringValue gives it for an element that is not a string. On
// refusal the field is left as it was; on success the bytes behind the text are zero.
template <size_t N>
bool copy_id(const char *text, char (&field)[N])
{
    if (text == nullptr || strlen(text) > N - 1) {
        return false;
    }
    memset(field, 0, N);
    memcpy(field, text, strlen(text));
    return true;
}

// Builds the list from count entries (make_entry gives each one's JSON,
// or NULL when memory runs out) and stores it with its NUL.
template <typename MakeEntry>
i32 write_list(const char *prefix, const char *what, const char *dev_id, const void *list, u32 count,
               MakeEntry make_entry)
{
    char key[kKeyRoom];
    // This check comes before make_entry is ever called, so the callers' lambdas may use the list
    // pointer without testing it. The count limit is the one read_list applies, so what is written
    // here can be read back. A count of 0 is valid and stores "[]".
    if (list == nullptr || !list_key(prefix, dev_id, key) || count > DEV_GRP_SCENE_MAX) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    cJSON *array = cJSON_CreateArray();
    for (u32 i = 0; array != nullptr && i < count; ++i) {
        cJSON *entry = make_entry(i);
        // An entry that could not be added still belongs to this loop and must be deleted here;
        // once added it goes with the array. Setting array to NULL ends the loop and leads to the
        // out-of-memory return below.
        if (entry == nullptr || !cJSON_AddItemToArray(array, entry)) {
            cJSON_Delete(entry);
            cJSON_Delete(array);
            array = nullptr;
        }
    }
    char *text = array != nullptr ? cJSON_PrintUnformatted(array) : nullptr;
    cJSON_Delete(array);
    if (text == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("%s write:%s", what, text);
    const i32 rc =
        wd_common_write(key, reinterpret_cast<const u8 *>(text), static_cast<i32>(strlen(text) + 1));
    cJSON_free(text);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_write err:%d", rc);
    }
    return rc;
}

// Reads the stored list (a JSON array of at most 64 entries) and hands each
// element with its index to read_entry, which refuses what does not fit;
// *count is the number of entries taken.
template <typename ReadEntry>
i32 read_list(const char *prefix, const char *what, const char *dev_id, const void *out, u8 *count,
              ReadEntry read_entry)
{
    char key[kKeyRoom];
    if (out == nullptr || !list_key(prefix, dev_id, key)) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    u8 *data = nullptr;
    u32 len = 0;
    i32 rc = wd_common_read(key, &data, &len);
    // The store's own error is passed on, and *count is left untouched.
    if (rc != OPRT_OK) {
        return rc;
    }
    const char *text = reinterpret_cast<const char *>(data);
    PR_DEBUG("%s read:%s", what, text);
    cJSON *array = cJSON_Parse(text);
    // Also true when the parse failed, as cJSON_IsArray accepts NULL.
    if (!cJSON_IsArray(array)) {
        PR_ERR("json null:%s", text);
        rc = kNotJson;
    } else if (cJSON_GetArraySize(array) > DEV_GRP_SCENE_MAX) {
        PR_ERR("%s list over %d entries", what, DEV_GRP_SCENE_MAX);
        rc = OPRT_COM_ERROR;
    }
    // The parsed tree has its own copies of the strings, so the stored text can go now; text must
    // not be used after this.
    wd_common_free_data(data);
    u8 n = 0;
    for (const cJSON *item = rc == OPRT_OK ? array->child : nullptr; item != nullptr;
         item = item->next, ++n) {
        // A refused element ends the loop before n is advanced. If the third element is refused,
        // *count becomes 2, the first two entries of the output are filled and the error is
        // returned.
        rc = read_entry(item, n);
        if (rc != OPRT_OK) {
            break;
        }
    }
    // A list that is too long gets here with n still 0, so its count is set to 0. The entry points
    // pass a NULL count only together with a NULL out, which was refused at the top.
    if (rc != kNotJson) {
        *count = n;
    }
    cJSON_Delete(array);
    return rc;
}

// Every store error becomes kStoreFailed; the real code appears only in the log. fail_fmt must
// take the key as %s and then the code as %d.
i32 delete_key(const char *key, const char *fail_fmt)
{
    const i32 rc = wd_common_delete(key);
    if (rc != OPRT_OK) {
        PR_ERR(fail_fmt, key, rc);
        return kStoreFailed;
    }
    return OPRT_OK;
}

// ok_fmt takes one %s, the device id and not the store key.
i32 delete_list(const char *prefix, const char *dev_id, const char *fail_fmt, const char *ok_fmt)
{
    char key[kKeyRoom];
    if (!list_key(prefix, dev_id, key)) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    const i32 rc = delete_key(key, fail_fmt);
    if (rc == OPRT_OK) {
        PR_DEBUG(ok_fmt, dev_id);
    }
    return rc;
}

}  // namespace

extern "C" {

VEXO_API i32 wd_dev_grp_if_write(const char *dev_id, const dev_grp_if_s *grp)
{
    // A NULL grp gives the count 0 here and is then refused by write_list, before the lambda could
    // use it.
    return write_list(kGrpPrefix, "group", dev_id, grp, grp != nullptr ? grp->grp_num : 0,
                      [grp](u32 i) { return field_string(grp->grp_id[i]); });
}

VEXO_API i32 wd_dev_grp_if_read(const char *dev_id, dev_grp_if_s *out)
{
    return read_list(kGrpPrefix, "group", dev_id, out, out != nullptr ? &out->grp_num : nullptr,
                     [out](const cJSON *item, u8 n) {
                         // An element that is not a string arrives as NULL and is refused like an
                         // over-long id.
                         if (!copy_id(cJSON_GetStringValue(item), out->grp_id[n])) {
                             PR_ERR("group id invalid");
                             return OPRT_COM_ERROR;
                         }
                         return OPRT_OK;
                     });
}

VEXO_API i32 wd_dev_grp_if_delete(const char *dev_id)
{
    return delete_list(kGrpPrefix, dev_id, "kvs_delete fail:%s %d", "dev:%s group delete success");
}

VEXO_API i32 wd_dev_grp_delete_all(void)
{
    const i32 rc = wd_common_fuzzy_delete(kGrpPrefix);
    PR_DEBUG("fuzzy del finish:%d", rc);
    return rc;
}

// Each scene becomes an object with one member, the gid as its name and the sid as its value. A
// scene with gid "7" and sid "12" is stored as {"7":"12"}.
VEXO_API i32 wd_dev_scene_if_write(const char *dev_id, const dev_scene_if_s *scene)
{
    return write_list(kScenePrefix, "scene", dev_id, scene, scene != nullptr ? scene->scene_num : 0,
                      [scene](u32 i) {
                          const dev_scene_entry_s &e = scene->scene[i];
                          // The member name must be terminated, and the field need not be, so it
                          // is copied as in field_string. cJSON duplicates the name, so a local
                          // buffer is enough.
                          char gid[sizeof(e.gid)];
                          const size_t len = strnlen(e.gid, sizeof(gid) - 1);
                          memcpy(gid, e.gid, len);
                          gid[len] = '\0';
                          cJSON *entry = cJSON_CreateObject();
                          cJSON *sid = field_string(e.sid);
                          // If any step fails, sid has not become part of entry, so both are
                          // deleted separately; cJSON_Delete accepts NULL.
                          if (entry == nullptr || sid == nullptr || !cJSON_AddItemToObject(entry, gid, sid)) {
                              cJSON_Delete(sid);
                              cJSON_Delete(entry);
                              return static_cast<cJSON *>(nullptr);
                          }
                          return entry;
                      });
}

VEXO_API i32 wd_dev_scene_if_read(const char *dev_id, dev_scene_if_s *out)
{
    return read_list(
        kScenePrefix, "scene", dev_id, out, out != nullptr ? &out->scene_num : nullptr,
        [out](const cJSON *item, u8 n) {
            // Only the first member of the object is read: its name is the gid and its value the
            // sid. An element that is no object, or an empty one, is refused.
            const cJSON *member = cJSON_IsObject(item) ? item->child : nullptr;
            if (member == nullptr) {
                PR_ERR("child null");
                return OPRT_COM_ERROR;
            }
            dev_scene_entry_s &e = out->scene[n];
            if (!copy_id(member->string, e.gid) || !copy_id(cJSON_GetStringValue(member), e.sid)) {
                PR_ERR("scene entry invalid");
                return OPRT_COM_ERROR;
            }
            return OPRT_OK;
        });
}

VEXO_API i32 wd_dev_scene_if_delete(const char *dev_id)
{
    return delete_list(kScenePrefix, dev_id, "kvs_del fail:%s %d", "dev:%s scene del success");
}

VEXO_API i32 wd_dev_sce_delete_all(void)
{
    const i32 rc = wd_common_fuzzy_delete(kScenePrefix);
    PR_DEBUG("scene fuzzy del finish:%d", rc);
    return rc;
}

VEXO_API i32 wd_app_user_if_write(const char *key, const void *data, i32 len)
{
    char store_key[kKeyRoom];
    if (!app_key(key, store_key)) {
        return OPRT_INVALID_PARM;
    }
    if (data == nullptr || len <= 0) {
        return OPRT_INVALID_PARM;
    }
    // The bytes are stored as given, with no NUL added, so len must count one if the reader
    // expects text.
    const i32 rc = wd_common_write(store_key, static_cast<const u8 *>(data), len);
    if (rc != OPRT_OK) {
        PR_ERR("wd_common_write key:%s, err:%d.", store_key, rc);
    }
    return rc;
}

// On success the buffer from the store is handed to the caller, who then has to release it;
// nothing here frees it. On any error *data and *len are left unchanged.
VEXO_API i32 wd_app_user_if_read(const char *key, void **data, i32 *len)
{
    char store_key[kKeyRoom];
    if (!app_key(key, store_key)) {
        return OPRT_INVALID_PARM;
    }
    if (data == nullptr || len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    u8 *value = nullptr;
    u32 n = 0;
    const i32 rc = wd_common_read(store_key, &value, &n);
    if (rc != OPRT_OK) {
        PR_ERR("wd_common_read key:%s, err:%d.", store_key, rc);
        return rc;
    }
    *data = value;
    *len = static_cast<i32>(n);
    return OPRT_OK;
}

VEXO_API i32 wd_app_user_if_del(const char *key)
{
    char store_key[kKeyRoom];
    if (!app_key(key, store_key)) {
        return OPRT_INVALID_PARM;
    }
    // The log format gets the full store key, prefix included, and the caller sees kStoreFailed
    // for any store error.
    const i32 rc = delete_key(store_key, "common_del key:%s fail:%d");
    if (rc == OPRT_OK) {
        PR_DEBUG("key:%s del success", store_key);
    }
    return rc;
}

VEXO_API i32 wd_app_user_if_del_all(void)
{
    const i32 rc = wd_common_fuzzy_delete(kAppPrefix);
    PR_DEBUG("key:%s common_fuzzy_del finish:%d", kAppPrefix, rc);
    return rc;
}

}  // extern "C"
