// Activation and the calls that keep the gateway's cloud identity: token
// exchange, version list, reset, pre-activation, PSK key, token refresh and
// the status query with the action that follows it.
//
// Request bodies are built as JSON trees, so that a quote or backslash in
// a stored or user text stays inside its string; the module list and the
// options travel as JSON texts inside string members, as the cloud expects.
#include <string.h>

#include "gw_cloud_cfg.h"
#include "gw_intf.h"
#include "iot_httpc.h"
#include "iot_httpc_neighbours.h"
#include "iot_httpc_priv.h"
#include "uni_log.h"

namespace
{

using vexo::httpc::Buffer;
using vexo::httpc::GwIds;
using vexo::httpc::Json;

// The version list sends these two as they stand, while activation_body falls back on them when a
// request leaves cad_ver or cd_ver NULL, so a change here alters what both calls report.
constexpr const char *kCadVer = "1.0.3";
constexpr const char *kCdVer = "1.0.0";
constexpr u32 kTimeRoom = 32;  // the envelope appends ,"t":<time>}

// Callers join these tests with ||, which stops at the first hit, so one call logs only the first
// NULL argument in the order tested.
bool null_arg(const char *name, const void *p)
{
    if (p == nullptr) {
        PR_ERR("%s is null", name);
        return true;
    }
    return false;
}

// The unformatted text of a tree in a Malloc'd buffer (Free), or NULL.
char *print_text(const cJSON *json)
{
    // No spare room is asked for, because this text ends up as a string member or as part of a
    // larger text. A text that is itself posted needs kTimeRoom behind it, as in post_tree.
    u32 size = 0;
    return vexo::httpc::print_with_room(json, 0, &size);
}

// Posts a body tree through the envelope.
i32 post_tree(const char *url, const char *api, const char *version, const char *uuid, const char *key,
              const char *dev_id, const cJSON *body, cJSON **result)
{
    u32 size = 0;
    // A NULL body is legal and posts the envelope without a text and with size 0. Only a tree that
    // was given and could not be printed is a failure, which is why the test below looks at both
    // pointers.
    char *text = body != nullptr ? vexo::httpc::print_with_room(body, kTimeRoom, &size) : nullptr;
    if (body != nullptr && text == nullptr) {
        PR_ERR("Malloc Fail");
        return OPRT_MALLOC_FAILED;
    }
    // The text stays ours and is released after the call whatever it returned. The answer tree
    // goes straight to the caller's result, which may be NULL when the caller wants only the
    // return code.
    const i32 ret = __iot_common_post(url, api, version, uuid, key, dev_id, text, size, nullptr, result);
    Free(text);
    return ret;
}

// The device itself (channel 9) for a single-device gateway, then one
// entry per firmware attribute; "online" only when a flag is given.
void add_module_entries(cJSON *arr, const gw_desc_if_s &di, const bool *online)
{
    auto add = [&](int channel, const char *ver) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "otaChannel", channel);
        cJSON_AddStringToObject(o, "softVer", ver);
        // The pointer gives three cases: NULL leaves the member out, as the version list does, and
        // otherwise the true or false it points to is sent, as activation does.
        if (online != nullptr) {
            cJSON_AddBoolToObject(o, "online", *online);
        }
        cJSON_AddItemToArray(arr, o);
    };
    if (di.abi == GW_ABI_SINGLE_DEV) {
        add(9, di.dev_sw_ver);
    }
    // The loop stops at GW_ATTR_NUM_MAX whatever attr_num says, so a wrong count cannot drive the
    // index past that limit. With attr_num 0 no firmware entry is added.
    const u8 n = di.attr_num < GW_ATTR_NUM_MAX ? di.attr_num : GW_ATTR_NUM_MAX;
    for (u8 i = 0; i < n; ++i) {
        add(di.attr[i].tp, di.attr[i].ver);
    }
}

// The module list: the device itself (channel 9) for a single-device
// gateway, then one entry per firmware attribute. NULL when empty.
char *__fill_gw_attach_mods_ver(const gw_desc_if_s &di, bool online)
{
    Json arr(cJSON_CreateArray());
    if (arr.get() == nullptr) {
        return nullptr;
    }
    add_module_entries(arr.get(), di, &online);
    // An empty list becomes NULL rather than the text [], so that activation_body leaves "modules"
    // out altogether.
    if (cJSON_GetArraySize(arr.get()) == 0) {
        return nullptr;
    }
    return print_text(arr.get());
}

