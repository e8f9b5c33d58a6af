// The cloud API calls beside activation: each builds its body and hands it
// to the envelope. Bodies are written field by field with full escaping and
// refused whole (-2) when they do not fit, never cut.
#include "iot_httpc_catalogue.h"

#include <string.h>

#include <initializer_list>
#include <utility>

#include "gw_intf.h"
#include "iot_httpc.h"
#include "mqc_pending.h"
#include "iot_httpc_json_out.h"
#include "iot_httpc_priv.h"
#include "settings.h"
#include "uni_log.h"
#include "vexo_tls.h"

namespace
{

using vexo::httpc::Buffer;
using vexo::httpc::GwIds;
using vexo::httpc::Json;
using vexo::httpc::JsonOut;

// Five of the 20 characters go to ,"t": and leave 15 for the digits. Every body that Body::fits
// accepts has this much room left behind its text.
constexpr u32 kEnvelopeRoom = 20;  // the envelope appends ,"t":<time>
// The state get_gw_nw_status() has to report, by exact comparison, before the two
// connection-checking helpers at the end of the file send anything.
constexpr u8 kCloudConnected = 2;

using Arg = std::pair<const char *, const void *>;

// Logs the first missing argument in the order given.
bool missing(std::initializer_list<Arg> args)
{
    // The names are those written to the log, not members of the request, and the search stops at
    // the first NULL. A call with several missing arguments therefore logs one line, and the order
    // of the list decides which.
    for (const Arg &a : args) {
        if (a.second == nullptr) {
            PR_ERR("%s is null", a.first);
            return true;
        }
    }
    return false;
}

// A body buffer of a fixed size and its writer.
class Body
{
   public:
    // Sizes are added up as size_t from text lengths, so one that u32 cannot hold becomes 0
    // instead of wrapping to a small buffer. operator bool then reports such a body as unusable,
    // and the caller takes the out-of-memory path.
    explicit Body(size_t size)
        : buf_(size > UINT32_MAX ? 0 : static_cast<u32>(size)), out_(buf_.get(), buf_.size())
    {
    }
    explicit operator bool() const { return static_cast<bool>(buf_) && buf_.size() > 0; }
    JsonOut &out() { return out_; }
    char *get() const { return buf_.get(); }
    u32 size() const { return buf_.size(); }
    // Tested once, after the last member has been written. The fill code needs no check of its
    // own, and a body that ran over is not sent.
    bool fits() const { return out_.fits(kEnvelopeRoom); }

   private:
    // buf_ has to be declared before out_: members are initialised in this order, and the writer
    // is built from the buffer's address and size.
    Buffer buf_;
    JsonOut out_;
};

i32 malloc_fail()
{
    PR_ERR("Malloc Fail");
    return OPRT_MALLOC_FAILED;
}

// Used after a body has been written, when its text leaves less than the envelope's room. The
// caller gets the same code as for a missing argument, and only the log line tells the two apart.
i32 no_fit(const Body &body)
{
    PR_ERR("body does not fit in %u bytes", static_cast<unsigned>(body.size()));
    return OPRT_INVALID_PARM;
}

// Posts a finished body (or none) to the envelope.
i32 post(const char *url, const char *api, const char *version, const char *key, const char *gw_id,
         Body *body, cJSON **result)
{
    // With no body the envelope is given NULL and size 0, which is how the calls built on bodiless
    // are sent.
    if (body == nullptr) {
        return __iot_common_post(url, api, version, nullptr, key, gw_id, nullptr, 0, nullptr, result);
    }
    if (!body->fits()) {
        return no_fit(*body);
    }
    // The size passed on is that of the whole buffer, not the length of the text, so the envelope
    // has the reserved bytes to add its time.
    return __iot_common_post(url, api, version, nullptr, key, gw_id, body->get(), body->size(), nullptr,
                             result);
}

// Builds a body of the given size and posts it.
template <typename Fill>
i32 post_built(const char *url, const char *api, const char *version, const char *key, const char *gw_id,
               size_t size, Fill fill, cJSON **result)
{
    Body body(size);
    if (!body) {
        return malloc_fail();
    }
    // The fill function runs here, before this call returns, so the lambdas passed in may capture
    // the arguments of their caller by reference.
    fill(body.out());
    return post(url, api, version, key, gw_id, &body, result);
}

// Runs a low-level call with http_url(), the gateway's cloud id and its
// secret key; the key copy is wiped afterwards.
template <typename F>
i32 as_gateway(F call)
{
    // The three strings given to call are valid only while it runs: two of them lie in this local
    // copy, which is cleared before the return. A call must not keep the pointers.
    GwIds ids;
    vexo::httpc::gw_ids(&ids);
    const i32 ret = call(http_url(), ids.dev_id, ids.sec_key);
    memset(&ids, 0, sizeof(ids));
    return ret;
}

// A module list: [{"otaChannel":tp,"softVer":ver},...] (ver is a fixed field
// that need not be terminated).
void modules(JsonOut &out, const gw_attr_s *attrs, u32 count)
{
    // Writes only the elements; the caller opens and closes the array around them. That lets
    // httpc_dev_update_if_v41 add one more entry behind the list. A count of 0 writes nothing and
    // does not touch attrs.
    for (u32 i = 0; i < count; ++i) {
        out.open()
            .key("otaChannel")
            .num(attrs[i].tp)
            .key("softVer")
            .str(attrs[i].ver, sizeof(attrs[i].ver))
            .close();
    }
}

// The body {"nodeId":<id>} of the sub-device unbind and reset.
i32 node_call(const char *url, const char *gw_id, const char *key, const char *node_id, const char *api,
              const char *version)
{
    // The empty frame {"nodeId":""} takes 13 characters and the envelope 20, so at most 95 of the
    // 128 are left for the escaped id. A longer one is refused by post.
    return post_built(
        url, api, version, key, gw_id, 128, [&](JsonOut &o) { o.open().key("nodeId").str(node_id).close(); },
        nullptr);
}

// A call whose only arguments are URL, gateway id, key and the answer.
i32 bodiless(const char *url, const char *gw_id, const char *key, cJSON **result, const char *api,
             const char *version)
{
    // result is required here, since these calls have no purpose other than to fetch an answer.
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    return post(url, api, version, key, gw_id, nullptr, result);
}

// The caller's JSON object text, posted as the body as it stands.
i32 object_upload(const char *text, i32 (*low)(const char *, const char *, const char *, char *, u32))
{
    if (missing({{"data", text}})) {
        return OPRT_INVALID_PARM;
    }
    // The envelope puts its time member in place of the last character, so
    // anything but an object ending in its brace would be sent broken.
    const size_t len = strlen(text);
    Json parsed(cJSON_Parse(text));
    // A text such as [1] fails the object test, and {"a":1} followed by a space fails the test of
    // the last character. The length limit keeps len + 32 within u32, so the buffer below cannot
    // come out smaller than the text.
    if (!cJSON_IsObject(parsed.get()) || len == 0 || text[len - 1] != '}' || len > UINT32_MAX - 32) {
        PR_ERR("data is not a JSON object");
        return OPRT_INVALID_PARM;
    }
    // A copy is needed because the caller's text is const and has no spare bytes, while the
    // envelope writes its time into the buffer it is given.
    Buffer copy(static_cast<u32>(len + 32));
    if (!copy) {
        return malloc_fail();
    }
    memcpy(copy.get(), text, len);
    // low is one of the two public upload functions. Going through it means that the wrapper and a
    // direct caller share the same argument checks.
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return low(url, gw_id, key, copy.get(), copy.size());
    });
}

