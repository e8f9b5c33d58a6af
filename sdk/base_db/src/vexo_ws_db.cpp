// The typed-record layer: records rendered as one JSON object text per key
// and parsed back with type and range checks; the opening of the store; the
// raw front; and the host's named records.
//
// Texts are JSON-escaped when rendered, so an outside text (an SSID, a
// name) can neither break its record nor add members to it.
#include "vexo_ws_db.h"

#include <cjson/cJSON.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kvs.h"
#include "mem_pool.h"
#include "settings.h"
#include "uni_log.h"
#include "vexo_base64.h"
#include "ws_db_event.h"

namespace {

constexpr u32 kIntChars = 11;  // "-2147483648"
// Length of a raw key, both the one that opens the store and each device key; written as hex it
// takes 32 digits.
constexpr u32 kKeyBytes = 16;
constexpr u32 kMaxIdLen = 23;  // "encrypt-" + id fits the store's 31-character keys
constexpr char kEncryptPrefix[] = "encrypt";
constexpr char kUserParamKey[] = "user_param_key";
constexpr char kFfsKeysKey[] = "vexo_ffs_keys";

// ---- rendering -------------------------------------------------------------

// The two-character escape of c, or nullptr.
const char *short_escape(unsigned char c)
{
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    default:
        return nullptr;
    }
}

// Writes text as the inside of a JSON string to out (when not null) and
// returns its length.
u32 escape(const char *text, size_t len, char *out)
{
    static constexpr char kHex[] = "0123456789abcdef";
    u32 n = 0;
    // Counts even when nothing is written, so the sizing pass and the writing pass run the same
    // code and cannot disagree on the length.
    auto put = [&](char c) {
        if (out != nullptr) {
            out[n] = c;
        }
        ++n;
    };
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char *esc = short_escape(c);
        if (esc != nullptr) {
            put(esc[0]);
            put(esc[1]);
        } else if (c < 0x20) {
            const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            for (const char e : unicode) {
                put(e);
            }
        } else {
            // Bytes from 0x80 up pass through unchanged, so UTF-8 text is kept as it is and is not
            // checked.
            put(static_cast<char>(c));
        }
    }
    return n;
}

// For a text field len is the capacity of the buffer, not the length of the text. The scan ends at
// the NUL or at that limit, so a completely filled buffer needs no terminator, and with len 0 the
// value pointer is not touched.
size_t text_len(const wd_utils_field_s &f) { return f.len == 0 ? 0 : strnlen(static_cast<const char *>(f.value), f.len); }

// Characters of the field's value as rendered; 0 for an unknown type.
u32 value_size(const wd_utils_field_s &f)
{
    switch (f.type) {
    case WD_FT_INT8:
    case WD_FT_UINT8:
    case WD_FT_INT16:
    case WD_FT_UINT16:
    case WD_FT_INT32:
        // An upper bound for every integer type; shorter numbers leave part of the buffer unused.
        return kIntChars;
    case WD_FT_BOOL:
        return 5;
    case WD_FT_TEXT: {
        const size_t len = text_len(f);
        // An empty text is rendered as null, four characters; any other gets two quotes around its
        // escaped form.
        return len == 0 ? 4 : escape(static_cast<const char *>(f.value), len, nullptr) + 2;
    }
    case WD_FT_BYTES:
        // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, so
        // 24 characters and 2 quotes, 26 in all.
        return f.len == 0 ? 4 : 4 * ((f.len + 2u) / 3u) + 2;
    default:
        return 0;
    }
}

// Reads the value at exactly the width its type names, since a wider read would take in
// neighbouring memory. Meant for the integer types only; render_value handles the others before it
// gets here.
i32 int_value(const wd_utils_field_s &f)
{
    switch (f.type) {
    case WD_FT_INT8:
        return *static_cast<const i8 *>(f.value);
    case WD_FT_UINT8:
        return *static_cast<const u8 *>(f.value);
    case WD_FT_INT16:
        return *static_cast<const i16 *>(f.value);
    case WD_FT_UINT16:
        return *static_cast<const u16 *>(f.value);
    default:
        return *static_cast<const i32 *>(f.value);
    }
}