// The user-defined text is kept escaped as the inside of a JSON string
// (every quote, backslash and control character); read back as that string
// it is the host's text again, which joins the options only as a JSON
// object.
cJSON *udf_object(const char *udf)
{
    size_t len = strlen(udf);
    // The three extra bytes are for the two quotes put around the text and for a terminator.
    Buffer quoted(static_cast<u32>(len + 3));
    if (!quoted) {
        return nullptr;
    }
    quoted.get()[0] = '"';
    memcpy(quoted.get() + 1, udf, len);
    quoted.get()[len + 1] = '"';
    // This first parse only removes the escapes. A stored {\"a\":1} is wrapped in quotes, parsed
    // as one JSON string and comes back as {"a":1}, which the second parse below turns into a
    // tree.
    Json as_string(cJSON_Parse(quoted.get()));
    if (!cJSON_IsString(as_string.get())) {
        return nullptr;
    }
    // Valid JSON of another kind, such as [1] or 5, parses here but is deleted and refused. On
    // success the tree belongs to the caller, while the intermediate string is needed only until
    // this parse returns.
    cJSON *obj = cJSON_Parse(as_string.get()->valuestring);
    if (!cJSON_IsObject(obj)) {
        cJSON_Delete(obj);
        return nullptr;
    }
    return obj;
}

// Gives a text such as {"isFK":true,"udf":{"a":1},"otaChannel":0}, which the caller releases with
// Free. NULL means that the tree could not be created or printed; a user text that cannot be used
// is only logged, so it does not stop an activation.
char *__fill_gw_options(bool oem, const char *udf)
{
    Json opts(cJSON_CreateObject());
    if (opts.get() == nullptr) {
        return nullptr;
    }
    cJSON_AddBoolToObject(opts.get(), "isFK", oem);
    if (udf != nullptr && udf[0] != '\0') {
        cJSON *obj = udf_object(udf);
        if (obj != nullptr) {
            // The options tree takes over obj here and deletes it with itself, so obj must not be
            // deleted separately after this line.
            cJSON_AddItemToObject(opts.get(), "udf", obj);
        } else {
            PR_ERR("user-defined options are not a JSON object; left out");
        }
    }
    cJSON_AddNumberToObject(opts.get(), "otaChannel", 0);
    return print_text(opts.get());
}

// Builds the array text for the version update: the gateway's own entry on channel 0 comes first,
// then the same module entries as in activation but without "online". The caller releases the text
// with Free.
char *__fill_gw_versions(const gw_desc_if_s &di)
{
    Json arr(cJSON_CreateArray());
    if (arr.get() == nullptr) {
        return nullptr;
    }
    cJSON *main = cJSON_CreateObject();
    cJSON_AddNumberToObject(main, "otaChannel", 0);
    cJSON_AddStringToObject(main, "protocolVer", di.pv);
    cJSON_AddNumberToObject(main, "devAttribute", 7);
    cJSON_AddStringToObject(main, "baselineVer", di.bv);
    cJSON_AddStringToObject(main, "softVer", di.sw_ver);
    cJSON_AddStringToObject(main, "cadVer", kCadVer);
    cJSON_AddStringToObject(main, "cdVer", kCdVer);
    // From here on the array owns main, so the tree is released as a whole when arr goes out of
    // scope.
    cJSON_AddItemToArray(arr.get(), main);
    add_module_entries(arr.get(), di, nullptr);
    return print_text(arr.get());
}