// body is modified by the envelope, and body_size is the capacity of its buffer, not the length of
// the text. Direct callers have to leave room behind the closing brace, as object_upload does with
// its 32 bytes.
i32 upload_low(const char *url, const char *gw_id, const char *key, char *body, u32 body_size,
               const char *api)
{
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"data", body}})) {
        return OPRT_INVALID_PARM;
    }
    return __iot_common_post(url, api, "1.0", nullptr, key, gw_id, body, body_size, nullptr, nullptr);
}

// The linkage-rule calls that report a missing rule-id text on their own.
bool missing_rules(const char *url, const char *gw_id, const char *key, const char *rule_ids,
                   const char *message)
{
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}})) {
        return true;
    }
    // Reached only when the three common arguments are present, so again a single line is logged.
    // The message differs between the callers and is passed in for that reason.
    if (rule_ids == nullptr) {
        PR_ERR("%s", message);
        return true;
    }
    return false;
}

// A Malloc'd copy of a text, for callers that free with Free.
char *malloc_copy(const char *text)
{
    const size_t len = strlen(text);
    // The extra byte is for the terminator, which the memcpy brings along. NULL comes back when
    // there is no memory, and the callers have to test for it.
    auto *copy = static_cast<char *>(Malloc(len + 1));
    if (copy != nullptr) {
        memcpy(copy, text, len + 1);
    }
    return copy;
}

// The member printed as unformatted JSON, in a Malloc'd text.
char *print_member(const cJSON *obj, const char *name)
{
    // The printed text comes from cJSON's own allocator, so it is copied into Malloc memory and
    // released with cJSON_free. A string member keeps its quotes: a value abc is returned as the
    // five characters "abc" with the quotes included.
    char *printed = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(obj, name));
    if (printed == nullptr) {
        return nullptr;
    }
    char *copy = malloc_copy(printed);
    cJSON_free(printed);
    return copy;
}

}  // namespace

