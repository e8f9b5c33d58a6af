// The upgrade and schema cloud calls with the gateway's identity.
#include "vexo_svc_upgrade_http.h"

#include <string.h>

#include "gw_intf.h"
#include "iot_httpc.h"
#include "iot_httpc_catalogue.h"
#include "uni_log.h"

namespace
{

// The gateway's identity for one call; the key is wiped when it goes.
struct Identity {
    // Sized from the gateway descriptor's own id field, so the buffer follows any change to that
    // field's length.
    char dev_id[sizeof(gw_desc_if_s::id)] = {};
    gw_actv_if_s ai = {};

    // Both values are fetched afresh for each call, so nothing is cached between requests.
    Identity()
    {
        gw_cntl_copy_dev_id(dev_id);
        gw_cntl_copy_actv_if(&ai);
    }
    ~Identity() { memset(&ai, 0, sizeof(ai)); }
    // Copying is disabled so that no second copy of the key comes into being.
    Identity(const Identity &) = delete;
    Identity &operator=(const Identity &) = delete;

    // An empty value is missing: the cloud layer refuses it before sending.
    const char *id() const { return dev_id[0] != '\0' ? dev_id : nullptr; }
    // Like id(), this points into the object's own buffer, so the Identity must outlive every use
    // of the pointer.
    const char *key() const { return ai.key[0] != '\0' ? ai.key : nullptr; }
    static const char *url()
    {
        // The pointer is fetched once, so the value tested is the one returned.
        const char *u = http_url();
        return u != nullptr && u[0] != '\0' ? u : nullptr;
    }
};

// Owns a cJSON tree and frees it on every return path. A null tree is fine, since cJSON_Delete
// ignores null.
struct JsonTree {
    cJSON *j;
    explicit JsonTree(cJSON *tree) : j(tree) {}
    ~JsonTree() { cJSON_Delete(j); }
    JsonTree(const JsonTree &) = delete;
    JsonTree &operator=(const JsonTree &) = delete;
};

// Owns text printed by cJSON, which has to go back through cJSON_free to match cJSON's allocator.
struct JsonText {
    char *t;
    explicit JsonText(char *text) : t(text) {}
    ~JsonText() { cJSON_free(t); }
    JsonText(const JsonText &) = delete;
    JsonText &operator=(const JsonText &) = delete;
};

}  // namespace

VEXO_API i32 http_gw_chk_upgd_info(u8 tp, cJSON **result)
{
    Identity ids;
    return httpc_get_gw_upgrd_if_v44(Identity::url(), ids.id(), ids.key(), tp, result);
}

VEXO_API i32 http_dev_chk_upgd_info(const char *dev_id, u8 tp, cJSON **result)
{
    Identity ids;
    return httpc_get_dev_upgrd_if_v44(Identity::url(), ids.id(), ids.key(), dev_id, tp, result);
}

VEXO_API i32 http_gw_update_upgrade_status_v41(u8 tp, u8 status)
{
    Identity ids;
    // Here tp comes before the key, unlike in the device call below. tp and status are both u8, so
    // swapping them would still compile.
    return httpc_gw_upgrd_stat_update_v41(Identity::url(), ids.id(), tp, ids.key(), status);
}

VEXO_API i32 http_dev_update_upgd_stat_v41(const char *dev_id, u8 tp, u8 status)
{
    Identity ids;
    // The key and dev_id are neighbouring strings, so the compiler would not notice them
    // exchanged.
    return httpc_dev_upgrd_stat_update_v41(Identity::url(), ids.id(), ids.key(), dev_id, tp, status);
}

// version and node_id are optional. With schema_id "abc" and the other two null, the body is
// {"schemaId":"abc","version":""}: version is still sent, nodeId is left out.
VEXO_API i32 http_device_schema_newest_get(const char *schema_id, const char *version, const char *node_id,
                                           cJSON **result)
{
    if (schema_id == nullptr || result == nullptr) {
        PR_ERR("%s is null", schema_id == nullptr ? "schema_id" : "result");
        return OPRT_INVALID_PARM;
    }
    JsonTree body(cJSON_CreateObject());
    if (body.j == nullptr) {
        PR_ERR("json err");
        return OPRT_MALLOC_FAILED;
    }
    cJSON_AddStringToObject(body.j, "schemaId", schema_id);
    cJSON_AddStringToObject(body.j, "version", version != nullptr ? version : "");
    if (node_id != nullptr) {
        cJSON_AddStringToObject(body.j, "nodeId", node_id);
    }
    JsonText text(cJSON_PrintUnformatted(body.j));
    if (text.t == nullptr) {
        PR_ERR("json err");
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("schema get:%s", text.t);
    const i32 rc = iot_httpc_common_post_simple("vexo.device.schema.newest.get", "1.0", text.t, nullptr, result);
    // *result is read only after success, because nothing here initialises it. The tree is printed
    // but not freed, so it stays with the caller.
    if (rc == OPRT_OK && *result != nullptr) {
        // A failed print only empties the log line; rc is unaffected.
        JsonText printed(cJSON_PrintUnformatted(*result));
        PR_DEBUG("schema get result:%s", printed.t != nullptr ? printed.t : "");
    }
    return rc;
}

VEXO_API i32 http_device_schema_version_update(const char *schema_id, const char *version, cJSON *node_ids,
                                               const char *result, const char *reason)
{
    if (schema_id == nullptr || version == nullptr) {
        PR_ERR("%s is null", schema_id == nullptr ? "schema_id" : "version");
        return OPRT_INVALID_PARM;
    }
    JsonTree body(cJSON_CreateObject());
    if (body.j == nullptr) {
        PR_ERR("json err");
        return OPRT_MALLOC_FAILED;
    }
    cJSON_AddStringToObject(body.j, "schemaId", schema_id);
    cJSON_AddStringToObject(body.j, "version", version);
    // The default is the JSON string "true", not a boolean. Null result and reason therefore
    // report success with "ok".
    cJSON_AddStringToObject(body.j, "result", result != nullptr ? result : "true");
    cJSON_AddStringToObject(body.j, "reason", reason != nullptr ? reason : "ok");
    if (node_ids != nullptr) {
        // A reference: the caller keeps the array.
        cJSON_AddItemReferenceToObject(body.j, "nodeIds", node_ids);
    }
    // Printing reads through the reference, so node_ids must still be alive here.
    JsonText text(cJSON_PrintUnformatted(body.j));
    if (text.t == nullptr) {
        PR_ERR("json err");
        return OPRT_MALLOC_FAILED;
    }
    PR_DEBUG("schema update:%s", text.t);
    // Starts null so the delete below is harmless when the post yields no tree.
    cJSON *answer = nullptr;
    const i32 rc =
        iot_httpc_common_post_simple("vexo.device.schema.version.update", "1.0", text.t, nullptr, &answer);
    cJSON_Delete(answer);
    return rc;
}

// Never returns OPRT_OK: a logged info gives OPRT_COM_ERROR, so a caller can return this result
// directly. A null info cannot be printed and gives OPRT_MALLOC_FAILED.
VEXO_API i32 http_upgrade_err_proc(const cJSON *info)
{
    JsonText text(cJSON_PrintUnformatted(info));
    if (text.t == nullptr) {
        PR_ERR("json err");
        return OPRT_MALLOC_FAILED;
    }
    PR_ERR("data format err:%s", text.t);
    return OPRT_COM_ERROR;
}