// The WeChat body: the object, one space, the device id when known.
char *wechat_body(const httpc_gw_active_s *req, u32 *size)
{
    Json o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "uuid", req->uuid);
    cJSON_AddStringToObject(o.get(), "gwVer", req->sw_ver);
    cJSON_AddNumberToObject(o.get(), "ability", 0);
    cJSON_AddStringToObject(o.get(), "bv", req->bv);
    cJSON_AddStringToObject(o.get(), "pv", req->pv);
    cJSON_AddStringToObject(o.get(), "devVer", req->dev_sw_ver != nullptr ? req->dev_sw_ver : "");
    cJSON_AddStringToObject(o.get(), "productKey", req->product_key);
    cJSON_AddStringToObject(o.get(), "timeZone", "+08:00");
    char *head = print_text(o.get());
    if (head == nullptr) {
        return nullptr;
    }
    char *dev = nullptr;
    if (req->dev_id[0] != '\0') {
        // Printing the id as a JSON string supplies both its surrounding quotes and its escapes,
        // which is why the devId text joined on below adds no quotes of its own.
        Json id(cJSON_CreateString(req->dev_id));
        dev = print_text(id.get());
        if (dev == nullptr) {
            Free(head);
            return nullptr;
        }
    }
    const size_t head_len = strlen(head);
    // The 9 is the length of ,"devId": and the second 1 pays for the terminator. With a head of
    // 100 characters and a printed id of 12 the total is 100+1+21+1+32 = 155; the finished text
    // takes 122, which leaves the terminator and the 32 bytes for the time.
    const size_t total = head_len + 1 + (dev != nullptr ? strlen(dev) + 9 : 0) + 1 + kTimeRoom;
    auto *out = static_cast<char *>(Malloc(static_cast<u32>(total)));
    if (out != nullptr) {
        // The zero fill also ends the text: the memcpy below brings no terminator, and the strcat
        // calls after it look for one.
        memset(out, 0, total);
        memcpy(out, head, head_len - 1);  // without the closing brace
        strcat(out, " ");
        if (dev != nullptr) {
            strcat(out, ",\"devId\":");
            strcat(out, dev);
        }
        strcat(out, "}");
        *size = static_cast<u32>(total);
    }
    Free(head);
    Free(dev);
    return out;
}

// Members come in three kinds. The required ones are copied as given, since httpc_gw_active has
// checked them for NULL. token, cadVer, cdVer and options are sent even when the request lacks
// them, with an empty text or the default. The remaining ones are left out. The caller owns the
// returned tree.
cJSON *activation_body(const httpc_gw_active_s *req)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "token", req->token != nullptr ? req->token : "");
    cJSON_AddStringToObject(o, "softVer", req->sw_ver);
    cJSON_AddStringToObject(o, "productKey", req->product_key);
    cJSON_AddStringToObject(o, "protocolVer", req->pv);
    cJSON_AddStringToObject(o, "baselineVer", req->bv);
    // productKeyStr, devId and hid are left out when their text is empty, whereas modules and
    // feature below are left out only for NULL. An empty modules text would therefore be sent as
    // "".
    if (req->product_key_str != nullptr && req->product_key_str[0] != '\0') {
        cJSON_AddStringToObject(o, "productKeyStr", req->product_key_str);
    }
    if (req->dev_id[0] != '\0') {
        cJSON_AddStringToObject(o, "devId", req->dev_id);
    }
    if (req->hid != nullptr && req->hid[0] != '\0') {
        cJSON_AddStringToObject(o, "hid", req->hid);
    }
    if (req->modules != nullptr) {
        cJSON_AddStringToObject(o, "modules", req->modules);
    }
    if (req->feature != nullptr) {
        cJSON_AddStringToObject(o, "feature", req->feature);
    }
    cJSON_AddNumberToObject(o, "devAttribute", 7);
    cJSON_AddStringToObject(o, "cadVer", req->cad_ver != nullptr ? req->cad_ver : kCadVer);
    cJSON_AddStringToObject(o, "cdVer", req->cd_ver != nullptr ? req->cd_ver : kCdVer);
    cJSON_AddStringToObject(o, "options", req->options != nullptr ? req->options : "");
    return o;
}

// Every required text of an answer, bounded by the field that takes it.
struct Required {
    const char *name;
    size_t max_len;
};

