// The signed and encrypted request envelope of every cloud API call, the
// reading and verification of its answers, and the choice of the base URL
// by the URL/TLS mode.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "gw_intf.h"
#include "iot_httpc.h"
#include "iot_httpc_neighbours.h"
#include "iot_httpc_priv.h"
#include "settings.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_aes.h"
#include "vexo_base64.h"
#include "vexo_md5.h"
#include "vexo_tls.h"

namespace vexo::httpc
{

// Prints the tree into a Malloc'd buffer that the caller must Free, with room zeroed bytes behind
// the text so that a member can be added in place. A 40-character text with room 20 gives a
// 61-byte buffer and *size 61. On failure it returns null and leaves *size alone.
char *print_with_room(const cJSON *json, u32 room, u32 *size)
{
    char *text = cJSON_PrintUnformatted(json);
    if (text == nullptr) {
        return nullptr;
    }
    const size_t len = strlen(text);
    auto *out = static_cast<char *>(Malloc(static_cast<u32>(len + room + 1)));
    if (out != nullptr) {
        memcpy(out, text, len + 1);
        memset(out + len + 1, 0, room);
        *size = static_cast<u32>(len + room + 1);
    }
    cJSON_free(text);
    return out;
}

// Checks a string member without copying it. max_len does not count the terminator, so the target
// buffer needs max_len + 1 bytes. A missing, non-string or forbidden empty value gives -9, while
// one that is too long gives OPRT_INVALID_PARM.
i32 bounded_text(const cJSON *obj, const char *name, size_t max_len, bool allow_empty)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
        PR_ERR("%s missing", name);
        return -9;
    }
    const size_t len = strlen(item->valuestring);
    if (len == 0 && !allow_empty) {
        PR_ERR("%s empty", name);
        return -9;
    }
    if (len > max_len) {
        PR_ERR("%s longer than %u", name, static_cast<unsigned>(max_len));
        return OPRT_INVALID_PARM;
    }
    return OPRT_OK;
}

// Cuts silently and terminates whenever dst_size is not 0: "abcdef" into 5 bytes becomes "abcd". A
// null src gives an empty text.
void copy_text(char *dst, size_t dst_size, const char *src)
{
    if (dst_size == 0) {
        return;
    }
    const size_t n = src == nullptr ? 0 : strnlen(src, dst_size - 1);
    if (n > 0) {
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
}

// Creates the mutex on first use without needing another lock. Null means that creation failed;
// the slot then stays empty, so a later call tries again.
mutex_handle lazy_mutex(std::atomic<mutex_handle> &slot)
{
    mutex_handle m = slot.load(std::memory_order_acquire);
    if (m != nullptr) {
        return m;
    }
    mutex_handle fresh = nullptr;
    if (vexo_hal_mutex_create_init(&fresh) != OPRT_OK) {
        return nullptr;
    }
    // When two threads arrive together, one exchange wins. The loser's exchange loads the winner's
    // handle into m, so it releases its own mutex and both threads return the same one.
    if (!slot.compare_exchange_strong(m, fresh, std::memory_order_acq_rel)) {
        vexo_hal_mutex_release(fresh);
        return m;
    }
    return fresh;
}

// Takes all four texts in one hold of the record's lock, so they belong to the same state of the
// record. The copy contains keys, which is why callers clear it after use.
void gw_ids(GwIds *out)
{
    memset(out, 0, sizeof(*out));
    gw_cntl_s *gw = get_gw_cntl();
    gw_cntl_lock();
    copy_text(out->dev_id, sizeof(out->dev_id), gw->gw_if.id);
    copy_text(out->sec_key, sizeof(out->sec_key), gw->gw_ai.key);
    copy_text(out->uuid, sizeof(out->uuid), gw->gw_bi.uuid);
    copy_text(out->auth_key, sizeof(out->auth_key), gw->gw_bi.auth_key);
    gw_cntl_unlock();
}

}  // namespace vexo::httpc