extern "C" {

/* ---- cloud timers --------------------------------------------------------- */

VEXO_API i32 httpc_gw_timer_cnt_v40(const char *url, const char *key, i32 last_fetch_time, const char *gw_id,
                                    cJSON **result)
{
    if (missing({{"url", url}, {"active_key", key}, {"gw_id", gw_id}, {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    return post_built(
        url, "vexo.device.timer.count", "4.0", key, gw_id, 200,
        [&](JsonOut &o) {
            // lastFetchTime goes through quoted(), whereas members such as type in the upgrade
            // calls go through num(). The two are not interchangeable, as they change the form in
            // which the cloud receives the value.
            o.open().key("devId").str(gw_id).key("lastFetchTime").quoted(last_fetch_time).close();
        },
        result);
}

VEXO_API i32 http_gw_get_timer_cnt(i32 last_fetch_time, cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        // The low-level call takes the key second and the gateway id after the time, unlike many
        // others here that take gw_id before key. All are plain text pointers, so the compiler
        // would not notice a swap.
        return httpc_gw_timer_cnt_v40(url, key, last_fetch_time, gw_id, result);
    });
}

VEXO_API i32 httpc_gw_timer_v41(const char *url, const char *key, i32 offset, i32 limit, const char *gw_id,
                                cJSON **result)
{
    if (missing({{"url", url}, {"active_key", key}, {"gw_id", gw_id}, {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    return post_built(
        url, "vexo.device.timer.get", "4.1", key, gw_id, 200,
        [&](JsonOut &o) {
            // offset and limit select one page of the timer list. They are passed on unchecked, so
            // their range is left to the caller.
            o.open().key("devId").str(gw_id).key("offset").quoted(offset).key("limit").quoted(limit).close();
        },
        result);
}

VEXO_API i32 http_gw_get_timer_content(i32 offset, i32 limit, cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_gw_timer_v41(url, key, offset, limit, gw_id, result);
    });
}

/* ---- firmware upgrade ----------------------------------------------------- */

VEXO_API i32 httpc_get_gw_upgrd_if_v44(const char *url, const char *gw_id, const char *key, u8 type,
                                       cJSON **result)
{
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    // The longest body is {"type":255}, 12 characters. With the envelope's 20 that stays well
    // below 64, so this one fits for every value of type.
    return post_built(
        url, "vexo.device.upgrade.get", "4.4", key, gw_id, 64,
        [&](JsonOut &o) { o.open().key("type").num(type).close(); }, result);
}

// type comes before key in the parameters, while the sub-device variant below takes the key first
// and both numbers last. The gateway call needs no answer and reports only the return code.
VEXO_API i32 httpc_gw_upgrd_stat_update_v41(const char *url, const char *gw_id, u8 type, const char *key,
                                            u8 status)
{
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}})) {
        return OPRT_INVALID_PARM;
    }
    return post_built(
        url, "vexo.device.upgrade.status.update", "4.1", key, gw_id, 200,
        [&](JsonOut &o) { o.open().key("type").num(type).key("upgradeStatus").num(status).close(); },
        nullptr);
}

VEXO_API i32 httpc_get_dev_upgrd_if_v44(const char *url, const char *gw_id, const char *key,
                                        const char *sub_id, u8 type, cJSON **result)
{
    if (missing(
            {{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"sub_id", sub_id}, {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    // The same API and version as for the gateway's own upgrade query. The subId member is what
    // directs the question to a sub-device.
    return post_built(
        url, "vexo.device.upgrade.get", "4.4", key, gw_id, 200,
        [&](JsonOut &o) { o.open().key("subId").str(sub_id).key("type").num(type).close(); }, result);
}

VEXO_API i32 httpc_dev_upgrd_stat_update_v41(const char *url, const char *gw_id, const char *key,
                                             const char *sub_id, u8 type, u8 status)
{
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"sub_id", sub_id}})) {
        return OPRT_INVALID_PARM;
    }
    return post_built(
        url, "vexo.device.upgrade.status.update", "4.1", key, gw_id, 200,
        [&](JsonOut &o) {
            // type and upgradeStatus are both u8 and stand side by side in the parameters in the
            // opposite order to this body, so a swap of the two would compile without a warning.
            o.open().key("subId").str(sub_id).key("upgradeStatus").num(status).key("type").num(type).close();
        },
        nullptr);
}

VEXO_API i32 httpc_get_self_fw_ug_info_v44(const char *url, const char *gw_id, const char *sub_id,
                                           const char *key, cJSON **result)
{
    // sub_id is left out of this list on purpose of the cases below: NULL is a legal value here
    // and selects a different body.
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    return post_built(
        url, "vexo.device.upgrade.silent.get", "4.4", key, gw_id, 128,
        [&](JsonOut &o) {
            JsonOut &out = o.open().key("subId");
            // Without a sub-device id the member is still sent, with the JSON value null, instead
            // of being dropped as httpc_dev_update_skill_v10 does with its subId.
            if (sub_id != nullptr) {
                out.str(sub_id);
            } else {
                out.null();
            }
            out.close();
        },
        result);
}

VEXO_API i32 http_get_self_fm_ug_info(const char *sub_id, cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_get_self_fw_ug_info_v44(url, gw_id, sub_id, key, result);
    });
}

/* ---- sub-devices ---------------------------------------------------------- */

VEXO_API i32 httpc_dev_update_if_v41(const char *url, const char *gw_id, const char *key, const char *sub_id,
                                     u8 ota_channel, const char *sw_ver, const gw_attr_s *attrs, u32 count)
{
    if (missing(
            {{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"sub_id", sub_id}, {"sw_ver", sw_ver}})) {
        return OPRT_INVALID_PARM;
    }
    // attrs is required only when there is something to read, so NULL together with a count of 0
    // is a legal way to say that there are no attributes.
    if (count > 0 && missing({{"attr", attrs}})) {
        return OPRT_INVALID_PARM;
    }
    return post_built(
        url, "vexo.device.versions.update", "4.1", key, gw_id, 512,
        [&](JsonOut &o) {
            // The array is left open across the next two steps: modules adds one entry per
            // attribute, and the chain after it adds the sub-device's own entry and then closes
            // both array and object. With a count of 0 the list still has that one entry.
            JsonOut &out = o.open().key("subId").str(sub_id).key("versions", true).open_array();
            modules(out, attrs, count);
            out.open()
                .key("otaChannel")
                .num(ota_channel)
                .key("softVer")
                .str(sw_ver)
                .close()
                .close_array()
                .close();
        },
        nullptr);
}

