// The gateway's five stored records over the typed-record layer. Keys and
// passwords are never logged; the Wi-Fi name and password are stored as
// Base64 so that any bytes survive.
#include "ws_db_gw.h"

#include <string.h>

#include "mem_pool.h"
#include "uni_base.h"
#include "uni_log.h"
#include "vexo_base64.h"
#include "ws_db_fields.h"

using vexo::gw::bool_field;
using vexo::gw::i32_field;
using vexo::gw::text_field;
using vexo::gw::u8_field;

// Saves and restores the gateway's records, each under one fixed key. For every record a small
// struct builds a table of descriptors pointing into the caller's data, and the same table serves
// writing and reading. Writes go through save, which on a full store hands over to
// wd_delete_and_save_again; reads fill the caller's struct in place through restore_record. The
// Wi-Fi record takes a detour, because its name and password pass through the Base64 buffers of
// WsmTexts. The description is also checked after reading, so its return code matters even though
// the struct is already filled.
static_assert(sizeof(gw_attr_s) == 12);
static_assert(sizeof(cloud_url_s) == 258);
// The text descriptors take their room from the size of the array, so resizing a member also
// changes how long a stored text may be. These checks make such a change a build error.
static_assert(sizeof(gw_base_if_s::uuid) == 26 && sizeof(gw_base_if_s::psk_key) == 65 &&
              sizeof(gw_base_if_s::fac_pin) == 21 && sizeof(gw_base_if_s::prod_test) == 4);
static_assert(sizeof(gw_wsm_s::ssid) == 33 && sizeof(gw_wsm_s::passwd) == 65 &&
              sizeof(gw_wsm_s::reg_key) == 5);
static_assert(sizeof(gw_actv_if_s::psk21_key) == 45 && sizeof(gw_actv_if_s::s_time_z) == 257);

namespace
{

// These names are the stored keys themselves; renaming one would leave the records already saved
// under the old name unread.
constexpr char kBaseKey[] = "gw_bi";
constexpr char kWsmKey[] = "gw_wsm";
constexpr char kDescKey[] = "gw_di";
constexpr char kActvKey[] = "gw_ai";
constexpr char kMeshKey[] = "gw_si";

// Room for the Base64 texts of the Wi-Fi name and password.
constexpr u32 kSsidB64 = 60;
// Base64 turns each 3 bytes into 4 characters. A 64-byte password needs 88 characters and a NUL,
// and a 32-byte name needs 44 and a NUL, so 100 and 60 are enough.
constexpr u32 kPasswdB64 = 100;

// The field count is taken from the array type, so it cannot differ from the table. fail_fmt is
// used as the log format and must hold exactly one %d, for rc.
template <size_t N>
i32 save(const char *key, const wd_utils_field_s (&fields)[N], const char *fail_fmt)
{
    i32 rc = vexo::gw::store_ops().save(key, fields, N);
    if (rc != OPRT_OK) {
        PR_ERR(fail_fmt, rc);
        // Only a full store leads to the retry, since that path deletes the old record. The
        // retry's result then replaces the first error.
        if (rc == vexo::gw::kStoreFull) {
            rc = wd_delete_and_save_again(key, fields, N);
        }
    }
    return rc;
}

// The attribute pairs follow the record's other fields: mst_tp_i, mst_ver_i.
constexpr const char *kAttrNames[GW_ATTR_NUM_MAX][2] = {{"mst_tp_0", "mst_ver_0"},
                                                        {"mst_tp_1", "mst_ver_1"},
                                                        {"mst_tp_2", "mst_ver_2"},
                                                        {"mst_tp_3", "mst_ver_3"}};

}  // namespace

namespace vexo::gw
{

// Writes 8 entries from out on, whatever the record's attr_num is, so the caller must leave that
// much room.
void attr_fields(const gw_attr_s (&attr)[GW_ATTR_NUM_MAX], wd_utils_field_s *out)
{
    for (size_t i = 0; i < GW_ATTR_NUM_MAX; ++i) {
        // Attribute i takes slots 2i and 2i + 1. With out at slot 15 of a description table,
        // attribute 3 lands in slots 21 and 22, the last of the 23.
        out[2 * i] = u8_field(kAttrNames[i][0], attr[i].tp);
        out[2 * i + 1] = text_field(kAttrNames[i][1], attr[i].ver);
    }
}

}  // namespace vexo::gw

