// JSON-RPC messages over cJSON trees.
#include "json_rpc.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_base64.h"

// Builds, reads, parses and prints JSON-RPC messages held as a cJSON tree in a jrpc_s handle. A
// message starts with one of the create functions or with jrpc_parse, which set kind and root;
// kind then decides which member, params or result, the read and write functions may touch.
// Strings that are read point into the tree and binary data into a buffer kept in the handle, so
// both last no longer than the handle's contents. jrpc_delete ends the use of a handle and frees
// tree and buffer.
const char *const jrpc_string[9] = {"json_rpc", "2.0", "method", "id", "params", "result", "error", "code", "message"};

namespace {

// Indexes into jrpc_string, so the order of both has to change together. Building and parsing
// share the table, which keeps the spelling of a member the same on both sides.
enum Key { K_VERSION, K_V20, K_METHOD, K_ID, K_PARAMS, K_RESULT, K_ERROR, K_CODE, K_MESSAGE };

cJSON *root_of(const jrpc_s *h) { return static_cast<cJSON *>(h->root); }

// The root with its version and, unless id is -1, its id.
i32 create_root(jrpc_s *h, jrpc_type_e kind, i32 id)
{
    // root stays null until the tree is complete, so a failed create leaves nothing behind that a
    // later call could use or free.
    h->kind = kind;
    h->root = nullptr;
    cJSON *root = cJSON_CreateObject();
    // An id of -1 means that no id member is written, which is how notifications are made.
    if (root == nullptr || cJSON_AddStringToObject(root, jrpc_string[K_VERSION], jrpc_string[K_V20]) == nullptr ||
        (id != -1 && cJSON_AddNumberToObject(root, jrpc_string[K_ID], id) == nullptr)) {
        PR_ERR("json rpc create object failed");
        cJSON_Delete(root);
        return JRPC_NOT_BUILT;
    }
    h->root = root;
    return 0;
}

// Gives up a partly built message. Clearing root makes later writes fail and lets jrpc_delete run
// without freeing the tree again.
i32 fail_built(jrpc_s *h)
{
    cJSON_Delete(root_of(h));
    h->root = nullptr;
    return JRPC_NOT_BUILT;
}

const char *node_name(jrpc_node_e node) { return node == JRPC_PARAMS ? jrpc_string[K_PARAMS] : jrpc_string[K_RESULT]; }

// params belongs to requests and result to responses. For notifications and errors neither fits,
// so the node functions refuse them.
bool node_fits(const jrpc_s *h, jrpc_node_e node)
{
    return (node == JRPC_PARAMS && h->kind == JRPC_REQUEST) || (node == JRPC_RESULT && h->kind == JRPC_RESPONSE);
}

// The member object for a write, created on first use: 0, -1 or -9.
i32 select_for_write(jrpc_s *h, jrpc_node_e node, cJSON **out)
{
    if (!node_fits(h, node) || root_of(h) == nullptr) {
        return OPRT_COM_ERROR;
    }
    cJSON *obj = cJSON_GetObjectItemCaseSensitive(root_of(h), node_name(node));
    if (obj == nullptr) {
        obj = cJSON_AddObjectToObject(root_of(h), node_name(node));
        if (obj == nullptr) {
            PR_ERR("jrpc add params failed");
            return JRPC_NO_MEMBER;
        }
    }
    *out = obj;
    return 0;
}

// The member object for a read, never created.
const cJSON *select_for_read(const jrpc_s *h, jrpc_node_e node)
{
    const cJSON *obj = nullptr;
    if (node_fits(h, node) && root_of(h) != nullptr) {
        obj = cJSON_GetObjectItemCaseSensitive(root_of(h), node_name(node));
    }
    if (obj == nullptr) {
        PR_ERR("jrpc read %s node failed", node == JRPC_PARAMS ? "params" : "result");
    }
    return obj;
}

const cJSON *read_member(const jrpc_s *h, jrpc_node_e node, const char *name)
{
    // Also covers the case of a missing params or result: the null goes through to the callers,
    // whose cJSON type checks treat it as a wrong type.
    const cJSON *obj = select_for_read(h, node);
    return obj == nullptr || name == nullptr ? nullptr : cJSON_GetObjectItemCaseSensitive(obj, name);
}

}  // namespace