// Run on an answer after a successful post. It stops at the first field that bounded_text refuses
// and returns that code. On such a failure the tree is deleted and *result set to NULL, so the
// caller has an answer to free only when this returns OPRT_OK.
i32 check_answer(cJSON **result, const Required *fields, size_t count)
{
    // Two cases meet here: a caller that wanted no answer passes, while a post that succeeded
    // without delivering a tree fails with -9.
    if (result == nullptr || *result == nullptr) {
        return result == nullptr ? OPRT_OK : -9;
    }
    for (size_t i = 0; i < count; ++i) {
        const i32 ret = vexo::httpc::bounded_text(*result, fields[i].name, fields[i].max_len);
        if (ret != OPRT_OK) {
            cJSON_Delete(*result);
            *result = nullptr;
            return ret;
        }
    }
    return OPRT_OK;
}

}  // namespace

extern "C" {

// Exchanges the gateway's secret key for a new token and stores it in the shared gateway state,
// not in an argument. httpc_gw_active relies on that: it calls this first and then reads the token
// back through gw_cntl_copy_wsm.
VEXO_API i32 httpc_gw_token_create(void *unused1, void *unused2)
{
    (void)unused1;
    (void)unused2;
    GwIds ids;
    vexo::httpc::gw_ids(&ids);
    Json body(cJSON_CreateObject());
    // Here options is a real nested object, {"options":{"isStridePF":true}}, unlike the options of
    // activation, which travel as a JSON text inside a string.
    cJSON *options = cJSON_AddObjectToObject(body.get(), "options");
    cJSON_AddTrueToObject(options, "isStridePF");
    PR_DEBUG("token_create: devId:%s", ids.dev_id);
    cJSON *answer = nullptr;
    const i32 ret = post_tree(http_active_url(), "vexo.device.token.create", "1.0", nullptr, ids.sec_key,
                              ids.dev_id, body.get(), &answer);
    // This has to follow the post, which reads sec_key and dev_id in place, and it comes before
    // the error check so that the early returns below need no cleanup of their own.
    memset(&ids, 0, sizeof(ids));
    Json owned(answer);
    if (ret != OPRT_OK) {
        PR_ERR("token_create err:%d", ret);
        return ret;
    }
    // One byte less than the field, so that a token of the greatest accepted length still leaves
    // room for its terminator in gw_wsm.token.
    constexpr size_t kTokenLen = sizeof(gw_wsm_s::token) - 1;
    const i32 check = vexo::httpc::bounded_text(owned.get(), "token", kTokenLen);
    if (check != OPRT_OK) {
        return check;
    }
    // The pointer is read without a further check because bounded_text has just accepted the
    // member. It points into the answer tree, so owned must live until the copy below is done.
    const char *token = cJSON_GetObjectItemCaseSensitive(owned.get(), "token")->valuestring;
    gw_cntl_s *gw = get_gw_cntl();
    // The lock covers just the copy into the shared state. The network call was finished before,
    // so other users of the state do not wait for the cloud.
    gw_cntl_lock();
    vexo::httpc::copy_text(gw->gw_wsm.token, sizeof(gw->gw_wsm.token), token);
    gw_cntl_unlock();
    return OPRT_OK;
}

// Checks the request, obtains a token first when the stride flag is set, builds one of two bodies
// and posts it under the uuid and auth key. No device id goes to the envelope; a known one travels
// inside the body. The answer is passed on unchecked, and http_gw_active_v41 is the caller that
// tests its fields.
VEXO_API i32 httpc_gw_active(const httpc_gw_active_s *req, cJSON **result)
{
    if (null_arg("param", req) || null_arg("result", result)) {
        return OPRT_INVALID_PARM;
    }
    if (req->url == nullptr || req->uuid == nullptr || req->auth_key == nullptr || req->product_key == nullptr ||
        req->sw_ver == nullptr || req->pv == nullptr || req->bv == nullptr || req->dev_id == nullptr) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    // A shallow copy: the strings remain the caller's, and only the token pointer is replaced
    // below, so the caller's const request is left as it was.
    httpc_gw_active_s actual = *req;
    gw_wsm_s wsm;
    if (gw_cntl_get_flag(GW_FLAG_STRIDE) == 1) {
        const i32 ret = httpc_gw_token_create(nullptr, nullptr);
        if (ret != OPRT_OK) {
            PR_ERR("token_create Fail:%d", ret);
            return ret;
        }
        // Activation carries the token the exchange just gave.
        gw_cntl_copy_wsm(&wsm);
        actual.token = wsm.token;
        req = &actual;
    }
    // Needed on both paths, because the network type is read from it. In the stride case it
    // refills the same local buffer that actual.token points to, so wsm has to stay in scope until
    // the body is built.
    gw_cntl_copy_wsm(&wsm);
    const char *api = "vexo.device.active";
    const char *version = "4.4";
    char *text = nullptr;
    u32 size = 0;
    // The WeChat form has its own API name, version and member names (gwVer, bv, pv) and carries
    // no token, modules or options, so a member added to activation_body does not reach this path.
    if (wsm.nc_tp == GW_NC_TP_WECHAT) {
        api = "s.gw.dev.pk.active.wx";
        version = "2.1";
        text = wechat_body(req, &size);
    } else {
        const char *udf_api = nullptr;
        const char *udf_ver = nullptr;
        // The host can replace the API name and version only by returning 1. The body keeps the
        // standard form, so an API substituted here has to accept the same members.
        if (devos_get_udf_active(&udf_api, &udf_ver) == 1) {
            api = udf_api;
            version = udf_ver;
        }
        Json body(activation_body(req));
        text = body.get() != nullptr ? vexo::httpc::print_with_room(body.get(), kTimeRoom, &size) : nullptr;
    }
    // One test for both branches: a failed build of either body leaves text NULL, and nothing is
    // sent.
    if (text == nullptr) {
        PR_ERR("Malloc Fail");
        return OPRT_MALLOC_FAILED;
    }
    const i32 ret = __iot_common_post(req->url, api, version, req->uuid, req->auth_key, nullptr, text, size,
                                      nullptr, result);
    Free(text);
    return ret;
}

// Takes local copies of the gateway's state, fills the request from them, activates and checks the
// answer. On OPRT_OK the caller owns *result with all required fields present and short enough to
// be stored; a failure in those checks leaves *result NULL.
VEXO_API i32 http_gw_active_v41(cJSON **result)
{
    if (null_arg("result", result)) {
        return OPRT_INVALID_PARM;
    }
    *result = nullptr;
    gw_cntl_s *gw = get_gw_cntl();
    gw_base_if_s bi;
    gw_wsm_s wsm;
    gw_desc_if_s di;
    gw_cntl_copy_base_if(&bi);
    gw_cntl_copy_wsm(&wsm);
    gw_cntl_copy_desc_if(&di);
    char new_pk[17] = {0};
    char new_fk[17] = {0};
    const bool stride = gw_cntl_get_flag(GW_FLAG_STRIDE) == 1;
    const char *stride_keys = stride ? gw_get_new_pid_key() : nullptr;
    // The block returned holds two keys at fixed places: the product key from byte 0 and the
    // second one from byte 17, each slot being 17 bytes, the size of the two local buffers.
    if (stride_keys != nullptr) {
        vexo::httpc::copy_text(new_pk, sizeof(new_pk), stride_keys);
        vexo::httpc::copy_text(new_fk, sizeof(new_fk), stride_keys + 17);
    }
    char *modules = __fill_gw_attach_mods_ver(di, true);
    char *options = __fill_gw_options(is_gw_oem() == 1, gw_get_udf());
    PR_DEBUG("modules:%s", modules != nullptr ? modules : "");
    PR_DEBUG("options:%s", options != nullptr ? options : "");
    httpc_gw_active_s req = {};
    // In stride mode without new keys product_key stays NULL, so httpc_gw_active refuses the
    // request with OPRT_INVALID_PARM instead of activating under the keys in di.
    req.product_key = stride ? (stride_keys != nullptr ? new_pk : nullptr) : di.product_key;
    req.product_key_str = stride ? (stride_keys != nullptr ? new_fk : nullptr) : di.firmware_key;
    req.url = http_active_url();
    req.dev_id = di.id;
    req.uuid = bi.uuid;
    req.hid = gw->serial_no;
    req.token = wsm.token;
    req.sw_ver = di.sw_ver;
    req.pv = di.pv;
    req.bv = di.bv;
    req.cad_ver = kCadVer;
    req.cd_ver = kCdVer;
    req.modules = modules;
    req.feature = nullptr;
    req.auth_key = bi.auth_key;
    req.options = options;
    req.dev_sw_ver = di.dev_sw_ver;
    // The options text has at least its fixed members, so NULL can only mean a failed build and
    // stops the call. A NULL modules text is accepted, since a gateway may have no module to list.
    i32 ret = options == nullptr ? OPRT_MALLOC_FAILED : httpc_gw_active(&req, result);
    // The request holds bare pointers to both texts, so they can be released only after
    // httpc_gw_active has returned.
    Free(modules);
    Free(options);
    memset(&bi, 0, sizeof(bi));
    if (ret == OPRT_OK) {
        // Each limit comes from the structure field of the matching size less its terminator, so
        // resizing a field moves the check along with it.
        static constexpr Required kFields[] = {
            {"secKey", sizeof(gw_actv_if_s::key) - 1},   {"localKey", sizeof(gw_actv_if_s::lckey) - 1},
            {"devId", sizeof(gw_desc_if_s::id) - 1},      {"schemaId", sizeof(gw_desc_if_s::s_id) - 1},
        };
        ret = check_answer(result, kFields, sizeof(kFields) / sizeof(kFields[0]));
        // The schema is only required to be a text; unlike the four fields above, no length limit
        // is set for it here.
        if (ret == OPRT_OK && !cJSON_IsString(cJSON_GetObjectItemCaseSensitive(*result, "schema"))) {
            PR_ERR("schema missing");
            cJSON_Delete(*result);
            *result = nullptr;
            ret = -9;
        }
    }
    return ret;
}

VEXO_API i32 http_gw_register_V41(void *unused)
{
    (void)unused;
    return OPRT_OK;
}

// vers is itself the JSON array text made by __fill_gw_versions. It is added as a string member,
// so its quotes are escaped and the cloud gets a text, not a nested array.
VEXO_API i32 httpc_gw_update_if_v41(const char *url, const char *gw_id, const char *key, const char *vers)
{
    if (null_arg("url", url) || null_arg("gw_id", gw_id) || null_arg("active_key", key) || null_arg("vers", vers)) {
        return OPRT_INVALID_PARM;
    }
    Json body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "versions", vers);
    return post_tree(url, "vexo.device.versions.update", "4.1", nullptr, key, gw_id, body.get(), nullptr);
}

