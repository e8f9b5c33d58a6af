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

namespace {

constexpr size_t kKeyRoom = 33;
constexpr size_t kDevIdMax = 25;
constexpr size_t kAppKeyMax = 22;
constexpr char kGrpPrefix[] = "grp";
constexpr char kScenePrefix[] = "scene";
constexpr char kAppPrefix[] = "appuser17-";
constexpr i32 kNotJson = -8;
constexpr i32 kStoreFailed = -17;

// "<prefix>-<dev id>"; false for a missing or over-long id.
bool list_key(const char *prefix, const char *dev_id, char (&key)[kKeyRoom])
{
    if (dev_id == nullptr || strnlen(dev_id, kDevIdMax + 1) > kDevIdMax) {
        return false;
    }
    snprintf(key, sizeof(key), "%s-%s", prefix, dev_id);
    return true;
}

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
    char text[N];
    const size_t len = strnlen(field, N - 1);
    memcpy(text, field, len);
    text[len] = '\0';
    return cJSON_CreateString(text);
}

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

// Prints the array and stores the text with its NUL.
i32 store_list(const char *key, cJSON *array, const char *what)
{
    char *text = array != nullptr ? cJSON_PrintUnformatted(array) : nullptr;
    cJSON_Delete(array);
    if (text == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("%s write:%s", what, text);
    const i32 rc = wd_common_write(key, reinterpret_cast<const u8 *>(text), static_cast<i32>(strlen(text) + 1));
    cJSON_free(text);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_write err:%d", rc);
    }
    return rc;
}

// The stored list of key as a JSON array of at most 64 elements.
i32 load_list(const char *key, const char *what, cJSON **out)
{
    u8 *data = nullptr;
    u32 len = 0;
    const i32 rc = wd_common_read(key, &data, &len);
    if (rc != OPRT_OK) {
        return rc;
    }
    PR_DEBUG("%s read:%s", what, reinterpret_cast<const char *>(data));
    cJSON *array = cJSON_Parse(reinterpret_cast<const char *>(data));
    if (array == nullptr || !cJSON_IsArray(array)) {
        PR_ERR("json null:%s", reinterpret_cast<const char *>(data));
        wd_common_free_data(data);
        cJSON_Delete(array);
        return kNotJson;
    }
    wd_common_free_data(data);
    if (cJSON_GetArraySize(array) > DEV_GRP_SCENE_MAX) {
        PR_ERR("%s list over %d entries", what, DEV_GRP_SCENE_MAX);
        cJSON_Delete(array);
        return OPRT_COM_ERROR;
    }
    *out = array;
    return OPRT_OK;
}

i32 delete_key(const char *key, const char *fail_fmt)
{
    const i32 rc = wd_common_delete(key);
    if (rc != OPRT_OK) {
        PR_ERR(fail_fmt, key, rc);
        return kStoreFailed;
    }
    return OPRT_OK;
}

}  // namespace