// Makes no params member; the first write to JRPC_PARAMS adds it, so a request without parameters
// has none. A null method is written as an empty string.
i32 jrpc_create_request(jrpc_s *h, const char *method, i32 id)
{
    i32 rc = create_root(h, JRPC_REQUEST, id);
    if (rc != 0) {
        return rc;
    }
    if (cJSON_AddStringToObject(root_of(h), jrpc_string[K_METHOD], method != nullptr ? method : "") == nullptr) {
        return fail_built(h);
    }
    return 0;
}

i32 jrpc_create_notification(jrpc_s *h, const char *method)
{
    i32 rc = create_root(h, JRPC_NOTIFICATION, -1);
    if (rc != 0) {
        return rc;
    }
    if (cJSON_AddStringToObject(root_of(h), jrpc_string[K_METHOD], method != nullptr ? method : "") == nullptr) {
        PR_ERR("create method  failed");
        return fail_built(h);
    }
    return 0;
}

i32 jrpc_create_response(jrpc_s *h, i32 id)
{
    i32 rc = create_root(h, JRPC_RESPONSE, id);
    if (rc != 0) {
        return rc;
    }
    // The empty result is added at once, because jrpc_parse recognises a response by this member
    // even when nothing was written to it.
    if (cJSON_AddObjectToObject(root_of(h), jrpc_string[K_RESULT]) == nullptr) {
        return fail_built(h);
    }
    return 0;
}

// Builds the error object with both code and message, since jrpc_parse rejects an error that lacks
// either. A null message becomes an empty string.
i32 jrpc_create_error(jrpc_s *h, i32 id, i32 code, const char *message)
{
    i32 rc = create_root(h, JRPC_ERROR, id);
    if (rc != 0) {
        return rc;
    }
    cJSON *err = cJSON_AddObjectToObject(root_of(h), jrpc_string[K_ERROR]);
    if (err == nullptr) {
        PR_ERR("create error object failed");
        return fail_built(h);
    }
    if (cJSON_AddNumberToObject(err, jrpc_string[K_CODE], code) == nullptr) {
        PR_ERR("create error code failed");
        return fail_built(h);
    }
    if (cJSON_AddStringToObject(err, jrpc_string[K_MESSAGE], message != nullptr ? message : "") == nullptr) {
        PR_ERR("create error message failed");
        return fail_built(h);
    }
    return 0;
}

// The three ready-made errors take no id from the caller and always carry id 1.
i32 jrpc_make_parse_error_msg(jrpc_s *h) { return jrpc_create_error(h, 1, JRPC_PARSE_ERROR, "Parse error"); }
i32 jrpc_make_invalid_request_msg(jrpc_s *h) { return jrpc_create_error(h, 1, JRPC_INVALID_REQUEST, "Invalid Request"); }
i32 jrpc_make_method_not_found_msg(jrpc_s *h)
{
    return jrpc_create_error(h, 1, JRPC_METHOD_NOT_FOUND, "Method not found");
}

// Adds a member without looking for an existing one. Writing the same name twice puts both into
// the text, and reading returns the first.
i32 jrpc_write_int(jrpc_s *h, jrpc_node_e node, const char *name, i32 value)
{
    cJSON *obj = nullptr;
    // The order matters: select_for_write uses h and may create the member object, so it runs only
    // once the arguments are known to be good.
    if (h == nullptr || name == nullptr || select_for_write(h, node, &obj) != 0) {
        return JRPC_NOT_BUILT;
    }
    if (cJSON_AddNumberToObject(obj, name, value) == nullptr) {
        PR_ERR("jrpc write int failed");
        return JRPC_NOT_BUILT;
    }
    return 0;
}

i32 jrpc_write_string(jrpc_s *h, jrpc_node_e node, const char *name, const char *value)
{
    cJSON *obj = nullptr;
    if (h == nullptr || name == nullptr || value == nullptr || select_for_write(h, node, &obj) != 0) {
        return JRPC_NOT_BUILT;
    }
    if (cJSON_AddStringToObject(obj, name, value) == nullptr) {
        PR_ERR("jrpc write string failed");
        return JRPC_NOT_BUILT;
    }
    return 0;
}