VEXO_API i32 http_gw_update_version_v41(void)
{
    gw_desc_if_s di;
    gw_cntl_copy_desc_if(&di);
    char *vers = __fill_gw_versions(di);
    // Nothing has been sent yet, and the result is OPRT_INVALID_PARM for whatever reason the list
    // could not be built.
    if (vers == nullptr) {
        return OPRT_INVALID_PARM;
    }
    GwIds ids;
    vexo::httpc::gw_ids(&ids);
    const i32 ret = httpc_gw_update_if_v41(http_url(), ids.dev_id, ids.sec_key, vers);
    memset(&ids, 0, sizeof(ids));
    Free(vers);
    if (ret != OPRT_OK) {
        PR_ERR("update_if_v41 err:%d", ret);
    }
    return ret;
}

VEXO_API i32 httpc_gw_reset_v40(const char *url, const char *gw_id, const char *key)
{
    if (null_arg("url", url) || null_arg("gw_id", gw_id) || null_arg("active_key", key)) {
        return OPRT_INVALID_PARM;
    }
    return __iot_common_post(url, "vexo.device.reset", "4.0", nullptr, key, gw_id, nullptr, 0, nullptr, nullptr);
}

// The ids are read into a local copy, used for one blocking call and then cleared. The other
// wrappers in this group follow the same order, since the low-level call reads the strings in
// place.
VEXO_API i32 http_gw_reset(void)
{
    GwIds ids;
    vexo::httpc::gw_ids(&ids);
    const i32 ret = httpc_gw_reset_v40(http_url(), ids.dev_id, ids.sec_key);
    memset(&ids, 0, sizeof(ids));
    return ret;
}