namespace
{

using vexo::httpc::Buffer;
using vexo::httpc::Json;

// __make_full_url sizes its array of sign parts from this: two entries per parameter and one for
// the key, 21 in all. post adds at most seven parameters.
constexpr u8 kParamMax = 10;
// The longest addition, ,"t":4294967295}, has 16 characters and overwrites the closing brace, so
// the text grows by 15 at most. Callers that prepare a body buffer must leave these 20 bytes free.
constexpr u32 kBodyRoom = 20;
constexpr u32 kChunkRead = 2048;
constexpr u32 kChunkGrow = 30720;
const char *const kSeq = "http";

// The status check after an unencrypted answer goes through this envelope
// again; an unencrypted answer met inside it must not start another.
thread_local bool t_in_status_check = false;
// The gateway-id variant writes no sequenced-log items.
thread_local bool t_quiet = false;

void seq_text(u8 item, const char *text)
{
    if (!t_quiet) {
        log_seq_insert_log(kSeq, item, LOG_SEQ_TYPE_STR, log_seq_text(text));
    }
}

void seq_error(u8 item, i32 value)
{
    if (!t_quiet) {
        log_seq_insert_error_log(kSeq, item, LOG_SEQ_TYPE_INT, log_seq_int(value));
    }
}

// One cloud error text and the code it maps to; several texts may share a code.
struct ErrorText {
    const char *text;
    i32 code;
};

constexpr ErrorText kErrorTable[] = {
    {"GATEWAY_NOT_EXISTS", HTTPC_GW_NOT_EXISTS},
    {"EXPIRE", HTTPC_EXPIRE},
    {"DEVICE_HAS_RESET_FACTORY", HTTPC_DEVICE_RESET_FACTORY},
    {"DEV_ID_ILLEGAL", HTTPC_DEV_ID_ILLEGAL},
    {"ORDER_EXPIRED", HTTPC_ORDER_EXPIRED},
    {"CAMERA_STORAGE_ORDER_UNNORMAL", HTTPC_ORDER_EXPIRED},
    {"CAMERA_STORAGE_ORDER_NOT_EXISTED", HTTPC_ORDER_EXPIRED},
    {"ORDER_NOT_EXISTED", HTTPC_ORDER_EXPIRED},
    {"NOT_EXISTS", HTTPC_NOT_EXISTS},
    {"signature error", HTTPC_SIGNATURE_ERROR},
    {"API_OR_API_VERSION_WRONG", HTTPC_API_VERSION_WRONG},
    {"DEVICE_REMOVED", HTTPC_DEVICE_REMOVED},
    {"REMOTE_API_RUN_UNKNOW_FAILED", HTTPC_REMOTE_API_FAILED},
    {"DEVICE_ALREADY_BIND", HTTPC_CLOUD_ERROR},
    {"DEVICE_IS_NOT_WRONG", HTTPC_CLOUD_ERROR},
    {"WORK_NO_ALREADY_EXIST", HTTPC_CLOUD_ERROR},
};

// The whole text must match, without regard to case: "expire" gives HTTPC_EXPIRE, but "EXPIRED"
// matches no row and falls through to HTTPC_CLOUD_ERROR.
i32 __httpc_gw_extra_erro_code_tranfer(const char *code)
{
    for (const ErrorText &e : kErrorTable) {
        if (strcasecmp(code, e.text) == 0) {
            return e.code;
        }
    }
    return HTTPC_CLOUD_ERROR;
}

// The key's first 16 bytes, zero-padded.
void aes_key(const char *key, u8 out[16])
{
    memset(out, 0, 16);
    memcpy(out, key, strnlen(key, 16));
}

// Hashes the parts as if they were one joined text, with nothing put between them, so separators
// must be passed as parts of their own. out gets 32 lower-case digits and a terminator.
void md5_hex(const char *const *parts, size_t count, char out[33])
{
    uni_md5_ctx_s ctx;
    uni_md5_init(&ctx);
    for (size_t i = 0; i < count; ++i) {
        uni_md5_update(&ctx, parts[i], static_cast<u32>(strlen(parts[i])));
    }
    u8 digest[16];
    uni_md5_final(&ctx, digest);
    for (int i = 0; i < 16; ++i) {
        // Each call writes two digits and a terminator; the next pair overwrites that terminator,
        // and the last one stays at out[32].
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    }
}

// Length of the name before '=', or of the whole text when there is none: "et=1" gives 2.
size_t key_len(const char *param)
{
    const char *eq = strchr(param, '=');
    return eq != nullptr ? static_cast<size_t>(eq - param) : strlen(param);
}

// Byte-wise order of the parameter keys (the keys are unique).
bool key_less(const char *a, const char *b)
{
    const size_t la = key_len(a);
    const size_t lb = key_len(b);
    const int c = memcmp(a, b, std::min(la, lb));
    // When one key is the start of the other, the shorter sorts first. Comparing whole "key=value"
    // texts would differ: '1' sorts before '=', so "a1=x" would come ahead of "a=x".
    return c != 0 ? c < 0 : la < lb;
}

// Sorts and signs the parameters into out[1024]: head?p1&p2&...&sign=md5.
i32 __make_full_url(http_url_h_s *h, const char *head, const char *key, char *out, u32 out_size)
{
    http_param_tbl_s *tbl = h->param_tbl;
    if (tbl->cnt == 0) {
        return OPRT_INVALID_PARM;
    }
    // Sorts the table itself, because the sign and the URL below must both list the parameters in
    // this same order. With ten entries at most, the simple exchange sort is enough.
    for (u8 i = 0; i + 1 < tbl->cnt; ++i) {
        for (u8 j = static_cast<u8>(i + 1); j < tbl->cnt; ++j) {
            if (key_less(tbl->param[j], tbl->param[i])) {
                std::swap(tbl->param[i], tbl->param[j]);
            }
        }
    }
    // The signed text joins the parameters with "||" and ends with the key: "a=x" and "t=5" are
    // signed as a=x||t=5||KEY. The URL joins them with "&" instead, and the key itself never
    // enters it.
    const char *parts[2 * kParamMax + 1];
    size_t n = 0;
    for (u8 i = 0; i < tbl->cnt; ++i) {
        parts[n++] = tbl->param[i];
        parts[n++] = "||";
    }
    parts[n++] = key;
    char sign[33];
    md5_hex(parts, n, sign);

    size_t used = 0;
    auto append = [&](const char *text) {
        const size_t len = strlen(text);
        // The extra byte keeps room for the terminator, so out is a complete string after each
        // append that succeeds.
        if (used + len + 1 > out_size) {
            return false;
        }
        memcpy(out + used, text, len + 1);
        used += len;
        return true;
    };
    // Once an append fails, ok short-circuits the remaining ones, so no later piece is written
    // after a gap.
    bool ok = append(head) && append("?");
    for (u8 i = 0; ok && i < tbl->cnt; ++i) {
        ok = append(tbl->param[i]) && append("&");
    }
    ok = ok && append("sign=") && append(sign);
    return ok ? OPRT_OK : HTTP_URL_PARAM_NO_ROOM;
}

// Adds ",\"t\":t}" in place of the object's closing brace (no comma for an
// empty object, so that the text stays JSON).
i32 add_time_member(char *body, u32 size, u32 t)
{
    // strnlen stops at the buffer's end, so len == size means that no terminator was found. The
    // text must end in '}' exactly; even a trailing newline is refused.
    const size_t len = strnlen(body, size);
    if (len == size || len == 0 || body[len - 1] != '}') {
        PR_ERR("body is not an object text");
        return OPRT_INVALID_PARM;
    }
    if (size - len < kBodyRoom) {
        PR_ERR("left size too small.%u %u", static_cast<unsigned>(size), static_cast<unsigned>(len));
        return HTTPC_BODY_NO_ROOM;
    }
    size_t at = len - 1;
    size_t before = at;
    // Looks back over white space to tell an empty object from a filled one: "{ }" is empty and
    // becomes "{ \"t\":5}", while {"a":1} becomes {"a":1,"t":5}.
    while (before > 0 && (body[before - 1] == ' ' || body[before - 1] == '\n' || body[before - 1] == '\t' ||
                          body[before - 1] == '\r')) {
        --before;
    }
    const bool empty_object = before > 0 && body[before - 1] == '{';
    // Writing starts on the old closing brace and the format supplies a new one. The room check
    // above leaves at least 21 bytes from here.
    snprintf(body + at, size - at, empty_object ? "\"t\":%u}" : ",\"t\":%u}", static_cast<unsigned>(t));
    return OPRT_OK;
}

// "data=" and the upper-case hex of the encrypted text, in a new buffer.
i32 __httpc_data_aes_proc(const char *text, const char *key, char **out, u32 *out_len)
{
    u8 k[16];
    aes_key(key, k);
    u8 *enc = nullptr;
    u32 enc_len = 0;
    const i32 ret = aes128_ecb_encode(reinterpret_cast<const u8 *>(text), static_cast<i32>(strlen(text)), &enc,
                                      &enc_len, k);
    memset(k, 0, sizeof(k));
    if (ret != OPRT_OK) {
        return ret;
    }
    // Five characters for "data=" and two hex digits per byte: 32 encrypted bytes give 69.
    // *out_len leaves out the extra byte allocated behind the text. The caller must Free the
    // buffer.
    const u32 len = 5 + 2 * enc_len;
    auto *data = static_cast<char *>(Malloc(len + 1));
    if (data == nullptr) {
        aes_free_data(enc);
        return OPRT_MALLOC_FAILED;
    }
    memcpy(data, "data=", 5);
    hex2str(data + 5, enc, static_cast<i32>(enc_len));
    aes_free_data(enc);
    *out = data;
    *out_len = len;
    return OPRT_OK;
}

// A setting that is zero, negative or above INT32_MAX falls back to 1048576 bytes. The upper limit
// also keeps the u32 sums in __httpc_recv_need_data from wrapping.
i32 read_cap()
{
    const i64 cap = vexo::settings::num(vexo::settings::Key::HttpReadCap);
    return cap <= 0 || cap > INT32_MAX ? 1048576 : static_cast<i32>(cap);
}

// The whole answer, NUL-terminated, in a Malloc'd buffer.
i32 __httpc_recv_need_data(http_inf_resp_s *resp, char **out)
{
    const u32 cap = static_cast<u32>(read_cap());
    // A body that ends at the server's close has no length either.
    if (resp->is_chunked != 0 || (resp->session != nullptr && resp->session->until_close != 0)) {
        u32 size = kChunkGrow;
        auto *buf = static_cast<char *>(Malloc(size));
        if (buf == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
        memset(buf, 0, size);
        u32 used = 0;
        for (;;) {
            // Grows before a read whenever a full one would leave no byte for the terminator. The
            // first buffer of 30720 bytes is therefore replaced once 28672 bytes are in use.
            if (used + kChunkRead >= size) {
                // The test comes down to size > cap, so a buffer still within the cap may take one
                // more step. With the default cap it grows up to 1075200 bytes, and the next
                // growth is refused.
                if (size + kChunkGrow > cap + kChunkGrow) {
                    Free(buf);
                    PR_ERR("answer above the read cap");
                    return OPRT_MALLOC_FAILED;
                }
                auto *bigger = static_cast<char *>(Malloc(size + kChunkGrow));
                if (bigger == nullptr) {
                    Free(buf);
                    return OPRT_MALLOC_FAILED;
                }
                // The used bytes move over and the rest is zeroed before the old buffer is freed;
                // buf and size must change together, since the test above relies on both.
                memcpy(bigger, buf, used);
                memset(bigger + used, 0, size + kChunkGrow - used);
                Free(buf);
                buf = bigger;
                size += kChunkGrow;
            }
            const i32 n = resp->recv(resp->session, reinterpret_cast<u8 *>(buf + used), kChunkRead);
            if (n < 0) {
                // A body cut short is not an answer.
                Free(buf);
                PR_ERR("recv fail %d", n);
                return HTTPC_RECV_FAILED;
            }
            // Zero marks the end of the body here, as no length was announced to compare with.
            if (n == 0) {
                break;
            }
            used += static_cast<u32>(n);
        }
        buf[used] = '\0';
        *out = buf;
        return OPRT_OK;
    }
    // Refused before allocating, so an announced length cannot claim more memory than the cap. It
    // also keeps content_len + 1 from wrapping to 0.
    if (resp->content_len > cap) {
        PR_ERR("answer of %u bytes above the read cap", static_cast<unsigned>(resp->content_len));
        return OPRT_MALLOC_FAILED;
    }
    auto *buf = static_cast<char *>(Malloc(resp->content_len + 1));
    if (buf == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    u32 got = 0;
    // One read may return less than was asked for, so the loop goes on until the announced length
    // is reached or the peer ends early.
    while (got < resp->content_len) {
        const i32 n = resp->recv(resp->session, reinterpret_cast<u8 *>(buf + got), resp->content_len - got);
        if (n < 0) {
            Free(buf);
            PR_ERR("recv fail %d", n);
            return HTTPC_RECV_FAILED;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<u32>(n);
    }
    // Fewer bytes than announced is an error of its own, and no partial text is handed out. A
    // length of 0 passes and yields an empty string, which the callers then reject as not being
    // JSON.
    if (got < resp->content_len) {
        Free(buf);
        PR_ERR("Content Is Not Enough %u %u", static_cast<unsigned>(got), static_cast<unsigned>(resp->content_len));
        return HTTPC_RECV_SHORT;
    }
    buf[got] = '\0';
    *out = buf;
    return OPRT_OK;
}

// Compares a text with the expected one without an early exit, so the time
// taken tells nothing of how much of a forged sign was right.
bool same_text(const char *expected, const char *given)
{
    const size_t n = strlen(expected);
    // Looking one character past the expected length is enough to notice a longer text without
    // scanning all of it.
    const size_t given_len = strnlen(given, n + 1);
    u8 diff = given_len == n ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        // A given text that is too short is padded with zeros, so the loop runs n times without
        // reading beyond its end.
        const char g = i < given_len ? given[i] : '\0';
        diff = static_cast<u8>(diff | (expected[i] ^ g));
    }
    return diff == 0;
}

// Verifies the outer answer and decrypts its "result" into a parsed tree.
i32 __decode_rev_buffer(const cJSON *outer, const char *key, Json *inner)
{
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(outer, "t");
    // The sign covers "t" as a whole number; one beyond any time (or not a
    // number at all) cannot have been signed by the cloud.
    constexpr double kMaxT = 9007199254740992.0;  // 2^53: every whole number below is exact
    if (!cJSON_IsNumber(t) || !(t->valuedouble >= -kMaxT && t->valuedouble <= kMaxT)) {
        PR_ERR("json get t fail.");
        return -9;
    }
    const cJSON *sign = cJSON_GetObjectItemCaseSensitive(outer, "sign");
    if (!cJSON_IsString(sign) || sign->valuestring == nullptr) {
        PR_ERR("json get sign fail.");
        return -9;
    }
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(outer, "result");
    if (!cJSON_IsString(result) || result->valuestring == nullptr) {
        PR_ERR("json get result fail.");
        return -9;
    }
    char t_text[32];
    // Its value is part of the signed text, which reads result=<result>||t=1700000000||KEY. The
    // range check above lets the cast to a whole number and the 32 bytes hold every accepted
    // value.
    snprintf(t_text, sizeof(t_text), "||t=%lld||", static_cast<long long>(t->valuedouble));
    const char *parts[] = {"result=", result->valuestring, t_text, key};
    char expected[33];
    md5_hex(parts, 4, expected);
    // The sign is the middle half of the MD5 text: cutting at 24 and starting at 8 leaves 16 of
    // the 32 hex digits.
    expected[24] = '\0';
    // The expected sign is not logged: it would sign whatever a forger sent.
    if (!same_text(expected + 8, sign->valuestring)) {
        PR_ERR("sign is not right sign2:%.32s", sign->valuestring);
        return HTTPC_SIGN_WRONG;
    }
    const size_t text_len = strlen(result->valuestring);
    // Four base64 characters hold three bytes, and the extra 4 cover a division that rounds down.
    // A 24-character text gets 22 bytes. Decoding starts only after the sign has matched.
    Buffer raw(static_cast<u32>(text_len / 4 * 3 + 4));
    if (!raw) {
        return OPRT_MALLOC_FAILED;
    }
    const i32 raw_len = vexo_base64_decode(result->valuestring, reinterpret_cast<u8 *>(raw.get()));
    // AES works on blocks of 16 bytes, so an empty result or one with a partial block cannot be
    // decrypted.
    if (raw_len <= 0 || raw_len % 16 != 0) {
        PR_ERR("result of %d bytes does not decrypt", raw_len);
        return HTTPC_DECRYPT_FAILED;
    }
    u8 k[16];
    aes_key(key, k);
    u8 *plain = nullptr;
    u32 plain_len = 0;
    const i32 ret = aes128_ecb_decode(reinterpret_cast<const u8 *>(raw.get()), raw_len, &plain, &plain_len, k);
    memset(k, 0, sizeof(k));
    if (ret != OPRT_OK || plain == nullptr) {
        PR_ERR("decrypt fail %d", ret);
        return HTTPC_DECRYPT_FAILED;
    }
    // The padding stays behind the JSON value; parsing stops at its end.
    inner->reset(cJSON_ParseWithLengthOpts(reinterpret_cast<const char *>(plain), plain_len, nullptr, 0));
    // Clears the decrypted text before its memory is given back; the parsed tree has its own
    // copies of the strings.
    memset(plain, 0, plain_len);
    aes_free_data(plain);
    if (inner->get() == nullptr) {
        PR_ERR("decrypted answer is not JSON");
        return -8;
    }
    return OPRT_OK;
}

// Sets the local clock from the answer's "t". A missing, negative or non-numeric value, or one
// beyond 32 bits, is ignored and does not fail the call.
void update_clock(const cJSON *inner)
{
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(inner, "t");
    // Written as a negated >= so that NaN is refused too; what passes fits the u32 cast below.
    if (!cJSON_IsNumber(t) || !(t->valuedouble >= 0) || t->valuedouble > 4294967295.0) {
        return;
    }
    const auto cloud_t = static_cast<u32>(t->valuedouble);
    // A synchronised clock is moved forward or left as it is, never set back by a late answer.
    // While it is not synchronised, an earlier time is taken as well.
    if (cloud_t >= uni_time_get_posix() || uni_time_check_time_sync() != OPRT_OK) {
        uni_time_set_posix(cloud_t, 1);
    }
}

// Turns an encrypted answer into a return code and a result tree: read, parse, verify and decrypt,
// then judge "success". The key arrives in user_data and the caller's result pointer, which may be
// null, in user.
i32 gw_common_reply(http_inf_resp_s *resp)
{
    const char *key = static_cast<const char *>(resp->user_data);
    auto **holder = static_cast<cJSON **>(resp->user);
    if (key == nullptr) {
        return OPRT_INVALID_PARM;
    }
    char *text = nullptr;
    i32 ret = __httpc_recv_need_data(resp, &text);
    if (ret != OPRT_OK) {
        seq_error(32, ret);
        return ret;
    }
    Json outer(cJSON_Parse(text));
    Free(text);
    if (outer.get() == nullptr) {
        PR_ERR("answer is not JSON");
        seq_error(33, -8);
        return -8;
    }
    const cJSON *e = cJSON_GetObjectItemCaseSensitive(outer.get(), "e");
    // Just an explicit false counts as unencrypted; an answer without "e" goes on to the sign
    // check. __iot_common_post reacts to this code with the status check.
    if (cJSON_IsFalse(e)) {
        PR_ERR("http resp not encrypt.");
        return HTTPC_NOT_ENCRYPT;
    }
    Json inner;
    ret = __decode_rev_buffer(outer.get(), key, &inner);
    if (ret != OPRT_OK) {
        seq_error(34, ret);
        return ret;
    }
    // Done before "success" is looked at, so an answer that reports an error also corrects the
    // clock, provided its sign matched.
    update_clock(inner.get());
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(inner.get(), "success"))) {
        // Detached so that it outlives inner, which is deleted on return. The caller then owns the
        // tree and must delete it. It may be null when a successful answer carries no "result".
        cJSON *result = cJSON_DetachItemFromObjectCaseSensitive(inner.get(), "result");
        if (holder != nullptr) {
            *holder = result;
        } else {
            cJSON_Delete(result);
        }
        return OPRT_OK;
    }
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(inner.get(), "errorCode");
    if (!cJSON_IsString(code) || code->valuestring == nullptr) {
        PR_ERR("answer neither successful nor with errorCode");
        seq_error(35, -9);
        return -9;
    }
    PR_ERR("errorCode:%s", code->valuestring);
    ret = __httpc_gw_extra_erro_code_tranfer(code->valuestring);
    // An expiry counts only together with its message; without a text in errorMsg the answer is
    // treated as malformed and gives -9.
    if (ret == HTTPC_EXPIRE) {
        const cJSON *msg = cJSON_GetObjectItemCaseSensitive(inner.get(), "errorMsg");
        if (!cJSON_IsString(msg) || msg->valuestring == nullptr) {
            ret = -9;
        } else {
            PR_ERR("errorMsg:%s", msg->valuestring);
        }
    }
    seq_error(35, ret);
    return ret;
}

// Builds and signs the URL, adds the time to the body, encrypts it and sends it. *result is
// cleared first, so it is null after an early failure. A null version, uuid, dev_id or other is
// left out of the URL. A non-null body is changed in place and needs 20 free bytes.
i32 post(const char *url, const char *api, const char *version, const char *uuid, const char *key,
         const char *id_name, const char *dev_id, char *body, u32 body_size, const char *other, cJSON **result)
{
    if (result != nullptr) {
        *result = nullptr;
    }
    if (url == nullptr || api == nullptr || key == nullptr || url[0] == '\0') {
        PR_ERR("url, api or key null");
        return OPRT_INVALID_PARM;
    }
    // Logs the API name and one error item, then returns ret. value and ret are separate because
    // the logged stage code can differ from what the caller gets. Items 21, 22 and 25 mark the
    // URL, the body and the post.
    auto fail = [&](u8 item, i32 value, i32 ret) {
        seq_text(20, api);
        seq_error(item, value);
        return ret;
    };
    http_url_h_s *h = create_http_url_h(0, kParamMax);
    if (h == nullptr) {
        return fail(21, HTTPC_URL_BUILDER_FAILED, HTTPC_URL_BUILDER_FAILED);
    }
    // Frees the URL builder on every return below, so the error paths need no cleanup of their
    // own.
    struct UrlGuard {
        http_url_h_s *h;
        ~UrlGuard() { del_http_url_h(h); }
    } url_guard{h};
    // The head is kept apart: the parameters are sorted and joined after it.
    if (strlen(url) >= h->capacity) {
        PR_ERR("url head does not fit");
        return fail(21, HTTPC_URL_HEAD_FAILED, HTTP_URL_PARAM_NO_ROOM);
    }
    // Read once, so that the URL and the body carry the same time.
    const u32 t = uni_time_get_posix();
    char t_text[16];
    snprintf(t_text, sizeof(t_text), "%u", static_cast<unsigned>(t));
    struct Param {
        const char *name;
        const char *value;
    };
    // The order here does not matter, as the table is sorted before signing. The names must stay
    // unique, though: id_name must not equal one of the fixed ones.
    const Param params[] = {{"a", api},   {id_name, dev_id}, {"et", "1"},       {"other", other},
                            {"t", t_text}, {"uuid", uuid},    {"v", version}};
    for (const Param &p : params) {
        if (p.value == nullptr) {
            continue;
        }
        // A parameter that does not fit fails the call: a request signed
        // without it would reach the cloud as something else.
        const i32 ret = fill_url_param(h, p.name, p.value);
        if (ret != OPRT_OK) {
            PR_ERR("url param %s does not fit: %d", p.name, ret);
            return fail(21, HTTPC_URL_SIGN_FAILED, ret == OPRT_COM_ERROR ? HTTP_URL_PARAM_NO_ROOM : ret);
        }
    }
    Buffer full(h->capacity);
    if (!full) {
        return fail(21, HTTPC_URL_SIGN_FAILED, OPRT_MALLOC_FAILED);
    }
    i32 ret = __make_full_url(h, url, key, full.get(), full.size());
    if (ret != OPRT_OK) {
        return fail(21, HTTPC_URL_SIGN_FAILED, ret);
    }

    // Allocated just for a missing body. The longest default, {"t":4294967295}, is 16 characters
    // and fits in 32.
    Buffer default_body(body == nullptr ? 32 : 0);
    if (body == nullptr) {
        if (!default_body) {
            PR_ERR("Malloc Fail");
            return fail(22, OPRT_MALLOC_FAILED, OPRT_MALLOC_FAILED);
        }
        snprintf(default_body.get(), default_body.size(), "{\"t\":%u}", static_cast<unsigned>(t));
    } else {
        // Changes the caller's buffer, so sending the same buffer a second time would put a second
        // "t" into it.
        ret = add_time_member(body, body_size, t);
        if (ret != OPRT_OK) {
            return fail(22, ret, ret);
        }
    }
    char *data = nullptr;
    u32 data_len = 0;
    ret = __httpc_data_aes_proc(body != nullptr ? body : default_body.get(), key, &data, &data_len);
    if (ret != OPRT_OK) {
        PR_ERR("aes encode fail %d", ret);
        return fail(22, -2059, ret);
    }
    // The key and the result pointer travel with the request to __httpc_gw_common_cb, which needs
    // them to verify the answer and hand over its tree.
    ret = http_inf_client_post_field(full.get(), __httpc_gw_common_cb, reinterpret_cast<const u8 *>(data), data_len,
                                     nullptr, 0, const_cast<char *>(key), result,
                                     HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_FORM);
    Free(data);
    if (ret != OPRT_OK) {
        PR_ERR("post %s fail %d", api, ret);
        (void)fail(25, ret, ret);
    }
    return ret;
}

// The slot of the activation record that serves a call, and whether its
// connection loads the device certificate.
struct Slot {
    // Points into the activation record, so it may be read only while the record's lock is held.
    const char *addr;
    bool cert;
};

// The default mode: the HTTPS slot when set, else the plain one.
Slot default_slot(const gw_actv_if_s *ai, bool cert_on)
{
    if (ai->hs_url.addr[0] != '\0') {
        return {ai->hs_url.addr, cert_on};
    }
    return {ai->h_url.addr, false};
}

// Chooses the slot for ordinary API calls. It differs from active_slot in two places: the
// PSK_API_CERT_ACTV mode uses the PSK slot here, and an unlisted mode loads no certificate.
Slot api_slot(const gw_actv_if_s *ai)
{
    switch (ai->dy_tls_m) {
        case DYNAMIC_TLS_MODE_PLAIN:
            return {ai->h_url.addr, false};
        case DYNAMIC_TLS_MODE_PSK:
        case DYNAMIC_TLS_MODE_PSK_API_CERT_ACTV:
            return {ai->hs_psk.addr, false};
        case DYNAMIC_TLS_MODE_CERT:
        case DYNAMIC_TLS_MODE_CERT_HTTP:
            return {ai->hs_url.addr, true};
        default:
            return default_slot(ai, false);
    }
}

// Chooses the slot for http_active_url. In the PSK_API_CERT_ACTV mode this is the HTTPS slot with
// the certificate, and an unlisted mode loads the certificate whenever the HTTPS slot is filled.
Slot active_slot(const gw_actv_if_s *ai)
{
    switch (ai->dy_tls_m) {
        case DYNAMIC_TLS_MODE_PLAIN:
            return {ai->h_url.addr, false};
        case DYNAMIC_TLS_MODE_PSK:
            return {ai->hs_psk.addr, false};
        case DYNAMIC_TLS_MODE_PSK_API_CERT_ACTV:
        case DYNAMIC_TLS_MODE_CERT:
        case DYNAMIC_TLS_MODE_CERT_HTTP:
            return {ai->hs_url.addr, true};
        default:
            return default_slot(ai, true);
    }
}

// Discovery and the endpoint setters rewrite the slots under the record's
// lock: the chosen one is copied under it too, into the calling thread's
// own buffer, so a call never starts from a half-written URL.
const char *base_url_copy(Slot (*choose)(const gw_actv_if_s *), char (&copy)[sizeof(cloud_url_s::addr)])
{
    gw_cntl_s *gw = get_gw_cntl();
    gw_cntl_lock();
    const Slot slot = choose(&gw->gw_ai);
    vexo::httpc::copy_text(copy, sizeof(copy), slot.addr);
    gw_cntl_unlock();
    if (slot.cert) {
        vexo_tls_set_load_cert(1);
    }
    // An empty slot is logged and returned as an empty string, not as null. No other slot is tried
    // for an explicit mode, and post later refuses the empty URL.
    if (copy[0] == '\0') {
        PR_ERR("url null");
    }
    return copy;
}

}  // namespace