// ota_channel and sw_ver come in the opposite order here to httpc_dev_update_if_v41, which the
// call below puts right.
VEXO_API i32 http_device_update_versions_v41(const char *sub_id, const char *sw_ver, u8 ota_channel,
                                             const gw_attr_s *attrs, u32 count)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_dev_update_if_v41(url, gw_id, key, sub_id, ota_channel, sw_ver, attrs, count);
    });
}

// Binds a sub-device to the gateway. The body is limited to 512 bytes including the envelope's 20,
// so a long attribute list can make the whole call fail with OPRT_INVALID_PARM; no shortened list
// is sent.
VEXO_API i32 httpc_dev_bind_v44(const char *url, const char *gw_id, const char *key, const char *node_id,
                                const char *product_key, const char *product_key_str, const char *sw_ver,
                                i32 online, u8 type, const gw_attr_s *attrs, u32 count, i32 is_fk,
                                cJSON **result)
{
    if (missing({{"url", url},
                 {"gw_id", gw_id},
                 {"active_key", key},
                 {"sub_id", node_id},
                 {"product_key", product_key},
                 {"sw_ver", sw_ver},
                 {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    if (count > 0 && missing({{"attr", attrs}})) {
        return OPRT_INVALID_PARM;
    }
    return post_built(
        url, "vexo.device.sub.bind", "4.4", key, gw_id, 512,
        [&](JsonOut &o) {
            // "options" is an object carried as a string.
            char options[64];
            // The longest text is {"isFK":true,"otaChannel":255}, 30 characters, so 64 bytes hold
            // every case and no fit test is made.
            JsonOut opt(options, sizeof(options));
            opt.open();
            // isFK is written only when it is true; for any value other than 1 the member is
            // absent rather than false.
            if (is_fk == 1) {
                opt.key("isFK").boolean(true);
            }
            opt.key("otaChannel").num(type).close();

            JsonOut &out = o.open();
            out.key("nodeId").str(node_id).key("productKey").str(product_key).key("softVer").str(sw_ver);
            // type is used twice, as the member here and as otaChannel inside the options. online
            // counts as true only for exactly 1, so any other non-zero value is reported as
            // offline.
            out.key("type").num(type).key("online").boolean(online == 1);
            if (product_key_str != nullptr && product_key_str[0] != '\0') {
                out.key("productKeyStr").str(product_key_str);
            }
            // Adding the finished text with str() escapes its quotes, which turns the object into
            // the string value the cloud expects.
            out.key("options").str(options);
            // Unlike the version update, an empty list leaves the whole "modules" member out
            // instead of sending an empty array.
            if (count > 0) {
                out.key("modules").open_array();
                modules(out, attrs, count);
                out.close_array();
            }
            out.close();
        },
        result);
}

VEXO_API i32 http_device_bind(const char *node_id, const char *product_key, const char *product_key_str,
                              const char *sw_ver, i32 online, u8 type, const gw_attr_s *attrs, u32 count,
                              i32 is_fk, cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_dev_bind_v44(url, gw_id, key, node_id, product_key, product_key_str, sw_ver, online,
                                  type, attrs, count, is_fk, result);
    });
}

VEXO_API i32 httpc_dev_unbind_v41(const char *url, const char *gw_id, const char *key, const char *node_id)
{
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"sub_id", node_id}})) {
        return OPRT_INVALID_PARM;
    }
    // Unbind and reset send the same nodeId body and differ only in the API name and version given
    // to node_call.
    return node_call(url, gw_id, key, node_id, "vexo.device.sub.unbind", "4.1");
}

VEXO_API i32 http_device_unbind_v41(const char *node_id)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_dev_unbind_v41(url, gw_id, key, node_id);
    });
}

VEXO_API i32 httpc_dev_reset_v10(const char *url, const char *gw_id, const char *key, const char *node_id)
{
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"id", node_id}})) {
        return OPRT_INVALID_PARM;
    }
    return node_call(url, gw_id, key, node_id, "vexo.device.sub.reset", "1.0");
}

VEXO_API i32 http_device_reset_v10(const char *node_id)
{
    // This call goes to the stored h_url instead of http_url(), so it does not use as_gateway. The
    // address is copied under the lock, and the lock is released before the request blocks.
    char h_url[sizeof(cloud_url_s::addr)];
    gw_cntl_lock();
    vexo::httpc::copy_text(h_url, sizeof(h_url), get_gw_cntl()->gw_ai.h_url.addr);
    gw_cntl_unlock();
    GwIds ids;
    vexo::httpc::gw_ids(&ids);
    const i32 ret = httpc_dev_reset_v10(h_url, ids.dev_id, ids.sec_key, node_id);
    memset(&ids, 0, sizeof(ids));
    return ret;
}

VEXO_API i32 httpc_get_dev_list_v20(const char *url, const char *gw_id, const char *key, cJSON **result)
{
    return bodiless(url, gw_id, key, result, "vexo.device.sub.list", "2.0");
}