// This runs under the uuid and auth key with no device id. A missing gw_endpoint is allowed and
// sent as an empty text, so the member is present in either case.
VEXO_API i32 httpc_ffs_pre_active(const char *url, const char *uuid, const char *auth_key, const char *wss_token,
                                  const char *gw_endpoint)
{
    if (null_arg("url", url) || null_arg("uuid", uuid) || null_arg("authkey", auth_key) ||
        null_arg("wss_token", wss_token)) {
        return OPRT_INVALID_PARM;
    }
    Json body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "uuid", uuid);
    cJSON_AddStringToObject(body.get(), "wssToken", wss_token);
    cJSON_AddStringToObject(body.get(), "gwEndpoint", gw_endpoint != nullptr ? gw_endpoint : "");
    return post_tree(url, "vexo.device.preactive", "1.1", uuid, auth_key, nullptr, body.get(), nullptr);
}

VEXO_API i32 http_ffs_pre_active(const char *wss_token, const char *gw_endpoint)
{
    GwIds ids;
    vexo::httpc::gw_ids(&ids);
    const i32 ret = httpc_ffs_pre_active(http_url(), ids.uuid, ids.auth_key, wss_token, gw_endpoint);
    memset(&ids, 0, sizeof(ids));
    return ret;
}

// The request is identified by uuid and auth_key. gw_id must be given, because it is checked for
// NULL, but it is not passed on to the envelope.
VEXO_API i32 httpc_pskkey_get_v10(const char *url, const char *gw_id, const char *uuid, const char *auth_key,
                                  cJSON **result)
{
    if (null_arg("url", url) || null_arg("gw_id", gw_id) || null_arg("uuid", uuid) ||
        null_arg("auth_key", auth_key) || null_arg("result", result)) {
        return OPRT_INVALID_PARM;
    }
    return __iot_common_post(url, "vexo.device.uuid.pskkey.get", "1.0", uuid, auth_key, nullptr, nullptr, 0,
                             nullptr, result);
}