namespace
{

// The description's fields in stored order; the attribute pairs last.
struct DescFields {
    // The array size must match the 15 entries below plus 8 for the attributes. The helper must
    // also match the member's exact type: i32_field takes a reference, so giving it a u8 would
    // bind a temporary and leave the descriptor pointing at a dead object.
    wd_utils_field_s f[23];
    explicit DescFields(const gw_desc_if_s &di)
        : f{u8_field("abi", di.abi),
            text_field("id", di.id),
            text_field("swv", di.sw_ver),
            text_field("bv", di.bv),
            text_field("pv", di.pv),
            text_field("lpv", di.lpv),
            text_field("pk", di.product_key),
            text_field("firmk", di.firmware_key),
            text_field("cadv", di.cadv),
            text_field("cdv", di.cdv),
            text_field("dev_swv", di.dev_sw_ver),
            text_field("s_id", di.s_id),
            u8_field("dtp", di.tp),
            i32_field("sync", di.sync),
            u8_field("attr_num", di.attr_num)}
    {
        vexo::gw::attr_fields(di.attr, f + 15);
    }
};

struct ActvFields {
    // Seven cloud addresses give two entries each, the address and its IP, and nine single fields
    // make up the 23. If an entry is removed, lower the size too, or a zeroed descriptor without a
    // name remains and is still counted by restore_record and save.
    wd_utils_field_s f[23];
    explicit ActvFields(const gw_actv_if_s &ai)
        : f{text_field("key", ai.key),
            text_field("lckey", ai.lckey),
            text_field("h_url", ai.h_url.addr),
            text_field("h_ip", ai.h_url.ip),
            text_field("hs_url", ai.hs_url.addr),
            text_field("hs_ip", ai.hs_url.ip),
            text_field("hs_psk", ai.hs_psk.addr),
            text_field("hs_psk_ip", ai.hs_psk.ip),
            text_field("mqs_url", ai.mqs_url.addr),
            text_field("mqs_ip", ai.mqs_url.ip),
            text_field("mq_url", ai.mq_url.addr),
            text_field("mq_ip", ai.mq_url.ip),
            text_field("ai_sp", ai.ai_sp.addr),
            text_field("ai_sp_ip", ai.ai_sp.ip),
            text_field("mq_psk", ai.mq_psk.addr),
            text_field("mq_psk_ip", ai.mq_psk.ip),
            text_field("time_z", ai.time_z),
            text_field("s_time_z", ai.s_time_z),
            text_field("wx_app_id", ai.wx_app_id),
            text_field("wx_uuid", ai.wx_uuid),
            u8_field("dy_tls_m", ai.dy_tls_m),
            i32_field("cloud_cap", ai.cloud_cap),
            text_field("psk21_key", ai.psk21_key)}
    {
    }
};

struct BaseFields {
    wd_utils_field_s f[8];
    explicit BaseFields(const gw_base_if_s &bi)
        : f{text_field("uuid", bi.uuid),           text_field("psk_key", bi.psk_key),
            text_field("auth_key", bi.auth_key),   text_field("ap_ssid", bi.ap_ssid),
            text_field("ap_passwd", bi.ap_passwd), text_field("country_code", bi.country_code),
            bool_field("prod_test", bi.prod_test), text_field("fac_pin", bi.fac_pin)}
    {
    }
};

struct MeshFields {
    wd_utils_field_s f[2];
    explicit MeshFields(const gw_sigmesh_if_s &si)
        : f{text_field("net_key", si.net_key), text_field("app_key", si.app_key)}
    {
    }
};

// The two text buffers of the work state's Base64 fields.
class WsmTexts
{
   public:
    // Either allocation can fail, so ok() must be checked before the buffers are used. Zeroed
    // memory also means that both start as empty strings.
    WsmTexts()
        : ssid_(static_cast<char *>(Calloc(1, kSsidB64))), passwd_(static_cast<char *>(Calloc(1, kPasswdB64)))
    {
    }
    ~WsmTexts()
    {
        // The password text is overwritten before its block is released; the check is needed
        // because the allocation may have failed.
        if (passwd_ != nullptr) {
            memset(passwd_, 0, kPasswdB64);
        }
        Free(ssid_);
        Free(passwd_);
    }
    // The object owns both blocks, so a copy would free them twice.
    WsmTexts(const WsmTexts &) = delete;
    WsmTexts &operator=(const WsmTexts &) = delete;
    bool ok() const { return ssid_ != nullptr && passwd_ != nullptr; }
    char *ssid() const { return ssid_; }
    char *passwd() const { return passwd_; }