extern "C" {

VEXO_API i32 __httpc_gw_common_cb(http_inf_resp_s *resp)
{
    if (resp == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return gw_common_reply(resp);
}

// For answers in plain JSON: there is no sign check and no decryption, and the whole tree goes to
// the caller, who must delete it. The holder is required and is null after a failure past the
// first check.
VEXO_API i32 __httpc_return_json_cb(http_inf_resp_s *resp)
{
    if (resp == nullptr || resp->user == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto **holder = static_cast<cJSON **>(resp->user);
    *holder = nullptr;
    const bool log_seq = is_http_dns_get() == 0;
    char *text = nullptr;
    const i32 ret = __httpc_recv_need_data(resp, &text);
    if (ret != OPRT_OK) {
        if (log_seq) {
            log_seq_insert_error_log(kSeq, 32, LOG_SEQ_TYPE_INT, log_seq_int(ret));
        }
        return ret;
    }
    Json reply(cJSON_Parse(text));
    Free(text);
    if (reply.get() == nullptr) {
        PR_ERR("answer is not JSON");
        if (log_seq) {
            log_seq_insert_error_log(kSeq, 33, LOG_SEQ_TYPE_INT, log_seq_int(-8));
        }
        return -8;
    }
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(reply.get(), "errcode");
    // The mere presence of "errcode" is a failure, whatever its value, and always returns
    // HTTPC_SIGN_WRONG.
    if (code != nullptr) {
        PR_ERR("errorCode:%s", cJSON_IsString(code) && code->valuestring != nullptr ? code->valuestring : "?");
        return HTTPC_SIGN_WRONG;
    }
    *holder = reply.release();
    return OPRT_OK;
}

i32 __iot_common_post(const char *url, const char *api, const char *version, const char *uuid, const char *key,
                      const char *dev_id, char *body, u32 body_size, const char *other, cJSON **result)
{
    const i32 ret = post(url, api, version, uuid, key, "devId", dev_id, body, body_size, other, result);
    // Runs the status check once and still returns the first call's code; the request is not
    // repeated. The flag belongs to the thread, so calls on other threads are not held back by it.
    if (ret == HTTPC_NOT_ENCRYPT && !t_in_status_check) {
        t_in_status_check = true;
        (void)http_gw_dev_sync_proc();
        t_in_status_check = false;
    }
    return ret;
}

// Adds the current base URL and the stored key to the call. body_size is the size of the whole
// buffer, not of the text, because the time is written behind the text.
VEXO_API i32 httpc_common_post_no_remalloc(const char *api, const char *version, const char *uuid,
                                           const char *dev_id, char *body, u32 body_size, const char *other,
                                           cJSON **result)
{
    vexo::httpc::GwIds ids;
    vexo::httpc::gw_ids(&ids);
    const i32 ret = __iot_common_post(http_url(), api, version, uuid, ids.sec_key, dev_id, body, body_size, other,
                                      result);
    memset(&ids, 0, sizeof(ids));
    return ret;
}

// For callers whose body is constant or has no spare room: the text is copied into a larger
// buffer, so their own stays unchanged.
VEXO_API i32 httpc_common_post(const char *api, const char *version, const char *uuid, const char *dev_id,
                               const char *body, const char *other, cJSON **result)
{
    if (body == nullptr) {
        return httpc_common_post_no_remalloc(api, version, uuid, dev_id, nullptr, 0, other, result);
    }
    const size_t len = strlen(body);
    // Keeps len + 31 within 32 bits; a wrapped sum would give a buffer smaller than the text.
    if (len > UINT32_MAX - 31) {
        return OPRT_INVALID_PARM;
    }
    Buffer copy(static_cast<u32>(len + 30 + 1));
    if (!copy) {
        PR_ERR("Malloc Fail");
        return OPRT_MALLOC_FAILED;
    }
    memcpy(copy.get(), body, len);
    return httpc_common_post_no_remalloc(api, version, uuid, dev_id, copy.get(), copy.size(), other, result);
}

// Sends the id as "gwId" with the caller's own URL and key. It calls post directly, so an
// unencrypted answer starts no status check here.
VEXO_API i32 httpc_gw_opeinfo_common_post_no_remalloc(const char *url, const char *api, const char *version,
                                                      const char *uuid, const char *key, const char *gw_id,
                                                      char *body, u32 body_size, const char *other,
                                                      cJSON **result)
{
    // The former value is put back afterwards instead of false, so a call nested in another quiet
    // one does not end the outer one's silence. Ordinary PR_ERR output is not affected.
    const bool was_quiet = t_quiet;
    t_quiet = true;
    const i32 ret = post(url, api, version, uuid, key, "gwId", gw_id, body, body_size, other, result);
    t_quiet = was_quiet;
    return ret;
}

// The pointer stays valid for the thread's lifetime, but the next http_url call on the same thread
// overwrites the text. Copy it if it must last longer.
VEXO_API const char *http_url(void)
{
    thread_local char copy[sizeof(cloud_url_s::addr)];
    return base_url_copy(api_slot, copy);
}

VEXO_API const char *http_active_url(void)
{
    // A buffer separate from http_url's, so one thread can hold both URLs at the same time.
    thread_local char copy[sizeof(cloud_url_s::addr)];
    return base_url_copy(active_slot, copy);
}

}  // extern "C"