VEXO_API i32 http_pskkey_get(cJSON **result)
{
    if (null_arg("result", result)) {
        return OPRT_INVALID_PARM;
    }
    GwIds ids;
    vexo::httpc::gw_ids(&ids);
    i32 ret = httpc_pskkey_get_v10(http_url(), ids.dev_id, ids.uuid, ids.auth_key, result);
    memset(&ids, 0, sizeof(ids));
    if (ret == OPRT_OK) {
        static constexpr Required kFields[] = {{"pskKey", sizeof(gw_base_if_s::psk_key) - 1}};
        // A key longer than the psk_key field is refused here and its tree deleted, so a caller
        // that gets OPRT_OK can store pskKey without cutting it.
        ret = check_answer(result, kFields, 1);
    }
    return ret;
}

// Uses the same API and version as httpc_gw_token_create but sends no body, and hands the answer
// to the caller instead of storing it.
VEXO_API i32 httpc_get_dev_token_create_if_v10(const char *url, const char *gw_id, const char *key,
                                               cJSON **result)
{
    if (url == nullptr || gw_id == nullptr || key == nullptr || result == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return __iot_common_post(url, "vexo.device.token.create", "1.0", nullptr, key, gw_id, nullptr, 0, nullptr,
                             result);
}

VEXO_API i32 http_get_dev_token_create_v20(cJSON **result)
{
    if (null_arg("result", result)) {
        return OPRT_INVALID_PARM;
    }
    GwIds ids;
    vexo::httpc::gw_ids(&ids);
    // The address comes from the gateway's stored h_url, not from http_url(). It is copied out
    // under the lock so that the lock is not held while the request blocks.
    char h_url[sizeof(cloud_url_s::addr)];
    gw_cntl_lock();
    vexo::httpc::copy_text(h_url, sizeof(h_url), get_gw_cntl()->gw_ai.h_url.addr);
    gw_cntl_unlock();
    i32 ret = httpc_get_dev_token_create_if_v10(h_url, ids.dev_id, ids.sec_key, result);
    memset(&ids, 0, sizeof(ids));
    if (ret == OPRT_OK) {
        static constexpr Required kFields[] = {{"token", sizeof(gw_wsm_s::token) - 1},
                                               {"secret", sizeof(gw_wsm_s::reg_key) - 1}};
        ret = check_answer(result, kFields, 2);
    }
    return ret;
}

VEXO_API i32 httpc_dev_info_sync_v10(const char *url, const char *key, const char *gw_id, cJSON **result)
{
    if (null_arg("url", url) || null_arg("active_key", key) || null_arg("gw_id", gw_id) ||
        null_arg("result", result)) {
        return OPRT_INVALID_PARM;
    }
    return __iot_common_post(url, "vexo.device.info.sync", "1.0", nullptr, key, gw_id, nullptr, 0, nullptr,
                             result);
}

// result is not tested here; httpc_dev_info_sync_v10 refuses a NULL one with OPRT_INVALID_PARM
// before anything is sent.
VEXO_API i32 http_gw_dev_sync_info(cJSON **result)
{
    GwIds ids;
    vexo::httpc::gw_ids(&ids);
    const i32 ret = httpc_dev_info_sync_v10(http_url(), ids.sec_key, ids.dev_id, result);
    memset(&ids, 0, sizeof(ids));
    return ret;
}

// Turns the cloud's status text into a number: 1 for reset, 2 for reset_factory and 3 for enable.
// A failed call, a missing text and an unknown text all give OPRT_COM_ERROR, with *status left at
// 0.
VEXO_API i32 http_gw_dev_sync_check(i32 *status)
{
    if (null_arg("status", status)) {
        return OPRT_INVALID_PARM;
    }
    *status = 0;
    cJSON *answer = nullptr;
    if (http_gw_dev_sync_info(&answer) != OPRT_OK) {
        return OPRT_COM_ERROR;
    }
    Json owned(answer);
    const cJSON *st = cJSON_GetObjectItemCaseSensitive(owned.get(), "status");
    if (!cJSON_IsString(st) || st->valuestring == nullptr) {
        return OPRT_COM_ERROR;
    }
    struct Code {
        const char *text;
        i32 status;
        const char *log;
    };
    // "reset" is a prefix of "reset_factory", so the longer text comes first.
    static constexpr Code kCodes[] = {{"reset_factory", 2, "RESET_FAC."}, {"reset", 1, "RESET."}, {"enable", 3, "ENABLE."}};
    for (const Code &c : kCodes) {
        // Only the beginning is compared, so a text with something after the known word still
        // counts. "reset_factory" gives 2 from the first entry; "reset" fails there, matches the
        // second and gives 1.
        if (strncmp(st->valuestring, c.text, strlen(c.text)) == 0) {
            PR_NOTICE("%s", c.log);
            *status = c.status;
            return OPRT_OK;
        }
    }
    PR_ERR("INVALID CODE.");
    return OPRT_COM_ERROR;
}

// Narrows the status to what has to be deleted: 3 (enabled) becomes 0, while 1 and 2 pass
// unchanged. *delete_status is written only on success, so the caller should set it beforehand.
VEXO_API i32 http_gw_get_delete_status(i32 *delete_status)
{
    if (delete_status == nullptr) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    i32 status = 0;
    const i32 ret = http_gw_dev_sync_check(&status);
    if (ret == OPRT_OK && (status == 1 || status == 2 || status == 3)) {
        *delete_status = status == 3 ? 0 : status;
        PR_DEBUG("delete stat:%d", *delete_status);
        return OPRT_OK;
    }
    PR_ERR("http_gw_dev_sync_check err:%d %d", ret, status);
    return OPRT_COM_ERROR;
}

// Asks the cloud for the status and acts on it: 2 unregisters the gateway, 1 deactivates it and 0
// changes nothing. If the status cannot be fetched it returns before either action, so a network
// failure does not reset the gateway. Otherwise the result is that of the action taken.
VEXO_API i32 http_gw_dev_sync_proc(void)
{
    i32 stat = 0;
    i32 ret = http_gw_get_delete_status(&stat);
    if (ret != OPRT_OK) {
        PR_ERR("gateway get delete stat:%d ret:%d", stat, ret);
        return ret;
    }
    if (stat == 2) {
        PR_NOTICE("gateway is unregistered");
        ret = httpc_gw_unregister();
        if (ret != OPRT_OK) {
            PR_ERR("gw_unregister err:%d", ret);
        }
    } else if (stat == 1) {
        PR_NOTICE("gateway is unactived");
        ret = httpc_gw_unactive();
        if (ret != OPRT_OK) {
            PR_ERR("gw_unactive err:%d", ret);
        }
    } else {
        PR_DEBUG("gateway status is normal");
    }
    return ret;
}

}  // extern "C"