   private:
    char *ssid_;
    char *passwd_;
};

// The name and password entries point at the buffers in t, not at w, so a restore leaves those two
// members of w alone until they are converted. t and wfb64 are held by address and must outlive
// the table; on a read, the stored flag arrives in the caller's variable.
struct WsmFields {
    wd_utils_field_s f[11];
    WsmFields(const gw_wsm_s &w, const WsmTexts &t, const u8 &wfb64)
        : f{u8_field("nc_tp", w.nc_tp),
            {"ssid", WD_FT_TEXT, t.ssid(), kSsidB64},
            {"passwd", WD_FT_TEXT, t.passwd(), kPasswdB64},
            u8_field("md", w.md),
            u8_field("random", w.random),
            u8_field("wfb64", wfb64),
            u8_field("stat", w.stat),
            text_field("token", w.token),
            text_field("region", w.region),
            text_field("reg_key", w.reg_key),
            i32_field("dns_prio", w.dns_prio)}
    {
    }
};

template <size_t N>
void encode_text(const char (&field)[N], char *out)
{
    // At most N - 1 bytes are encoded, so a field without a NUL loses its last byte and the result
    // stays within its buffer.
    vexo_base64_encode(reinterpret_cast<const u8 *>(field), out, static_cast<i32>(strnlen(field, N - 1)));
}

// Decodes a stored Base64 text into a text field; a text that would not fit
// with its NUL is refused and the field left as it was.
template <size_t N>
bool decode_text(const char *b64, char (&field)[N])
{
    // Room for the longest text accepted below: 99 characters make at most 25 groups of 4, which
    // is 75 bytes, and one more byte makes 76.
    u8 tmp[3 * ((kPasswdB64 + 3) / 4) + 1];
    if (strlen(b64) >= kPasswdB64) {
        return false;
    }
    const i32 n = vexo_base64_decode(b64, tmp);
    // A negative n is a failed decode and must be caught before the cast to size_t. For a 33-byte
    // field, 32 decoded bytes pass and 33 are refused, so the zeroed field still ends in a NUL.
    if (n < 0 || static_cast<size_t>(n) > N - 1) {
        memset(tmp, 0, sizeof(tmp));
        return false;
    }
    memset(field, 0, N);
    memcpy(field, tmp, static_cast<size_t>(n));
    memset(tmp, 0, sizeof(tmp));
    return true;
}

// Records written before the Base64 form hold the texts as they are.
template <size_t N>
bool copy_text(const char *text, char (&field)[N])
{
    const size_t len = strlen(text);
    if (len > N - 1) {
        return false;
    }
    memset(field, 0, N);
    memcpy(field, text, len);
    return true;
}

// An empty version counts as valid, so a record with no version set can still be read.
bool version_ok(const char *v)
{
    return v[0] == '\0' || is_valid_version(v) == 1;
}

template <typename Fields, typename Record>
i32 write_record(const char *key, const Record *rec, const char *fail_fmt, const char *ok_text)
{
    if (rec == nullptr) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    // The temporary table lives until this whole statement ends, so its descriptors stay valid
    // through the retry inside save as well.
    const i32 rc = save(key, Fields(*rec).f, fail_fmt);
    if (rc == OPRT_OK) {
        PR_DEBUG("%s", ok_text);
    }
    return rc;
}

// Fills *rec directly through the table and does not clear it first, unlike parse_desc for the
// device descriptions.
template <typename Fields, typename Record>
i32 restore_record(const char *key, Record *rec)
{
    if (rec == nullptr) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    Fields fields(*rec);
    return vexo::gw::store_restore(key, fields.f, sizeof(fields.f) / sizeof(fields.f[0]));
}

}  // namespace