// Writes the field's value at out; the count of characters.
u32 render_value(const wd_utils_field_s &f, char *out, size_t room)
{
    // Only the snprintf branches respect room. The text and base64 branches rely on render having
    // reserved value_size characters, so a change to what is written here needs the same change
    // there.
    switch (f.type) {
    case WD_FT_BOOL:
        return static_cast<u32>(snprintf(out, room, "%s", *static_cast<const i32 *>(f.value) != 0 ? "true" : "false"));
    case WD_FT_TEXT: {
        const size_t len = text_len(f);
        if (len == 0) {
            return static_cast<u32>(snprintf(out, room, "null"));
        }
        out[0] = '"';
        // The text a"b escapes to 4 characters, so the closing quote lands at out[5] and the
        // result is 6, as value_size counted. No NUL is written here; render ends the whole text.
        const u32 n = escape(static_cast<const char *>(f.value), len, out + 1);
        out[n + 1] = '"';
        return n + 2;
    }
    case WD_FT_BYTES: {
        if (f.len == 0) {
            return static_cast<u32>(snprintf(out, room, "null"));
        }
        out[0] = '"';
        vexo_base64_encode(static_cast<const u8 *>(f.value), out + 1, f.len);
        // The encoder's terminating NUL gives the length; the closing quote then overwrites it.
        const u32 n = static_cast<u32>(strlen(out + 1));
        out[n + 1] = '"';
        return n + 2;
    }
    default:
        return static_cast<u32>(snprintf(out, room, "%d", int_value(f)));
    }
}

// Works in two passes over the same fields: the first checks types and adds up the size, the
// second writes. The outputs are set only on success; the buffer then belongs to the caller, and
// the length leaves out the NUL. One integer field "a" of 5 reserves 4 + 1 + 4 + 11 = 20 bytes and
// gives {"a":5 }, 8 characters.
i32 render(const wd_utils_field_s *fields, u32 count, char **out, i32 *out_len)
{
    // "{", "}", NUL, and per field the quoted name, colon, value and comma;
    // one more for the NUL that base64 writes behind its text.
    size_t size = 4;
    for (u32 i = 0; i < count; ++i) {
        const wd_utils_field_s &f = fields[i];
        // Refusing an unknown type before the allocation leaves the writing pass with no error to
        // clean up after. The test relies on WD_FT_BYTES being the highest type value.
        if (f.type > WD_FT_BYTES) {
            PR_ERR("type invalid %d", f.type);
            return OPRT_COM_ERROR;
        }
        size += escape(f.name, strlen(f.name), nullptr) + 4 + value_size(f);
    }
    // Where size_t is wider than u32, the cast could turn a huge size into a small one and the
    // writing pass would overrun the buffer, so such a size takes the out-of-memory path.
    auto *buf = size <= UINT32_MAX ? static_cast<char *>(Malloc(static_cast<u32>(size))) : nullptr;
    if (buf == nullptr) {
        PR_ERR("maloc fails %u", static_cast<u32>(size));
        return OPRT_MALLOC_FAILED;
    }
    size_t n = 0;
    buf[n++] = '{';
    for (u32 i = 0; i < count; ++i) {
        const wd_utils_field_s &f = fields[i];
        buf[n++] = '"';
        n += escape(f.name, strlen(f.name), buf + n);
        buf[n++] = '"';
        buf[n++] = ':';
        n += render_value(f, buf + n, size - n);
        buf[n++] = ',';
    }
    // The comma behind the last field becomes a space, which JSON allows before the brace. Without
    // fields that position holds the opening brace, so it must be left alone and the text is "{}".
    if (count > 0) {
        buf[n - 1] = ' ';
    }
    buf[n++] = '}';
    buf[n] = '\0';
    *out = buf;
    *out_len = static_cast<i32>(n);
    return OPRT_OK;
}

// ---- parsing -------------------------------------------------------------

constexpr i32 kNotJson = -8;
// The member is there but has a JSON type the field cannot take; a number or text of the right
// type that does not fit gives OPRT_COM_ERROR instead.
constexpr i32 kWrongType = -9;

// Text and bytes also accept null, because that is how render writes them when empty.
bool json_type_fits(u8 type, const cJSON *item)
{
    if (type <= WD_FT_INT32) {
        return cJSON_IsNumber(item);
    }
    if (type == WD_FT_BOOL) {
        return cJSON_IsBool(item);
    }
    return cJSON_IsString(item) || cJSON_IsNull(item);
}