extern "C" {

VEXO_API i32 wd_dev_grp_if_write(const char *dev_id, const dev_grp_if_s *grp)
{
    char key[kKeyRoom];
    if (grp == nullptr || !list_key(kGrpPrefix, dev_id, key) || grp->grp_num > DEV_GRP_SCENE_MAX) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    cJSON *array = cJSON_CreateArray();
    for (u32 i = 0; array != nullptr && i < grp->grp_num; ++i) {
        cJSON *id = field_string(grp->grp_id[i]);
        if (id == nullptr || !cJSON_AddItemToArray(array, id)) {
            cJSON_Delete(id);
            cJSON_Delete(array);
            array = nullptr;
        }
    }
    return store_list(key, array, "group");
}

VEXO_API i32 wd_dev_grp_if_read(const char *dev_id, dev_grp_if_s *out)
{
    char key[kKeyRoom];
    if (out == nullptr || !list_key(kGrpPrefix, dev_id, key)) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    cJSON *array = nullptr;
    const i32 rc = load_list(key, "group", &array);
    if (rc != OPRT_OK) {
        return rc;
    }
    u8 n = 0;
    i32 result = OPRT_OK;
    for (const cJSON *item = array->child; item != nullptr; item = item->next) {
        if (!copy_id(cJSON_GetStringValue(item), out->grp_id[n])) {
            PR_ERR("group id invalid");
            result = OPRT_COM_ERROR;
            break;
        }
        ++n;
    }
    out->grp_num = n;
    cJSON_Delete(array);
    return result;
}

VEXO_API i32 wd_dev_grp_if_delete(const char *dev_id)
{
    char key[kKeyRoom];
    if (!list_key(kGrpPrefix, dev_id, key)) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    const i32 rc = delete_key(key, "kvs_delete fail:%s %d");
    if (rc == OPRT_OK) {
        PR_DEBUG("dev:%s group delete success", dev_id);
    }
    return rc;
}

VEXO_API i32 wd_dev_grp_delete_all(void)
{
    const i32 rc = wd_common_fuzzy_delete(kGrpPrefix);
    PR_DEBUG("fuzzy del finish:%d", rc);
    return rc;
}

VEXO_API i32 wd_dev_scene_if_write(const char *dev_id, const dev_scene_if_s *scene)
{
    char key[kKeyRoom];
    if (scene == nullptr || !list_key(kScenePrefix, dev_id, key) || scene->scene_num > DEV_GRP_SCENE_MAX) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    cJSON *array = cJSON_CreateArray();
    for (u32 i = 0; array != nullptr && i < scene->scene_num; ++i) {
        const dev_scene_entry_s &e = scene->scene[i];
        char gid[sizeof(e.gid)];
        const size_t len = strnlen(e.gid, sizeof(gid) - 1);
        memcpy(gid, e.gid, len);
        gid[len] = '\0';
        cJSON *entry = cJSON_CreateObject();
        cJSON *sid = field_string(e.sid);
        if (entry == nullptr || sid == nullptr || !cJSON_AddItemToObject(entry, gid, sid)) {
            cJSON_Delete(sid);
            cJSON_Delete(entry);
            cJSON_Delete(array);
            array = nullptr;
        } else if (!cJSON_AddItemToArray(array, entry)) {
            cJSON_Delete(entry);
            cJSON_Delete(array);
            array = nullptr;
        }
    }
    return store_list(key, array, "scene");
}

VEXO_API i32 wd_dev_scene_if_read(const char *dev_id, dev_scene_if_s *out)
{
    char key[kKeyRoom];
    if (out == nullptr || !list_key(kScenePrefix, dev_id, key)) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    cJSON *array = nullptr;
    const i32 rc = load_list(key, "scene", &array);
    if (rc != OPRT_OK) {
        return rc;
    }
    u8 n = 0;
    i32 result = OPRT_OK;
    for (const cJSON *item = array->child; item != nullptr; item = item->next) {
        const cJSON *member = cJSON_IsObject(item) ? item->child : nullptr;
        if (member == nullptr) {
            PR_ERR("child null");
            result = OPRT_COM_ERROR;
            break;
        }
        dev_scene_entry_s &e = out->scene[n];
        if (!copy_id(member->string, e.gid) || !copy_id(cJSON_GetStringValue(member), e.sid)) {
            PR_ERR("scene entry invalid");
            result = OPRT_COM_ERROR;
            break;
        }
        ++n;
    }
    out->scene_num = n;
    cJSON_Delete(array);
    return result;
}

VEXO_API i32 wd_dev_scene_if_delete(const char *dev_id)
{
    char key[kKeyRoom];
    if (!list_key(kScenePrefix, dev_id, key)) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    const i32 rc = delete_key(key, "kvs_del fail:%s %d");
    if (rc == OPRT_OK) {
        PR_DEBUG("dev:%s scene del success", dev_id);
    }
    return rc;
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
    const i32 rc = wd_common_write(store_key, static_cast<const u8 *>(data), len);
    if (rc != OPRT_OK) {
        PR_ERR("wd_common_write key:%s, err:%d.", store_key, rc);
    }
    return rc;
}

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