// Stores the bytes as base64 text. Unlike the other writers it tells a params or result object
// that couldn't be created, JRPC_NO_MEMBER, from other failures.
i32 jrpc_write_binary(jrpc_s *h, jrpc_node_e node, const char *name, const u8 *data, u16 len)
{
    if (h == nullptr || name == nullptr || (data == nullptr && len != 0)) {
        return OPRT_COM_ERROR;
    }
    // Four characters for each group of 3 bytes, four more for a remainder, and one for the
    // terminator. 5 bytes need 4 + 4 + 1 = 9.
    const u32 size = 4u * (len / 3u) + (len % 3u != 0 ? 4u : 0u) + 1u;
    char *text = static_cast<char *>(Malloc(size));
    if (text == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    vexo_base64_encode(data, text, len);
    cJSON *obj = nullptr;
    i32 rc = select_for_write(h, node, &obj);
    if (rc == 0 && cJSON_AddStringToObject(obj, name, text) == nullptr) {
        PR_ERR("jrpc write string failed");
        rc = OPRT_COM_ERROR;
    }
    // cJSON keeps its own copy of the string, so the temporary text can go whether or not it was
    // added.
    Free(text);
    return rc == 0 ? 0 : (rc == JRPC_NO_MEMBER ? JRPC_NO_MEMBER : OPRT_COM_ERROR);
}

// The returned string belongs to the tree and must not be freed or used after jrpc_delete.
i32 jrpc_read_method(const jrpc_s *h, const char **method)
{
    if (h == nullptr || method == nullptr || (h->kind != JRPC_REQUEST && h->kind != JRPC_NOTIFICATION)) {
        return OPRT_INVALID_PARM;
    }
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(root_of(h), jrpc_string[K_METHOD]);
    if (!cJSON_IsString(m)) {
        return JRPC_NO_MEMBER;
    }
    *method = m->valuestring;
    return 0;
}

// message may be null when only the code is wanted, but the member must exist all the same. code
// is already written when a missing message makes the call fail.
i32 jrpc_read_error(const jrpc_s *h, i32 *code, const char **message)
{
    if (h == nullptr || code == nullptr || h->kind != JRPC_ERROR) {
        return OPRT_INVALID_PARM;
    }
    // No null checks are needed between the steps, as cJSON lookups in a null object return null.
    const cJSON *err = cJSON_GetObjectItemCaseSensitive(root_of(h), jrpc_string[K_ERROR]);
    const cJSON *c = cJSON_GetObjectItemCaseSensitive(err, jrpc_string[K_CODE]);
    if (c == nullptr) {
        return JRPC_NO_MEMBER;
    }
    *code = static_cast<i32>(c->valueint);
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(err, jrpc_string[K_MESSAGE]);
    if (m == nullptr) {
        return JRPC_NO_MEMBER;
    }
    if (message != nullptr) {
        *message = cJSON_IsString(m) ? m->valuestring : "";
    }
    return 0;
}

i32 jrpc_read_int(const jrpc_s *h, jrpc_node_e node, const char *name, i32 *value)
{
    if (h == nullptr || value == nullptr) {
        return JRPC_NO_MEMBER;
    }
    const cJSON *m = read_member(h, node, name);
    if (!cJSON_IsNumber(m)) {
        return JRPC_NO_MEMBER;
    }
    *value = static_cast<i32>(m->valueint);
    return 0;
}

i32 jrpc_read_string(const jrpc_s *h, jrpc_node_e node, const char *name, const char **value)
{
    if (h == nullptr || value == nullptr) {
        return JRPC_NO_MEMBER;
    }
    const cJSON *m = read_member(h, node, name);
    if (!cJSON_IsString(m)) {
        return JRPC_NO_MEMBER;
    }
    *value = m->valuestring;
    return 0;
}

// Decodes into a buffer owned by the handle; the caller must not free it. The next successful
// allocation here replaces it, so data from an earlier read has to be copied first.
i32 jrpc_read_binary(jrpc_s *h, jrpc_node_e node, const char *name, u8 **data, u16 *len)
{
    if (h == nullptr || data == nullptr || len == nullptr) {
        return JRPC_NO_MEMBER;
    }
    const cJSON *m = read_member(h, node, name);
    if (!cJSON_IsString(m)) {
        return JRPC_NO_MEMBER;
    }
    const char *text = m->valuestring;
    const size_t n = strlen(text);
    // The expected length looks at the last two characters, so a text that
    // is not whole groups of four would be read outside its groups.
    if (n == 0 || n % 4 != 0) {
        return JRPC_NO_MEMBER;
    }
    // Each = at the end stands for one byte less. The text AAECAwQ= has 8 characters, so 6 - 1 = 5
    // bytes are expected.
    size_t expected = 3 * (n / 4);
    if (text[n - 2] == '=') {
        expected--;
    }
    if (text[n - 1] == '=') {
        expected--;
    }
    // The decoder writes up to 3 bytes per group, the padding included.
    u8 *buf = static_cast<u8 *>(Malloc(static_cast<u32>(3 * (n / 4))));
    if (buf == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    // The old buffer is freed only after the new one is allocated, so running out of memory leaves
    // the earlier data valid.
    Free(h->binary);
    h->binary = buf;
    const i32 got = vexo_base64_decode(text, buf);
    *len = static_cast<u16>(got);
    // A negative result turns into a huge unsigned value and fails here as well. The buffer stays
    // in the handle for jrpc_delete to free, and data is not set.
    if (static_cast<size_t>(got) != expected) {
        PR_ERR("vexo_base64_decode failed ????");
        return OPRT_COM_ERROR;
    }
    *data = buf;
    return 0;
}

// Parses text and derives the kind from the members present. root and binary are overwritten
// without being freed, so a handle in use must go through jrpc_delete first. Null text counts as a
// parse error.
i32 jrpc_parse(jrpc_s *h, const char *text)
{
    if (h == nullptr) {
        return JRPC_INVALID_REQUEST;
    }
    h->kind = JRPC_NOT_PARSED;
    h->binary = nullptr;
    h->root = nullptr;
    cJSON *root = text != nullptr ? cJSON_Parse(text) : nullptr;
    if (root == nullptr) {
        return JRPC_PARSE_ERROR;
    }
    const cJSON *ver = cJSON_GetObjectItemCaseSensitive(root, jrpc_string[K_VERSION]);
    // Only presence is tested for these members, so one whose value is JSON null counts as
    // present.
    const bool method = cJSON_GetObjectItemCaseSensitive(root, jrpc_string[K_METHOD]) != nullptr;
    const bool id = cJSON_GetObjectItemCaseSensitive(root, jrpc_string[K_ID]) != nullptr;
    const bool params = cJSON_GetObjectItemCaseSensitive(root, jrpc_string[K_PARAMS]) != nullptr;
    const cJSON *error = cJSON_GetObjectItemCaseSensitive(root, jrpc_string[K_ERROR]);
    const bool result = cJSON_GetObjectItemCaseSensitive(root, jrpc_string[K_RESULT]) != nullptr;
    // Stays negative unless one of the cases below accepts the message; every rejection therefore
    // ends in the same cleanup.
    i32 kind = -1;
    if (ver == nullptr) {
        PR_ERR("jrpc cannot find");
    } else if (!cJSON_IsString(ver) || strcmp(ver->valuestring, jrpc_string[K_V20]) != 0) {
        PR_ERR("jrpc version is not 2.0");
    } else if (error != nullptr) {
        if (method || params || result || !id) {
            PR_ERR("jrpc error response parse failed");
        } else if (cJSON_GetObjectItemCaseSensitive(error, jrpc_string[K_CODE]) == nullptr ||
                   cJSON_GetObjectItemCaseSensitive(error, jrpc_string[K_MESSAGE]) == nullptr) {
            PR_ERR("jrpc error response miss err_code or err_msg");
        } else {
            kind = JRPC_ERROR;
        }
    } else if (result) {
        if (method || params || !id) {
            PR_ERR("jrpc response parse failed");
        } else {
            kind = JRPC_RESPONSE;
        }
    } else if (id) {
        if (!method) {
            PR_ERR("jrpc request parse failed");
        } else {
            kind = JRPC_REQUEST;
        }
    } else if (method) {
        kind = JRPC_NOTIFICATION;
    }
    if (kind < 0) {
        cJSON_Delete(root);
        return JRPC_INVALID_REQUEST;
    }
    h->root = root;
    h->kind = kind;
    return 0;
}

// Returns compact text that the caller releases with Free, or nullptr when there is no message or
// no memory.
char *jrpc_print(const jrpc_s *h)
{
    if (h == nullptr || h->root == nullptr) {
        return nullptr;
    }
    char *text = cJSON_PrintUnformatted(root_of(h));
    if (text == nullptr) {
        return nullptr;
    }
    // cJSON's text comes from its own allocator, so it is copied into Malloc memory, terminator
    // included, and the original goes back through cJSON_free.
    const size_t n = strlen(text) + 1;
    char *out = static_cast<char *>(Malloc(static_cast<u32>(n)));
    if (out != nullptr) {
        memcpy(out, text, n);
    }
    cJSON_free(text);
    return out;
}

void jrpc_delete(jrpc_s *h)
{
    if (h == nullptr) {
        return;
    }
    cJSON_Delete(root_of(h));
    Free(h->binary);
    // Cleared so that a second delete of the same handle is harmless.
    h->root = nullptr;
    h->binary = nullptr;
}