// Inclusive bounds, held as doubles because cJSON delivers numbers as doubles and the test must
// come before the conversion: converting an out-of-range double to an integer is undefined.
struct Range {
    double lo;
    double hi;
};

// Indexed by field type, so the order must follow the WD_FT_ values from INT8 to INT32.
constexpr Range kRanges[] = {{-128, 127}, {0, 255}, {-32768, 32767}, {0, 65535}, {-2147483648.0, 2147483647.0}};

// A 32-bit field refuses a number beyond its range like the narrower ones
// do, rather than storing a clipped value as if it had been read.
i32 store_number(wd_utils_field_s &f, double d)
{
    // The fraction is dropped before the range test: for an unsigned 8-bit field 255.9 is stored
    // as 255 and -0.5 as 0, while 256 is refused.
    const double whole = trunc(d);
    const Range r = kRanges[f.type];
    // The finite test is needed for NaN, which would pass both comparisons.
    if (!isfinite(d) || whole < r.lo || whole > r.hi) {
        return OPRT_COM_ERROR;
    }
    const auto v = static_cast<i32>(whole);
    switch (f.type) {
    case WD_FT_INT8:
        *static_cast<i8 *>(f.value) = static_cast<i8>(v);
        break;
    case WD_FT_UINT8:
        *static_cast<u8 *>(f.value) = static_cast<u8>(v);
        break;
    case WD_FT_INT16:
        *static_cast<i16 *>(f.value) = static_cast<i16>(v);
        break;
    case WD_FT_UINT16:
        *static_cast<u16 *>(f.value) = static_cast<u16>(v);
        break;
    default:
        *static_cast<i32 *>(f.value) = v;
        break;
    }
    return OPRT_OK;
}

// Decodes base64 into the field's buffer; a text that decodes to more than
// the buffer holds is refused.
i32 store_bytes(wd_utils_field_s &f, const char *text)
{
    const size_t chars = strlen(text);
    // An upper bound on the decoded size, with a started group of four counted in full: 24
    // characters give 3 * 6 + 1 = 19 bytes. The true size is known only after decoding, hence the
    // temporary buffer; a refused text leaves the field's buffer untouched.
    const size_t room = 3 * ((chars + 3) / 4) + 1;
    auto *tmp = static_cast<u8 *>(Malloc(static_cast<u32>(room)));
    if (tmp == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    const i32 n = vexo_base64_decode(text, tmp);
    const i32 rc = n >= 0 && static_cast<u32>(n) <= f.len ? OPRT_OK : OPRT_COM_ERROR;
    if (rc == OPRT_OK) {
        memcpy(f.value, tmp, static_cast<size_t>(n));
    }
    Free(tmp);
    return rc;
}

// Expects json_type_fits to have accepted the item, since it reads the number or string member
// without testing the type again.
i32 store_field(wd_utils_field_s &f, const cJSON *item)
{
    if (f.type <= WD_FT_INT32) {
        return store_number(f, item->valuedouble);
    }
    // A boolean occupies a full i32 in the caller's memory, here as in render_value, so the field
    // must not point at a one-byte bool.
    if (f.type == WD_FT_BOOL) {
        *static_cast<i32 *>(f.value) = cJSON_IsTrue(item) ? 1 : 0;
        return OPRT_OK;
    }
    auto *text = static_cast<char *>(f.value);
    if (f.type == WD_FT_TEXT) {
        const char *s = cJSON_IsNull(item) ? "" : item->valuestring;
        const size_t len = strlen(s);
        // The terminator must fit too: a buffer of 33 takes at most 32 characters. A longer text
        // is refused, not cut.
        if (len + 1 > f.len) {
            return OPRT_COM_ERROR;
        }
        memcpy(text, s, len + 1);
        return OPRT_OK;
    }
    if (cJSON_IsNull(item)) {
        // Null stands for empty bytes: only the length changes, and the buffer keeps its contents.
        f.len = 0;
        return OPRT_OK;
    }
    return store_bytes(f, item->valuestring);
}

// Fills the fields in order and stops at the first failure. Fields already stored keep their new
// values, so after an error the caller must not use the set as a whole. Members that no field
// names are ignored.
i32 parse(const char *text, wd_utils_field_s *fields, u32 count)
{
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_ERR("record is not JSON");
        return kNotJson;
    }
    i32 rc = OPRT_OK;
    for (u32 i = 0; rc == OPRT_OK && i < count; ++i) {
        wd_utils_field_s &f = fields[i];
        if (f.type > WD_FT_BYTES) {
            PR_ERR("type invalid %d", f.type);
            rc = OPRT_COM_ERROR;
            break;
        }
        // cJSON ignores case in this lookup, so field names within one record must differ by more
        // than case.
        const cJSON *item = cJSON_GetObjectItem(root, f.name);
        if (item == nullptr) {
            // A record that lacks a member still loads, with that field zeroed. This is why number
            // and boolean fields also need a correct len, although storing their values does not
            // use it.
            memset(f.value, 0, f.len);
            continue;
        }
        rc = json_type_fits(f.type, item) ? store_field(f, item) : kWrongType;
    }
    cJSON_Delete(root);
    if (rc != OPRT_OK) {
        PR_ERR("deserial fails %d", rc);
    }
    return rc;
}