extern "C" {

// Saves a record again after deleting its old value to make room. fields must describe the
// complete record, because nothing from the deleted value is merged in.
VEXO_API i32 wd_delete_and_save_again(const char *key, const wd_utils_field_s *fields, u32 count)
{
    if (key == nullptr || fields == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_ERR("flash is not enough for write %s", key);
    const char *keys[] = {key};
    // The old bytes are read before the delete. If they exist but cannot be read, the function
    // gives up with kStoreFull and the record stays.
    const vexo::gw::KeptValues kept(keys, 1);
    if (!kept.ok()) {
        return vexo::gw::kStoreFull;
    }
    i32 rc = wd_common_delete(key);
    if (rc != OPRT_OK) {
        PR_ERR("del kv:%s fail", key);
        return rc;
    }
    rc = vexo::gw::store_ops().save(key, fields, count);
    if (rc != OPRT_OK) {
        PR_ERR("write kv:%s fail", key);
        // The old record is written back, yet rc remains the error of the failed save, so the
        // caller knows that the new data was not stored.
        kept.restore();
    }
    return rc;
}

VEXO_API i32 wd_gw_base_if_write(const gw_base_if_s *bi)
{
    return write_record<BaseFields>(kBaseKey, bi, "gw base write fail:%d", "gw base write success");
}

VEXO_API i32 wd_gw_base_if_read(gw_base_if_s *bi)
{
    const i32 rc = restore_record<BaseFields>(kBaseKey, bi);
    PR_DEBUG("gw base read finish:%d", rc);
    return rc;
}

VEXO_API i32 wd_gw_wsm_write(const gw_wsm_s *wsm)
{
    if (wsm == nullptr) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    // Declared ahead of the save because the table points into these buffers, and a retry on a
    // full store reads them a second time.
    const WsmTexts texts;
    if (!texts.ok()) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    encode_text(wsm->ssid, texts.ssid());
    encode_text(wsm->passwd, texts.passwd());
    // Marks the texts as Base64; wd_gw_wsm_read chooses between decoding and plain copying by this
    // stored flag.
    const u8 wfb64 = 1;
    const i32 rc = save(kWsmKey, WsmFields(*wsm, texts, wfb64).f, "gw_wsm write fail:%d");
    if (rc == OPRT_OK) {
        PR_DEBUG("gw_wsm write success");
    }
    return rc;
}

VEXO_API i32 wd_gw_wsm_read(gw_wsm_s *wsm)
{
    if (wsm == nullptr) {
        PR_ERR("para null");
        return OPRT_INVALID_PARM;
    }
    const WsmTexts texts;
    if (!texts.ok()) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    // Just the value 1 selects decoding, so starting from 0 means plain text unless the record
    // says otherwise.
    u8 wfb64 = 0;
    WsmFields fields(*wsm, texts, wfb64);
    const i32 rc = vexo::gw::store_restore(kWsmKey, fields.f, 11);
    if (rc != OPRT_OK) {
        PR_ERR("gw_wsm read fail:%d", rc);
        return rc;
    }
    PR_DEBUG("gw_wsm read success");
    // Both texts are converted into local copies first, so the name and password change together
    // or not at all. If the name fits but the password is too long, wsm keeps its old pair, while
    // its other fields already hold the restored values.
    char ssid[sizeof(wsm->ssid)];
    char passwd[sizeof(wsm->passwd)];
    const bool fits = wfb64 == 1 ? decode_text(texts.ssid(), ssid) && decode_text(texts.passwd(), passwd)
                                 : copy_text(texts.ssid(), ssid) && copy_text(texts.passwd(), passwd);
    if (fits) {
        memcpy(wsm->ssid, ssid, sizeof(ssid));
        memcpy(wsm->passwd, passwd, sizeof(passwd));
    } else {
        PR_ERR("gw_wsm ssid or passwd too long");
    }
    memset(passwd, 0, sizeof(passwd));
    return fits ? OPRT_OK : OPRT_COM_ERROR;
}

VEXO_API i32 wd_gw_desc_if_write(const gw_desc_if_s *di)
{
    return write_record<DescFields>(kDescKey, di, "gw_di write fail:%d", "gw_di write success");
}

VEXO_API i32 wd_gw_desc_if_read(gw_desc_if_s *di)
{
    const i32 rc = restore_record<DescFields>(kDescKey, di);
    if (rc != OPRT_OK) {
        PR_ERR("gw_di read fail:%d", rc);
        return rc;
    }
    // The checks run on the filled struct, so after OPRT_COM_ERROR di holds the refused values and
    // must not be used.
    if (!version_ok(di->sw_ver)) {
        PR_ERR("di->sw_ver:%s", di->sw_ver);
        return OPRT_COM_ERROR;
    }
    if (!version_ok(di->dev_sw_ver)) {
        PR_ERR("di->dev_sw_ver:%s", di->dev_sw_ver);
        return OPRT_COM_ERROR;
    }
    // Readers index attr by attr_num.
    if (di->attr_num > GW_ATTR_NUM_MAX) {
        PR_ERR("di->attr_num:%d", di->attr_num);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("gw_di read success");
    return OPRT_OK;
}

VEXO_API i32 wd_gw_desc_if_delete(void)
{
    return wd_common_delete(kDescKey);
}

VEXO_API i32 wd_gw_actv_if_write(const gw_actv_if_s *ai)
{
    return write_record<ActvFields>(kActvKey, ai, "gw_ai write fail:%d", "gw_ai write success");
}

// A read failure returns the store's code unchanged; the restored values themselves are not
// checked here.
VEXO_API i32 wd_gw_actv_if_read(gw_actv_if_s *ai)
{
    const i32 rc = restore_record<ActvFields>(kActvKey, ai);
    if (rc != OPRT_OK) {
        PR_ERR("gw_ai read fail:%d", rc);
    } else {
        PR_DEBUG("gw_ai read success");
    }
    return rc;
}

VEXO_API i32 wd_gw_sigmesh_if_write(const gw_sigmesh_if_s *si)
{
    return write_record<MeshFields>(kMeshKey, si, "gw_si write fail:%d", "gw_si write success");
}

VEXO_API i32 wd_gw_sigmesh_if_read(gw_sigmesh_if_s *si)
{
    // A null si is refused inside restore_record, and that result is logged here in the same way
    // as the store's codes.
    const i32 rc = restore_record<MeshFields>(kMeshKey, si);
    PR_DEBUG("gw_si read finish:%d", rc);
    return rc;
}

}  // extern "C"