VEXO_API i32 http_get_dev_list_v20(cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_get_dev_list_v20(url, gw_id, key, result);
    });
}

// The same API name as in httpc_get_dev_list_v20; only the version tells the cloud which form of
// the list to return.
VEXO_API i32 httpc_get_dev_list_v30(const char *url, const char *gw_id, const char *key, cJSON **result)
{
    return bodiless(url, gw_id, key, result, "vexo.device.sub.list", "3.0");
}

VEXO_API i32 http_get_dev_list_v30(cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_get_dev_list_v30(url, gw_id, key, result);
    });
}

VEXO_API i32 httpc_get_dev_sigmesh_info_v10(const char *url, const char *gw_id, const char *node_id,
                                            const char *key, cJSON **result)
{
    if (missing(
            {{"url", url}, {"gw_id", gw_id}, {"sub_id", node_id}, {"active_key", key}, {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    // The member is called "node" here, not "nodeId" as in the bind, unbind and reset calls.
    return post_built(
        url, "vexo.device.sub.detail.get", "1.0", key, gw_id, 128,
        [&](JsonOut &o) { o.open().key("node").str(node_id).close(); }, result);
}

VEXO_API i32 http_get_dev_sigmesh_info_v10(const char *node_id, cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_get_dev_sigmesh_info_v10(url, gw_id, node_id, key, result);
    });
}

VEXO_API i32 httpc_dev_update_skill_v10(const char *url, const char *gw_id, const char *key,
                                        const char *sub_id, const char *skill)
{
    // sub_id is not required: with NULL the member is left out of the body, and the gateway id in
    // the envelope is all that names the device.
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"skill", skill}})) {
        return OPRT_INVALID_PARM;
    }
    // Sized by the escaped texts, so a skill full of quotes still fits.
    const size_t sub_len = sub_id != nullptr ? vexo::httpc::json_string_length(sub_id) : 0;
    // The frame {"subId":"","skill":""} takes 23 characters and the envelope 20, so the fixed 70
    // covers both and leaves 27 spare beside the escaped texts.
    return post_built(
        url, "vexo.device.skill.update", "1.0", key, gw_id,
        vexo::httpc::json_string_length(skill) + sub_len + 70,
        [&](JsonOut &o) {
            JsonOut &out = o.open();
            if (sub_id != nullptr) {
                out.key("subId").str(sub_id);
            }
            out.key("skill").str(skill).close();
        },
        nullptr);
}

VEXO_API i32 http_device_update_skill(const char *sub_id, const char *skill)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_dev_update_skill_v10(url, gw_id, key, sub_id, skill);
    });
}

// Every failure gives HTTPC_MESH_FAILED; the original code appears only in the log. On success the
// caller gets two texts to release with Free, and on failure neither output is written.
VEXO_API i32 httpc_get_mesh_v10(char **app_key, char **network_key)
{
    if (app_key == nullptr || network_key == nullptr) {
        PR_ERR("para null");
        return HTTPC_MESH_FAILED;
    }
    cJSON *answer = nullptr;
    // The simple helper is used here, which makes no connection test and fills in the gateway's
    // own id.
    const i32 ret = iot_httpc_common_post_simple("vexo.device.mesh.get", "1.0", nullptr, nullptr, &answer);
    if (ret != OPRT_OK) {
        PR_ERR("mesh.get err:%d", ret);
        return HTTPC_MESH_FAILED;
    }
    // Owns the answer from this point, so each return below releases it. The two texts handed out
    // are copies and outlive it.
    Json owner(answer);
    if (cJSON_GetObjectItemCaseSensitive(answer, "appKey") == nullptr ||
        cJSON_GetObjectItemCaseSensitive(answer, "networkKey") == nullptr) {
        PR_ERR("para null");
        return HTTPC_MESH_FAILED;
    }
    char *app = print_member(answer, "appKey");
    char *net = print_member(answer, "networkKey");
    // Both texts or none: if one copy fails the other is released here, and the outputs are set
    // only after this test, so a caller cannot receive half a pair.
    if (app == nullptr || net == nullptr) {
        Free(app);
        Free(net);
        return HTTPC_MESH_FAILED;
    }
    *app_key = app;
    *network_key = net;
    return OPRT_OK;
}

/* ---- diagnostics ---------------------------------------------------------- */

VEXO_API i32 httpc_put_rst_log_v10(const char *url, const char *gw_id, const char *key)
{
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}})) {
        return OPRT_INVALID_PARM;
    }
    const i32 reason = vexo_hal_system_get_rst_info();
    char *ext = nullptr;
    (void)vexo_hal_system_get_rst_ext_info(&ext);
    Body body(72);
    // Preset for the branch in which the body could not be allocated. The function has one exit
    // after the reset information is read, so that ext is released on each path.
    i32 ret = OPRT_MALLOC_FAILED;
    if (!body) {
        (void)malloc_fail();
    } else {
        // After the envelope's 20 bytes, 52 remain for both members. The numeric reason goes
        // first, and the extended text is added only when the platform supplied one.
        JsonOut &out = body.out().open().key("data").quoted(reason);
        if (ext != nullptr) {
            out.key("exp", true).str(ext);
        }
        out.close();
        // A long extended text is refused whole rather than cut.
        ret = post(url, "qelm.online.debug.log", nullptr, key, gw_id, &body, nullptr);
    }
    Free(ext);
    return ret;
}