// ---- named records -------------------------------------------------------

bool bytes_from_hex(const char *hex, u8 *out, u32 count)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    for (u32 i = 0; i < count; ++i) {
        // Reads two digits per byte, so callers make sure of the length first. "3F" gives 3 << 4 |
        // 15 = 63. After a bad digit the earlier bytes are already written, and callers discard
        // them.
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<u8>(hi << 4 | lo);
    }
    return true;
}

// Earlier firmware stored the key record one byte short, without its
// closing brace; such a record still names its key.
bool legacy_key_record(const u8 *value, u32 len, u8 *key)
{
    static constexpr char kHead[] = "{\"key\":\"";
    constexpr u32 kHeadLen = sizeof(kHead) - 1;
    // 8 characters of head, 32 digits and the closing quote make 41, one less than the 42 that
    // wd_encrypt_if_write stores. The length is tested first, which keeps the later reads inside
    // the value.
    return len == kHeadLen + 2 * kKeyBytes + 1 && memcmp(value, kHead, kHeadLen) == 0 && value[len - 1] == '"' &&
           bytes_from_hex(reinterpret_cast<const char *>(value) + kHeadLen, key, kKeyBytes);
}

// "encrypt-<id>" into key (32 bytes); false for an identifier too long to
// keep apart from others.
bool encrypt_key(const char *id, char *key)
{
    if (strnlen(id, kMaxIdLen + 1) > kMaxIdLen) {
        PR_ERR("device id longer than %u characters", kMaxIdLen);
        return false;
    }
    // The prefix, hyphen, 23 characters and NUL fill the 32 bytes exactly, so the callers' buffers
    // and kMaxIdLen must change together.
    snprintf(key, 32, "%s-%s", kEncryptPrefix, id);
    return true;
}

i32 write_blob(const char *key, const u8 *data, i32 len)
{
    // The sign is tested before the cast below, which would turn a negative length into a huge
    // one.
    if (data == nullptr || len <= 0) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = kvs_write(key, data, static_cast<u32>(len));
    if (rc != OPRT_OK) {
        PR_ERR("kvs_write err:%d", rc);
    }
    return rc;
}

i32 read_blob(const char *key, u8 **data, u32 *len)
{
    if (data == nullptr || len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = kvs_read(key, data, len);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_read err:%d", rc);
    }
    return rc;
}

// What the store's start-up results mean, for the one line a host sees
// (the store's own line before it names the file and the reason).
const char *init_failure_cause(i32 rc)
{
    // These are results of kvs_init; -9 here has nothing to do with kWrongType.
    switch (rc) {
    case -3:
        return ": storage files cannot be opened or created (read-only storage or no permission)";
    case -9:
        return ": the key file is missing or damaged while data exists";
    case -10:
        return ": a new key file cannot be written";
    default:
        return "";
    }
}

}  // namespace

