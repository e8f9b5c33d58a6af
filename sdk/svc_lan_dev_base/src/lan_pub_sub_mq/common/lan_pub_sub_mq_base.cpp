// The exact texts of the three publish/subscribe messages and their
// readers.
#include <cstdio>

#include "lan_pub_sub_mq.h"
#include "uni_log.h"

namespace
{

// Returned by the readers when a member is missing or has the wrong type, as opposed to
// OPRT_INVALID_PARM for null arguments.
constexpr i32 kFormatError = -9;

// The text belongs to the JSON tree and is valid only as long as the tree; a missing or non-string
// member gives null.
const char *string_member(const cJSON *json, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The "content" object printed without formatting, or NULL.
char *content_text(const cJSON *json)
{
    // Strings, numbers and arrays are refused, so content must be an object. The printed copy is
    // the caller's to release with cJSON_free.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, "content");
    return cJSON_IsObject(item) ? cJSON_PrintUnformatted(item) : nullptr;
}

void log_format_error(const cJSON *json)
{
    char *text = cJSON_PrintUnformatted(json);
    PR_ERR("data format error:%s", text != nullptr ? text : "");
    cJSON_free(text);
}

}  // namespace

VEXO_API void lan_pub_sub_mq_sub_msgToJson(const lan_sub_msg_s *msg, char *buf, i32 size)
{
    if (msg == nullptr || buf == nullptr || size <= 0 || msg->topic == nullptr) {
        PR_ERR("param is NULL");
        return;
    }
    snprintf(buf, size_t(size), "{\"topic\":\"%s\"}", msg->topic);
}

VEXO_API i32 lan_pub_sub_mq_sub_msgFromJson(const cJSON *json, const char **topic)
{
    if (json == nullptr || topic == nullptr) {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    const char *t = string_member(json, "topic");
    if (t == nullptr) {
        log_format_error(json);
        return kFormatError;
    }
    *topic = t;
    return OPRT_OK;
}

// The content goes in without quotes, as JSON of its own: topic light with content {"on":1}
// becomes {"topic":"light","content":{"on":1}}. On a bad argument the buffer is left unchanged.
VEXO_API void lan_pub_sub_mq_pub_msgToJson(const lan_pub_msg_s *msg, char *buf, i32 size)
{
    if (msg == nullptr || buf == nullptr || size <= 0 || msg->topic == nullptr || msg->content == nullptr) {
        PR_ERR("param is NULL");
        return;
    }
    snprintf(buf, size_t(size), "{\"topic\":\"%s\",\"content\":%s}", msg->topic, msg->content);
}

// On success the topic points into json while content is a copy to be released with cJSON_free. On
// failure out is untouched and there is nothing to release.
VEXO_API i32 lan_pub_sub_mq_pub_msgFromJson(const cJSON *json, lan_pub_msg_s *out)
{
    if (json == nullptr || out == nullptr) {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    const char *t = string_member(json, "topic");
    char *content = t != nullptr ? content_text(json) : nullptr;
    if (content == nullptr) {
        log_format_error(json);
        return kFormatError;
    }
    out->topic = t;
    out->content = content;
    return OPRT_OK;
}

VEXO_API void lan_pub_sub_mq_push_msgToJson(const lan_push_msg_s *msg, char *buf, i32 size)
{
    if (msg == nullptr || buf == nullptr || size <= 0 || msg->topic == nullptr || msg->content == nullptr ||
        msg->src_id == nullptr) {
        PR_ERR("param is NULL");
        return;
    }
    // Text too long for the buffer is cut and no error is reported, so the caller has to size it
    // for all three values.
    snprintf(buf, size_t(size), "{\"topic\":\"%s\",\"content\":%s,\"src_id\":\"%s\"}", msg->topic, msg->content,
             msg->src_id);
}

VEXO_API i32 lan_pub_sub_mq_push_msgFromJson(const cJSON *json, lan_push_msg_s *out)
{
    if (json == nullptr || out == nullptr) {
        PR_ERR("param is NULL");
        return OPRT_INVALID_PARM;
    }
    const char *t = string_member(json, "topic");
    const char *src = string_member(json, "src_id");
    // Printed only once both strings are found, so the error path has no copy to free.
    char *content = (t != nullptr && src != nullptr) ? content_text(json) : nullptr;
    if (content == nullptr) {
        log_format_error(json);
        return kFormatError;
    }
    out->topic = t;
    out->content = content;
    out->src_id = src;
    return OPRT_OK;
}