VEXO_API i32 http_put_rst_log(void)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_put_rst_log_v10(url, gw_id, key);
    });
}

/* ---- linkage rules -------------------------------------------------------- */

VEXO_API i32 httpc_gw_get_linkage_content_v40(const char *url, const char *key, i32 offset, i32 limit,
                                              const char *gw_id, const char *rule_ids, i32 linkage_type,
                                              cJSON **result)
{
    if (missing({{"url", url}, {"active_key", key}, {"gw_id", gw_id}, {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    // Only the rule list has no fixed bound, so its escaped length is added to 200 bytes that hold
    // the gateway id, the numbers and the envelope's room.
    return post_built(
        url, "vexo.device.linkage.rule.query", "4.0", key, gw_id,
        200 + (rule_ids != nullptr ? vexo::httpc::json_string_length(rule_ids) : 0),
        [&](JsonOut &o) {
            JsonOut &out = o.open().key("devId").str(gw_id).key("offset").quoted(offset);
            out.key("limit").quoted(limit).key("withScene").boolean(true);
            // A NULL rule list means that no filter is sent: the member is left out and the page
            // is chosen by offset, limit and linkage type alone.
            if (rule_ids != nullptr) {
                out.key("ruleIds").str(rule_ids);
            }
            out.key("linkageType").quoted(linkage_type).close();
        },
        result);
}

VEXO_API i32 http_gw_get_linkage_content(i32 offset, i32 limit, const char *rule_ids, i32 linkage_type,
                                         cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_gw_get_linkage_content_v40(url, key, offset, limit, gw_id, rule_ids, linkage_type,
                                                result);
    });
}

VEXO_API i32 httpc_gw_get_linkage_content_v10(const char *url, const char *key, i32 offset, i32 limit,
                                              const char *gw_id, cJSON **result)
{
    if (missing({{"url", url}, {"active_key", key}, {"gw_id", gw_id}, {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    // Version 1.0 of the query knows neither rule ids nor a linkage type, so the fixed 200 bytes
    // are enough and no text length is added.
    return post_built(
        url, "vexo.device.linkage.rule.query", "1.0", key, gw_id, 200,
        [&](JsonOut &o) {
            o.open().key("devId").str(gw_id).key("offset").quoted(offset).key("limit").quoted(limit);
            o.key("withScene").boolean(true).close();
        },
        result);
}

VEXO_API i32 http_gw_get_linkage_content_old(i32 offset, i32 limit, cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_gw_get_linkage_content_v10(url, key, offset, limit, gw_id, result);
    });
}

VEXO_API i32 httpc_gw_update_linkage_rule_localize_v30(const char *url, const char *gw_id, const char *key,
                                                       const char *rule_ids, i32 linkage_type)
{
    if (missing_rules(url, gw_id, key, rule_ids, "Para null")) {
        return OPRT_INVALID_PARM;
    }
    // The escaped length is used because a rule list with quotes grows by a backslash for each.
    // The plain length would make such a list fail the fit test.
    return post_built(
        url, "vexo.device.linkage.rule.localize", "3.0", key, gw_id,
        vexo::httpc::json_string_length(rule_ids) + 200,
        [&](JsonOut &o) {
            o.open().key("ruleIds").str(rule_ids).key("gwId").str(gw_id);
            o.key("linkageType").quoted(linkage_type).close();
        },
        nullptr);
}

VEXO_API i32 http_gw_update_linkage_rule_localize(const char *rule_ids, i32 linkage_type)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_gw_update_linkage_rule_localize_v30(url, gw_id, key, rule_ids, linkage_type);
    });
}

VEXO_API i32 httpc_gw_update_linkage_rule_localize_v10(const char *url, const char *gw_id, const char *key,
                                                       const char *rule_ids)
{
    if (missing_rules(url, gw_id, key, rule_ids, "Parm null")) {
        return OPRT_INVALID_PARM;
    }
    // The frame {"ruleIds":"","gwId":""} takes 24 characters and the envelope 20, which leaves
    // about 56 of the fixed 100 for the gateway id.
    return post_built(
        url, "vexo.device.linkage.rule.localize", "1.0", key, gw_id,
        vexo::httpc::json_string_length(rule_ids) + 100,
        [&](JsonOut &o) { o.open().key("ruleIds").str(rule_ids).key("gwId").str(gw_id).close(); }, nullptr);
}

VEXO_API i32 http_gw_update_linkage_rule_localize_old(const char *rule_ids)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_gw_update_linkage_rule_localize_v10(url, gw_id, key, rule_ids);
    });
}

VEXO_API i32 httpc_gw_update_linkage_rule_failback_v10(const char *url, const char *gw_id, const char *key,
                                                       const char *rule_ids, i32 linkage_type,
                                                       i32 take_over_type, i32 timestamp)
{
    if (missing_rules(url, gw_id, key, rule_ids, "Parm null")) {
        return OPRT_INVALID_PARM;
    }
    return post_built(
        url, "vexo.device.linkage.rule.fail.back", "1.0", key, gw_id,
        vexo::httpc::json_string_length(rule_ids) + 192,
        [&](JsonOut &o) {
            JsonOut &out = o.open().key("ruleIds").str(rule_ids).key("gwId").str(gw_id);
            // linkageType and takeOverType go through quoted(), but the timestamp below through
            // num(), so the three numbers do not share one form in the body.
            out.key("linkageType").quoted(linkage_type).key("takeOverType", true).quoted(take_over_type);
            out.key("timestamp", true).num(timestamp).close();
        },
        nullptr);
}