extern "C" {

VEXO_API i32 wd_utils_serialize(const wd_utils_field_s *fields, u32 count, char **out, i32 *out_len)
{
    // A count of 0 is valid even with null fields and yields "{}"; saving a record, by contrast,
    // demands at least one field.
    if ((fields == nullptr && count > 0) || out == nullptr || out_len == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return render(fields, count, out, out_len);
}

// Takes buffers from wd_utils_serialize, which come from Malloc. Data read from the store goes
// back through wd_common_free_data instead.
VEXO_API i32 wd_utils_free_outbuf(char *out)
{
    Free(out);
    return OPRT_OK;
}

VEXO_API i32 wd_utils_deserialize(const char *text, wd_utils_field_s *fields, u32 count)
{
    if (text == nullptr || (fields == nullptr && count > 0)) {
        return OPRT_INVALID_PARM;
    }
    return parse(text, fields, count);
}

VEXO_API i32 wd_utils_serialize_save(const char *key, const wd_utils_field_s *fields, u32 count)
{
    if (key == nullptr || fields == nullptr || count == 0) {
        return OPRT_INVALID_PARM;
    }
    char *text = nullptr;
    i32 len = 0;
    i32 rc = render(fields, count, &text, &len);
    if (rc != OPRT_OK) {
        PR_ERR("__vx_serialize fail. %d", rc);
        return rc;
    }
    PR_DEBUG("write record %s", key);
    rc = kvs_write(key, reinterpret_cast<const u8 *>(text), static_cast<u32>(len));
    // Freed before the result is looked at, so a failed write does not leak the text.
    Free(text);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_write fails %s %d", key, rc);
    }
    return rc;
}

VEXO_API i32 wd_utils_serialize_restore(const char *key, wd_utils_field_s *fields, u32 count)
{
    if (key == nullptr || fields == nullptr || count == 0) {
        return OPRT_INVALID_PARM;
    }
    u8 *text = nullptr;
    u32 len = 0;
    i32 rc = kvs_read(key, &text, &len);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_read fails %s %d", key, rc);
        // Only -6 reaches the caller unchanged; other read failures become -18. Parse errors
        // further down are returned as they are.
        return rc == -6 ? -6 : -18;
    }
    // The store hands out the plain value followed by a NUL.
    rc = parse(reinterpret_cast<const char *>(text), fields, count);
    // Nothing points into the text any more, because parse copies each value into the caller's
    // fields.
    kvs_free_data(text);
    if (rc != OPRT_OK) {
        PR_ERR("__vx_deserialize fail. %d", rc);
    }
    return rc;
}

VEXO_API i32 ws_db_init(const char *path, const u8 *key)
{
    if (path == nullptr) {
        PR_ERR("NULL fs_storge_path");
        return OPRT_INVALID_PARM;
    }
    u8 builtin[kKeyBytes];
    if (key == nullptr) {
        const char *hex = vexo::settings::str(vexo::settings::Key::KvsBuiltinKey);
        // The length is tested first, so that the conversion reads exactly 32 digits.
        if (strlen(hex) != 2 * kKeyBytes || !bytes_from_hex(hex, builtin, kKeyBytes)) {
            PR_ERR("setting kvs.builtin_key is not 32 hex digits");
            return OPRT_INVALID_PARM;
        }
        key = builtin;
    }
    PR_DEBUG("init fs. Path: %s ", path);
    const i32 rc = kvs_init(path, key, kKeyBytes);
    // Must follow kvs_init, since key may point at this array, and precedes the result test so
    // that a failed opening clears it too.
    memset(builtin, 0, sizeof(builtin));
    if (rc != OPRT_OK) {
        PR_ERR("db init fails %d%s", rc, init_failure_cause(rc));
        return rc;
    }
    // Subscribers run on this thread before ws_db_init returns, so the store has to be open by
    // now. They must not call ws_db_init themselves, as that would publish the event that is
    // calling them. An error from a subscriber is only logged.
    vexo::db::announce_db_ready();
    return OPRT_OK;
}

VEXO_API i32 ws_db_uninit(void) { return kvs_uninit(); }

VEXO_API i32 wd_common_write(const char *key, const u8 *data, i32 len)
{
    return kvs_write(key, data, static_cast<u32>(len));
}

VEXO_API i32 wd_common_read(const char *key, u8 **data, u32 *len) { return kvs_read(key, data, len); }

VEXO_API i32 wd_common_fuzzy_read(const char *prefix, u32 *index, u8 **data, u32 *len)
{
    return kvs_fuzzy_read(prefix, index, data, len);
}

VEXO_API i32 wd_common_free_data(u8 *data) { return kvs_free_data(data); }

VEXO_API i32 wd_common_delete(const char *key) { return kvs_delete(key); }