VEXO_API i32 http_gw_linkage_rule_failback(const char *rule_ids, i32 linkage_type, i32 take_over_type,
                                           i32 timestamp)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        // linkage_type, take_over_type and timestamp are three neighbouring i32 values; they have
        // to stay in this order, since the compiler cannot tell them apart.
        return httpc_gw_update_linkage_rule_failback_v10(url, gw_id, key, rule_ids, linkage_type,
                                                         take_over_type, timestamp);
    });
}

/* ---- services for hosts --------------------------------------------------- */

VEXO_API i32 httpc_secure_verify_v20(const char *url, const char *chip_id, const char *secure_code,
                                     const char *random, const char *token, const char *region,
                                     cJSON **result)
{
    if (missing({{"url", url},
                 {"chipId", chip_id},
                 {"secureCode1", secure_code},
                 {"randomA", random},
                 {"token", token},
                 {"region", region},
                 {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    // Two texts are built: this one carries the region and goes to the envelope as its separate
    // "other" argument, while the body below carries the token and the chip's values.
    Buffer other(64);
    if (!other) {
        return malloc_fail();
    }
    Body body(256);
    if (!body) {
        return malloc_fail();
    }
    JsonOut other_out(other.get(), other.size());
    other_out.open().key("region").str(region).close();
    // The reserve is 1 and not kEnvelopeRoom, because the time member is added to the body and not
    // to this text.
    if (!other_out.fits(1)) {
        PR_ERR("region does not fit");
        return OPRT_INVALID_PARM;
    }
    // The names sent differ from those logged for a missing argument: secureCode1 becomes
    // secureCode, and randomA becomes randomStr.
    body.out().open().key("token").str(token).key("chipId").str(chip_id).key("secureCode").str(secure_code);
    body.out().key("randomStr").str(random).close();
    if (!body.fits()) {
        return no_fit(body);
    }
    // This request is not made in the gateway's name: uuid and device id are NULL, and the key
    // comes from the settings instead of from gw_ids.
    return __iot_common_post(url, "vexo.device.dbauth", "2.0", nullptr,
                             vexo::settings::str(vexo::settings::Key::HttpDbauthKey), nullptr, body.get(),
                             body.size(), other.get(), result);
}

VEXO_API i32 http_secure_verify_v20(void)
{
    return OPRT_OK;
}

// body has to be writable, and body_size is its full capacity. A host that has only a text should
// use http_put_cloud_config, which checks it and makes the roomy copy.
VEXO_API i32 httpc_gw_put_cloud_config_v10(const char *url, const char *gw_id, const char *key, char *body,
                                           u32 body_size)
{
    return upload_low(url, gw_id, key, body, body_size, "vexo.device.construction.config.upload");
}

VEXO_API i32 http_put_cloud_config(const char *text)
{
    return object_upload(text, httpc_gw_put_cloud_config_v10);
}

VEXO_API i32 httpc_gw_property_save_v10(const char *url, const char *gw_id, const char *key, char *body,
                                        u32 body_size)
{
    return upload_low(url, gw_id, key, body, body_size, "vexo.device.property.save");
}

VEXO_API i32 http_gw_property_save(const char *text)
{
    // The same checks and copy as for the cloud configuration; only the function that names the
    // API differs. The caller's text is left unchanged and may be released on return.
    return object_upload(text, httpc_gw_property_save_v10);
}

VEXO_API i32 httpc_gw_delete_status_get_v10(const char *url, const char *gw_id, const char *key,
                                            cJSON **result)
{
    return bodiless(url, gw_id, key, result, "vexo.device.delete.status.get", "1.0");
}

VEXO_API i32 httpc_gw_custom_cfg_get_v10(const char *url, const char *gw_id, const char *key, i32 biz_type,
                                         cJSON **result)
{
    if (missing({{"url", url}, {"gw_id", gw_id}, {"active_key", key}, {"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    // bizType is an i32 written through quoted(). Even the longest value takes 11 characters, so
    // 128 bytes hold every case.
    return post_built(
        url, "vexo.device.custom.config.get", "1.0", key, gw_id, 128,
        [&](JsonOut &o) { o.open().key("bizType").quoted(biz_type).close(); }, result);
}

VEXO_API i32 http_gw_custom_cfg_get(i32 biz_type, cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_gw_custom_cfg_get_v10(url, gw_id, key, biz_type, result);
    });
}

VEXO_API i32 httpc_gw_location_info_get_v10(const char *url, const char *gw_id, const char *key,
                                            cJSON **result)
{
    return bodiless(url, gw_id, key, result, "vexo.device.location.info.get", "1.0");
}

VEXO_API i32 http_gw_location_info_get(cJSON **result)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return httpc_gw_location_info_get_v10(url, gw_id, key, result);
    });
}

VEXO_API i32 http_device_dp_cache_query_v10(void)
{
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        // Here devId is the gateway's own id. The push call below sends that id as gwId and uses
        // devId for the device it was asked about.
        return post_built(
            url, "vexo.device.cache.mark.publish", "1.0", key, gw_id, 128,
            [&](JsonOut &o) { o.open().key("devId").str(gw_id).close(); }, nullptr);
    });
}

VEXO_API i32 http_device_dp_cache_push_v10(const char *dev_id)
{
    if (missing({{"dev_id", dev_id}})) {
        return OPRT_INVALID_PARM;
    }
    // Both ids share the 128 bytes with the envelope's 20. If together they are too long, the call
    // fails with OPRT_INVALID_PARM and nothing is sent.
    return as_gateway([&](const char *url, const char *gw_id, const char *key) {
        return post_built(
            url, "vexo.device.cache.dp.publish", "1.0", key, gw_id, 128,
            [&](JsonOut &o) { o.open().key("gwId").str(gw_id).key("devId").str(dev_id).close(); }, nullptr);
    });
}

VEXO_API i32 httpc_iot_certificate_get_v10(cJSON **result, const char *domain)
{
    if (missing({{"result", result}, {"domain", domain}})) {
        return OPRT_INVALID_PARM;
    }
    Body body(128);
    if (!body) {
        return malloc_fail();
    }
    body.out().open().key("domain").str(domain).close();
    // This body does not pass through post, so the fit test has to be made here before the buffer
    // is handed on.
    if (!body.fits()) {
        return no_fit(body);
    }
    char gw_id[sizeof(gw_desc_if_s::id)];
    gw_cntl_copy_dev_id(gw_id);
    // The buffer goes out with its full size, so the time can be added in place. Unlike the calls
    // made through as_gateway, this one is refused with IOT_HTTPC_NOT_CONNECTED while the gateway
    // is not connected to the cloud.
    return iot_httpc_common_post_no_remalloc("vexo.device.domain.certificate.get", "1.0", nullptr, gw_id,
                                             body.get(), body.size(), nullptr, result);
}

VEXO_API i32 httpc_iot_cloud_storage_encrypt_key_get(cJSON **result)
{
    if (missing({{"result", result}})) {
        return OPRT_INVALID_PARM;
    }
    // A local copy of the id is enough, because the post has finished before this function
    // returns.
    char gw_id[sizeof(gw_desc_if_s::id)];
    gw_cntl_copy_dev_id(gw_id);
    return iot_httpc_common_post_no_remalloc("vexo.device.ipc.storage.secret.get", "1.0", nullptr, gw_id,
                                             nullptr, 0, nullptr, result);
}

/* ---- downloads ------------------------------------------------------------ */

VEXO_API i32 http_gw_download_file(const char *url, u32 buf_size, httpc_getfile_data_cb cb, void *ctx,
                                   u32 total_len, const u8 *hmac_key, u32 key_len, u8 check[32])
{
    // Blocks until the download has ended, and cb runs within this call. ctx is passed through
    // unread, and the result codes are those of httpc_get_file_v10.
    return httpc_get_file_v10(url, buf_size, cb, ctx, total_len, hmac_key, key_len, check);
}

VEXO_API i32 http_gw_download_pic(const char *url, httpc_getpic_data_cb cb, void *ctx)
{
    return httpc_get_pic(url, cb, ctx);
}

/* ---- the gateway's own posting helpers ------------------------------------ */

VEXO_API i32 iot_httpc_common_post(const char *api, const char *version, const char *uuid, const char *dev_id,
                                   const char *body, const char *other, cJSON **result)
{
    // Tested before the TLS setting is touched, so a refused call leaves that setting unchanged.
    if (get_gw_nw_status() != kCloudConnected) {
        return IOT_HTTPC_NOT_CONNECTED;
    }
    // This has to come before the post, so that the setting is in place when the request is made.
    // It is not put back afterwards.
    vexo_tls_set_load_cert(1);
    return httpc_common_post(api, version, uuid, dev_id, body, other, result);
}

// The variant for a caller that already has a writable buffer with room behind the text: body_size
// is that capacity. iot_httpc_common_post takes a const text without a size instead.
VEXO_API i32 iot_httpc_common_post_no_remalloc(const char *api, const char *version, const char *uuid,
                                               const char *dev_id, char *body, u32 body_size,
                                               const char *other, cJSON **result)
{
    if (get_gw_nw_status() != kCloudConnected) {
        return IOT_HTTPC_NOT_CONNECTED;
    }
    vexo_tls_set_load_cert(1);
    return httpc_common_post_no_remalloc(api, version, uuid, dev_id, body, body_size, other, result);
}

// Posts in the gateway's own name with no uuid. It makes no connection test, so unlike the two
// helpers above it does not return IOT_HTTPC_NOT_CONNECTED by itself; httpc_get_mesh_v10 goes this
// way.
VEXO_API i32 iot_httpc_common_post_simple(const char *api, const char *version, const char *body,
                                          const char *other, cJSON **result)
{
    vexo_tls_set_load_cert(1);
    char gw_id[sizeof(gw_desc_if_s::id)];
    gw_cntl_copy_dev_id(gw_id);
    return httpc_common_post(api, version, nullptr, gw_id, body, other, result);
}

}  // extern "C"