VEXO_API i32 wd_common_fuzzy_delete(const char *prefix) { return kvs_fuzzy_delete(prefix); }

VEXO_API i32 wd_user_param_write(const u8 *data, i32 len) { return write_blob(kUserParamKey, data, len); }

VEXO_API i32 wd_user_param_read(u8 **data, u32 *len) { return read_blob(kUserParamKey, data, len); }

VEXO_API i32 ws_db_ffs_keys_write(const u8 *data, i32 len) { return write_blob(kFfsKeysKey, data, len); }

VEXO_API i32 ws_db_ffs_keys_read(u8 **data, u32 *len) { return read_blob(kFfsKeysKey, data, len); }

VEXO_API i32 wd_encrypt_if_write(const char *id, const u8 *key)
{
    char store_key[32];
    if (id == nullptr || key == nullptr || !encrypt_key(id, store_key)) {
        return OPRT_INVALID_PARM;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    char value[64];
    int n = snprintf(value, sizeof(value), "{\"key\":\"");
    for (u32 i = 0; i < kKeyBytes; ++i) {
        value[n++] = kHex[key[i] >> 4];
        value[n++] = kHex[key[i] & 0xF];
    }
    // The loop ends with n at 8 + 32 = 40; the closing two characters make 42, and the NUL is not
    // stored.
    n += snprintf(value + n, sizeof(value) - static_cast<size_t>(n), "\"}");
    const i32 rc = kvs_write(store_key, reinterpret_cast<const u8 *>(value), static_cast<u32>(n));
    memset(value, 0, sizeof(value));
    if (rc != OPRT_OK) {
        PR_ERR("kvs_write err:%d", rc);
    }
    return rc;
}

VEXO_API i32 wd_encrypt_if_read(const char *id, u8 *key)
{
    char store_key[32];
    if (id == nullptr || key == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    if (!encrypt_key(id, store_key)) {
        return OPRT_INVALID_PARM;
    }
    u8 *value = nullptr;
    u32 len = 0;
    const i32 rc = kvs_read(store_key, &value, &len);
    if (rc != OPRT_OK) {
        return rc;
    }
    PR_DEBUG("read key record of %s", id);
    // The key is decoded here first, so the caller's buffer changes only when the whole record
    // proved valid.
    u8 got[kKeyBytes];
    bool ok = false;
    cJSON *root = cJSON_Parse(reinterpret_cast<const char *>(value));
    if (root != nullptr) {
        const cJSON *hex = cJSON_GetObjectItem(root, "key");
        // The order matters: the string test guards strlen, and the length test guards the
        // conversion.
        ok = cJSON_IsString(hex) && strlen(hex->valuestring) == 2 * kKeyBytes &&
             bytes_from_hex(hex->valuestring, got, kKeyBytes);
        cJSON_Delete(root);
    } else {
        // Tried only when parsing failed, which a missing brace always causes. It reads value, so
        // the store's buffer is released after it.
        ok = legacy_key_record(value, len, got);
        if (!ok) {
            PR_ERR("key record of %s is not JSON", id);
        }
    }
    kvs_free_data(value);
    if (ok) {
        memcpy(key, got, kKeyBytes);
    }
    memset(got, 0, sizeof(got));
    // A record without a usable key gives -8 even when it is valid JSON.
    return ok ? OPRT_OK : -8;
}

VEXO_API i32 wd_encrypt_if_delete(const char *id)
{
    char store_key[32];
    if (id == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    if (!encrypt_key(id, store_key)) {
        return OPRT_INVALID_PARM;
    }
    const i32 rc = kvs_delete(store_key);
    if (rc != OPRT_OK) {
        PR_ERR("kvs_delete fails %s %d", store_key, rc);
        return -17;
    }
    PR_DEBUG("dev:%s delete success", id);
    return OPRT_OK;
}

VEXO_API i32 wd_encrypt_delete_all(void)
{
    // The prefix goes in without the hyphen, so no unrelated record should get a key that begins
    // with "encrypt".
    const i32 rc = kvs_fuzzy_delete(kEncryptPrefix);
    if (rc != OPRT_OK) {
        PR_ERR("delete all device keys fails %d", rc);
    } else {
        PR_DEBUG("delete all device keys success");
    }
    return rc;
}

}  // extern "C"
