// CMCC device management: registration, daily heartbeat and
// re-registration with the carrier's server over CoAP, and the resource
// "666/0" with the device's attributes as LwM2M TLV. Senders (timer
// callbacks on "cmmod", host threads) hold the client mutex; responses and
// the GET arrive on "coap_server" and take only the location's own lock, so
// the two never wait on each other.
#include "operator_cmcc.h"
#include "vx_dm_priv.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "gw_intf.h"
#include "mem_pool.h"
#include "settings.h"
#include "uni_base.h"
#include "uni_log.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "uni_msg_queue.h"
#include "uni_time_queue.h"
#include "vexo_aes.h"
#include "vexo_base64.h"
#include "vexo_coap_helper.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace
{

constexpr char kVersion[] = "v2.0";
constexpr char kObjects[] = "</1/1>,</2/1>,</3/0>";
constexpr char kPlatformDefault[] = "ath79-generic_gcc-8.4.0_musl_Linux";
constexpr char kResource[] = "666/0";
constexpr char kMask[] = "****";
constexpr size_t kCodeLen = 15;
// Two bytes less than DmCtx::location, so a location of this length still ends in a NUL.
constexpr size_t kLocationMax = 48;
// With the default platform text and a version of up to 15 characters the block takes 452 bytes:
// twelve entries of 4 + 24, the MAC with 4 + 44 and the platform with 4 + 64. Longer texts can use
// up the rest, and dm_tlv_block then leaves out the entries that no longer fit.
constexpr size_t kTlvCap = 512;
constexpr size_t kTlvTextMax = 255;  // the entry's one-byte length
// Used for the first register, for the retries of both kinds of registration and for the first
// heartbeat after a registration.
constexpr u32 kRetryMs = 3000;
constexpr u32 kReregisterMs = 1500;
constexpr u32 kDailyMs = 86400000;
// Failures in a row, counted separately for register and re-registration. The 20th still starts a
// retry, the 21st does not; a 2.01 answer sets the count back to 0.
constexpr u32 kMaxFailures = 20;
constexpr u8 kCodeCreated = COAP_RESPONSE_CODE(201);
constexpr u8 kCodeChanged = COAP_RESPONSE_CODE(204);
constexpr u8 kTlvType = 0xE8;                      // resource with value, 16-bit id, 8-bit length
constexpr u8 kContentFormat[] = {0x2D, 0x16};      // 11542, LwM2M TLV

// The texts are NULL until vexo_operator_cmcc_reg_params sets them, and the start then falls back
// to its defaults. A started client points straight at these texts, so one that has been replaced
// must stay allocated.
struct RegParams {
    char *app_key;
    char *password;
    char *spare1;
    char *spare2;
    u32 port;
    char *platform;
};
RegParams s_oper_cmcc_reg{nullptr, nullptr, nullptr, nullptr, 5683, nullptr};

struct DmCtx {
    operator_dev_info_s info;
    char fw_ver2[64];  // the record's version text, kept with the copy
    char mac[18];
    char location[50];
    char code[16];
    // These three are borrowed from s_oper_cmcc_reg, the settings or a constant, and are never
    // freed through this struct.
    const char *password;
    const char *app_key;
    const char *platform;
    vx_coap_ctx_s *coap;
    tm_msg_s *tm_register;
    tm_msg_s *tm_reregister;
    tm_msg_s *tm_heartbeat;
    std::atomic<int> inited;
    // Lock order: a sender holding mutex may take loc_mutex, so code that holds loc_mutex must not
    // ask for mutex.
    mutex_handle mutex;      // one request built and handed over at a time
    mutex_handle loc_mutex;  // the location, written by the responses
};
DmCtx s_dm{};
std::once_flag s_mutex_once;
std::atomic<u32> s_register_failures{0};
std::atomic<u32> s_reregister_failures{0};

// A Malloc'd text, freed with it.
struct Owned {
    char *p = nullptr;
    explicit Owned(char *q) : p(q) {}
    ~Owned() { Free(p); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

// The memory is zeroed, so the text is terminated even before it is filled. The result is NULL
// when memory runs out.
char *alloc_text(size_t n)
{
    auto *p = static_cast<char *>(Malloc(static_cast<u32>(n)));
    if (p != nullptr) {
        memset(p, 0, n);
    }
    return p;
}

const char *dm_uri()
{
    return vexo::settings::str(vexo::settings::Key::CmccDmUri);
}

// A missing timer or a failed start is only logged; the caller is not told that the next step will
// not come.
void start_timer(tm_msg_s *tm, u32 ms, u32 type)
{
    const i32 rc = tm != nullptr ? cmmod_start_tm_msg(tm, ms, type) : OPRT_COM_ERROR;
    if (rc != 0) {
        PR_ERR("cmmod_start_tm_msg err:%d", rc);
    }
}

// "ep=I@#@..." with the given encoded text and application key.
char *endpoint(const char *prefix, const char *encoded, const char *app_key, const char *code)
{
    // The fixed "I@#@" and the three "@#@" take 4 + 9 = 13 characters, the NUL is already in
    // sizeof(kVersion), and 16 leaves 3 spare. Another separator in the format needs more room
    // here.
    const size_t n = strlen(prefix) + strlen(encoded) + strlen(app_key) + strlen(code) + sizeof(kVersion) + 16;
    char *ep = alloc_text(n);
    if (ep != nullptr) {
        snprintf(ep, n, "%sI@#@%s@#@%s@#@%s@#@%s", prefix, encoded, app_key, code, kVersion);
    }
    return ep;
}

// Register and re-registration: the same request with different
// endpoints.
i32 send_register(const char *encoded, const char *code, vx_coap_response_handler_t handler, const char *what)
{
    // An empty what marks the first registration; it selects the log wording and changes nothing
    // in the request.
    const char *no_memory = what[0] == '\0' ? "malloc fail" : "malloc is err";
    Owned ep(endpoint("ep=", encoded, s_dm.app_key, code));
    // A second endpoint used only for the log lines, so that the application key does not appear
    // in them.
    Owned masked(endpoint("ep=", encoded, kMask, code));
    if (ep.p == nullptr || masked.p == nullptr) {
        PR_ERR("%s", no_memory);
        return OPRT_MALLOC_FAILED;
    }
    // sizeof(kObjects) counts its NUL, so the 2 covers the "&" and one spare byte.
    const size_t n = strlen(ep.p) + sizeof(kObjects) + 2;
    Owned data(alloc_text(n));
    if (data.p == nullptr) {
        PR_ERR("%s", no_memory);
        return OPRT_MALLOC_FAILED;
    }
    snprintf(data.p, n, "%s&%s", ep.p, kObjects);
    PR_DEBUG("DM Register Data:%s&%s", masked.p, kObjects);
    PR_DEBUG("DM Register EP:%s", masked.p);
    PR_DEBUG("DM Register URL:%s", dm_uri());
    // The lengths are counted by hand and exclude the NUL: "rd" is 2, "b=U" 3 and "lt=86400" 8.
    // Changing a text means changing its length as well. The last option points into ep, which is
    // freed when this function returns.
    const vx_coap_option_s opts[] = {
        {COAP_OPTION_URI_PATH, 2, reinterpret_cast<const u8 *>("rd")},
        {COAP_OPTION_URI_QUERY, 3, reinterpret_cast<const u8 *>("b=U")},
        {COAP_OPTION_URI_QUERY, 8, reinterpret_cast<const u8 *>("lt=86400")},
        {COAP_OPTION_URI_QUERY, static_cast<u32>(strlen(ep.p)), reinterpret_cast<const u8 *>(ep.p)},
    };
    const i32 rc = vx_coap_send_custom_msg(s_dm.coap, dm_uri(), COAP_REQUEST_POST, COAP_MESSAGE_CON, data.p, opts,
                                           4, handler);
    if (rc != 0) {
        PR_ERR("vx_coap_send_custom_msg %serr:%d", what, rc);
    }
    return rc;
}

// The encoded inner text "code-****-****-v2.0" of register and heartbeat.
char *inner_encoded(const char *code)
{
    // A 15-character code gives 15 + 4 + 4 + 4 characters and three dashes, 30 in all, so 60 is
    // ample. The two mask fields are sent as literal asterisks.
    char inner[60];
    snprintf(inner, sizeof(inner), "%s-%s-%s-%s", code, kMask, kMask, kVersion);
    return dm_aes_encode(inner, s_dm.password);
}

i32 dm_coap_register(const char *code, vx_coap_response_handler_t handler)
{
    // NULL stands for the gateway's own stored code, which the timer callbacks use; a sub-device
    // passes its code.
    const char *c = code != nullptr ? code : s_dm.code;
    Owned enc(inner_encoded(c));
    if (enc.p == nullptr) {
        PR_ERR("dm aes fail. %s %d", c, OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    return send_register(enc.p, c, handler, "");
}

// Re-registration leaves the encoded part of the endpoint empty, so it needs no encryption and
// cannot fail there. The text then begins "ep=I@#@@#@" and goes on with the application key.
i32 dm_dev_register_get_heart(vx_coap_response_handler_t handler)
{
    return send_register("", s_dm.code, handler, "get heart ");
}

i32 dm_coap_heartbeat(const char *code, vx_coap_response_handler_t handler)
{
    const char *c = code != nullptr ? code : s_dm.code;
    Owned enc(inner_encoded(c));
    if (enc.p == nullptr) {
        PR_ERR("dm aes fail. %s %d", c, OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    Owned ep(endpoint("epi=", enc.p, s_dm.app_key, c));
    if (ep.p == nullptr) {
        PR_ERR("malloc fail");
        return OPRT_MALLOC_FAILED;
    }
    // A local copy, taken under the location's lock and used without it, because a response may
    // rewrite s_dm.location while this request is being built.
    char location[sizeof(s_dm.location)];
    dm_location(location, sizeof(location));
    PR_NOTICE("DM Heartbeat URL:%s", location);
    // The path is "rd" followed by the stored location as a segment of its own. The location holds
    // just that second segment, as on_register_response saves it.
    const vx_coap_option_s opts[] = {
        {COAP_OPTION_URI_PATH, 2, reinterpret_cast<const u8 *>("rd")},
        {COAP_OPTION_URI_PATH, static_cast<u32>(strlen(location)), reinterpret_cast<const u8 *>(location)},
        {COAP_OPTION_URI_QUERY, static_cast<u32>(strlen(ep.p)), reinterpret_cast<const u8 *>(ep.p)},
    };
    const i32 rc = vx_coap_send_custom_msg(s_dm.coap, dm_uri(), COAP_REQUEST_POST, COAP_MESSAGE_CON, nullptr, opts,
                                           3, handler);
    if (rc != 0) {
        PR_ERR("vx_coap_send_custom_msg heart err:%d", rc);
    }
    return rc;
}

u8 code_of(const coap_pdu_t *received)
{
    // An unanswered request (no PDU) counts as a failed response.
    return received != nullptr ? static_cast<u8>(coap_pdu_get_code(received)) : 0;
}

// Shared by register and re-registration, which differ only in the failure counter and the timer
// for the retry. It is also called with NULL when a request could not be sent. A success leads on
// to the heartbeat, a failure back to the same kind of request.
void on_register_response(const coap_pdu_t *received, std::atomic<u32> *failures, tm_msg_s *retry)
{
    {
        // The old location is dropped whatever the answer says; only a 2.01 with a usable path
        // sets a new one.
        vexo::MutexGuard lock(s_dm.loc_mutex);
        memset(s_dm.location, 0, sizeof(s_dm.location));
    }
    const u8 code = code_of(received);
    // A CoAP code keeps its class in the upper three bits and the detail in the lower five: 2.01
    // is the byte 65, and 65 >> 5 = 2, 65 & 0x1F = 1.
    const int cls = code >> 5;
    const int detail = code & 0x1F;
    // A missing answer has the code 0 and leaves here, so received is not NULL in the code below.
    if (code != kCodeCreated) {
        const u32 n = ++*failures;
        PR_ERR("DM Rev Register Resp Err. %x %x", cls, detail);
        if (n <= kMaxFailures) {
            start_timer(retry, kRetryMs, TIMER_ONCE);
        }
        return;
    }
    failures->store(0);
    PR_NOTICE("DM Rev Register Resp Success Code:%d.%02d", cls, detail);
    coap_opt_filter_t filter;
    coap_option_filter_clear(&filter);
    // With this filter the iterator stops only at Location-Path options. The first is passed over
    // and the second is the segment kept for the heartbeat.
    coap_option_filter_set(&filter, COAP_OPTION_LOCATION_PATH);
    coap_opt_iterator_t it;
    coap_opt_t *second = nullptr;
    if (coap_option_iterator_init(received, &it, &filter) != nullptr && coap_option_next(&it) != nullptr) {
        second = coap_option_next(&it);
    }
    if (second == nullptr) {
        PR_ERR("option get fail.");
        return;
    }
    const size_t len = coap_opt_length(second);
    if (len > kLocationMax) {
        PR_ERR("location path is too large %d %d %d", static_cast<int>(len), static_cast<int>(kLocationMax),
               static_cast<int>(sizeof(s_dm.location)));
        return;
    }
    // The option value has no NUL. The zeroed buffer is longer than the largest accepted length,
    // so the copy is always terminated.
    char location[sizeof(s_dm.location)] = {};
    memcpy(location, coap_opt_value(second), len);
    {
        vexo::MutexGuard lock(s_dm.loc_mutex);
        memcpy(s_dm.location, location, sizeof(location));
    }
    PR_NOTICE("HeartbeatUrl:%s", location);
    // The heartbeat starts only after the location is stored, since its request reads it. It runs
    // once here; its own successful answer sets up the daily cycle.
    start_timer(s_dm.tm_heartbeat, kRetryMs, TIMER_ONCE);
}

void register_resp_cb(coap_context_t *, coap_session_t *, coap_pdu_t *, coap_pdu_t *received, const coap_mid_t)
{
    on_register_response(received, &s_register_failures, s_dm.tm_register);
}

void register_heart_resp_cb(coap_context_t *, coap_session_t *, coap_pdu_t *, coap_pdu_t *received, const coap_mid_t)
{
    on_register_response(received, &s_reregister_failures, s_dm.tm_reregister);
}

// A 2.04 answer starts the 24-hour cycle. Anything else, a missing answer included, leads to a
// re-registration after 1.5 s, which fetches a new location and then starts the heartbeat again.
void heartbeat_resp_cb(coap_context_t *, coap_session_t *, coap_pdu_t *, coap_pdu_t *received, const coap_mid_t)
{
    const u8 code = code_of(received);
    if (code == kCodeChanged) {
        PR_NOTICE("DM Rev Heartbeat Resp Success. Code:%d.%02d", code >> 5, code & 0x1F);
        start_timer(s_dm.tm_heartbeat, kDailyMs, TIMER_CYCLE);
        return;
    }
    PR_ERR("DM Rev Heartbeat Resp Err. %x %x", code >> 5, code & 0x1F);
    start_timer(s_dm.tm_reregister, kReregisterMs, TIMER_ONCE);
}

// A sub-device's answer: the gateway's location and timers are not its.
void sub_device_resp_cb(coap_context_t *, coap_session_t *, coap_pdu_t *, coap_pdu_t *received, const coap_mid_t id)
{
    // No answer is logged as 0.00. There is no retry for a sub-device.
    const u8 code = code_of(received);
    PR_NOTICE("DM sub-device response %d: %d.%02d", id, code >> 5, code & 0x1F);
}

// A register that could not even be sent (the endpoint still starting, no
// memory, no address) counts as an unanswered one, so that the cycle goes
// on with its retries instead of stopping for good.
void tmm_dm_register_cb(tm_msg_s *)
{
    vexo::MutexGuard lock(s_dm.mutex);
    if (dm_coap_register(nullptr, register_resp_cb) != 0) {
        // Called with the client mutex held; on_register_response takes only the location's lock,
        // so this keeps to the lock order.
        on_register_response(nullptr, &s_register_failures, s_dm.tm_register);
    }
}

void tmm_dm_heartbeat_cb(tm_msg_s *)
{
    vexo::MutexGuard lock(s_dm.mutex);
    (void)dm_coap_heartbeat(nullptr, heartbeat_resp_cb);
}

void tmm_dm_register_heart_cb(tm_msg_s *)
{
    vexo::MutexGuard lock(s_dm.mutex);
    // As for the register, but with the re-registration's own counter and timer, so the failures
    // of one do not use up the retries of the other.
    if (dm_dev_register_get_heart(register_heart_resp_cb) != 0) {
        on_register_response(nullptr, &s_reregister_failures, s_dm.tm_reregister);
    }
}

void coap_get_cb(coap_context_t *, coap_resource_t *resource, coap_session_t *session, coap_pdu_t *request,
                 coap_binary_t *token, coap_string_t *, coap_pdu_t *response)
{
    PR_NOTICE("coap_get_cb ack");
    u8 *buf = static_cast<u8 *>(Malloc(kTlvCap));
    if (buf == nullptr) {
        PR_ERR("malloc fail.");
        return;
    }
    // Without a derived key the length is 0 and the answer carries no entries.
    const size_t n = dm_tlv_block(buf, kTlvCap, s_dm.mac, s_dm.fw_ver2, s_dm.platform, s_dm.password);
    coap_add_option(response, COAP_OPTION_CONTENT_FORMAT, sizeof(kContentFormat), kContentFormat);
    (void)coap_dm_add_data_response(resource, session, request, response, token, 0, 0, n, buf);
    // The buffer belongs to this callback and is freed whether or not the data could be added.
    Free(buf);
}

int dm_resource_init(vx_coap_ctx_s *ctx)
{
    return vx_coap_add_resource(ctx, kResource, nullptr, coap_get_cb, nullptr, nullptr);
}

// The pointers are set to NULL so that a later start creates new timers and start_timer does not
// use a released one.
void release_timers()
{
    for (tm_msg_s **tm : {&s_dm.tm_register, &s_dm.tm_heartbeat, &s_dm.tm_reregister}) {
        if (*tm != nullptr) {
            (void)cmmod_release_tm_msg(*tm);
            *tm = nullptr;
        }
    }
}

// Runs with the client mutex held. A start that fails leaves inited at 0, so the next valid call
// tries again; once started, later calls return 0 and change nothing.
i32 vx_dm_coap_init(const char *code, const operator_dev_info_s *info)
{
    // Checked before inited, so that a sub-device's code is also held to 15 characters when the
    // client is already running. DmCtx::code and inner_encoded rely on that length.
    if (code == nullptr || strlen(code) != kCodeLen || info == nullptr) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    if (s_dm.inited.load() == 1) {
        PR_DEBUG("vexo dm is already inited..");
        return 0;
    }
    nw_mac_s mac{};
    const i32 mac_rc = gw_get_mac(&mac);
    if (mac_rc != 0) {
        PR_ERR("gw_get_mac err:%d", mac_rc);
        PR_ERR("start coap_dm_up_data_init fail %d", mac_rc);
        return mac_rc;
    }
    snprintf(s_dm.mac, sizeof(s_dm.mac), "%02x:%02x:%02x:%02x:%02x:%02x", mac.mac[0], mac.mac[1], mac.mac[2],
             mac.mac[3], mac.mac[4], mac.mac[5]);
    PR_NOTICE("dm mac is.............. :%s", s_dm.mac);
    s_dm.info = *info;
    // The struct copy above took over the caller's pointers. The version text is copied, cut to 63
    // characters if need be, and the other two pointers are cleared, so nothing in s_dm.info
    // refers to the caller's memory afterwards.
    snprintf(s_dm.fw_ver2, sizeof(s_dm.fw_ver2), "%s", info->fw_ver2 != nullptr ? info->fw_ver2 : "");
    s_dm.info.fw_ver2 = s_dm.fw_ver2;
    s_dm.info.fw_ver = nullptr;
    s_dm.info.dev_id = nullptr;
    snprintf(s_dm.code, sizeof(s_dm.code), "%s", code);
    s_dm.password = s_oper_cmcc_reg.password != nullptr ? s_oper_cmcc_reg.password
                                                        : vexo::settings::str(vexo::settings::Key::CmccPassword);
    s_dm.app_key = s_oper_cmcc_reg.app_key != nullptr ? s_oper_cmcc_reg.app_key
                                                      : vexo::settings::str(vexo::settings::Key::CmccAppKey);
    s_dm.platform = s_oper_cmcc_reg.platform != nullptr ? s_oper_cmcc_reg.platform : kPlatformDefault;
    PR_DEBUG("dm coap server port:%u", static_cast<unsigned>(s_oper_cmcc_reg.port));
    // The server outlives a failure in the timer steps below, and a repeated start uses it again
    // instead of opening the port twice. On the first start the texts above are already in place,
    // which matters because a GET reads them without the client mutex.
    if (s_dm.coap == nullptr) {
        const i32 rc = vx_coap_server_start(&s_dm.coap, s_oper_cmcc_reg.port, dm_resource_init);
        if (rc != 0) {
            PR_ERR("start coap server fail. %d", rc);
            return rc;
        }
    }
    // Each step runs only if the one before succeeded, so rc ends up as the first error and
    // release_timers clears whatever was created.
    i32 rc = cmmod_cr_tm_msg_hand(tmm_dm_register_cb, nullptr, &s_dm.tm_register);
    if (rc == 0) {
        rc = cmmod_cr_tm_msg_hand(tmm_dm_heartbeat_cb, nullptr, &s_dm.tm_heartbeat);
    }
    if (rc == 0) {
        rc = cmmod_cr_tm_msg_hand(tmm_dm_register_heart_cb, nullptr, &s_dm.tm_reregister);
    }
    if (rc == 0) {
        rc = cmmod_start_tm_msg(s_dm.tm_register, kRetryMs, TIMER_ONCE);
        if (rc != 0) {
            PR_ERR("cmmod_start_tm_msg err:%d", rc);
        }
    }
    if (rc != 0) {
        release_timers();
        PR_DEBUG("vexo coap dm init fail %d..", rc);
        return rc;
    }
    PR_NOTICE("vexo coap dm init success..");
    // Set last, after every step that can fail.
    s_dm.inited.store(1);
    return 0;
}

}  // namespace

namespace
{

constexpr size_t kKeyLen = 32;

// The AES-256 key of a password is its SHA-256. A "666/0" answer encrypts
// fourteen values under the same password, so each thread keeps the last key
// it derived with the password it came from, and wipes both when it ends.
struct DerivedKey {
    std::string password;
    u8 key[kKeyLen] = {};
    // False until a key has been derived; an empty password would otherwise match the empty
    // initial text and yield a key that was never computed.
    bool valid = false;

    ~DerivedKey()
    {
        mbedtls_platform_zeroize(key, sizeof(key));
        if (!password.empty()) {
            mbedtls_platform_zeroize(&password[0], password.size());
        }
    }
};

// Copies the key for password into the 32 bytes at key. password must not be NULL, since it is
// compared as a string; both callers check that. The copy is the caller's to wipe.
bool password_key(const char *password, u8 *key)
{
    thread_local DerivedKey last;
    if (!last.valid || last.password != password) {
        // Cleared before anything is overwritten, so a failed hash cannot leave a half-made key
        // that the next call would accept.
        last.valid = false;
        if (!last.password.empty()) {
            // Wiped before the assignment below, which may move to other storage or overwrite just
            // part of the old text.
            mbedtls_platform_zeroize(&last.password[0], last.password.size());
        }
        if (mbedtls_sha256_ret(reinterpret_cast<const u8 *>(password), strlen(password), last.key, 0) != 0) {
            return false;
        }
        last.password = password;
        last.valid = true;
    }
    memcpy(key, last.key, kKeyLen);
    return true;
}

char *aes_encode_with_key(const char *text, const u8 *key)
{
    const size_t len = strlen(text);
    // PKCS#7 adds between 1 and 16 bytes, so 16 more than the text is the most it needs: 4 bytes
    // grow to 16, and 16 bytes grow to 32.
    u8 *buf = static_cast<u8 *>(Malloc(static_cast<u32>(len + 16)));
    if (buf == nullptr) {
        PR_ERR("Malloc Fail. %d", OPRT_MALLOC_FAILED);
        return nullptr;
    }
    memset(buf, 0, len + 16);
    memcpy(buf, text, len);
    const i32 padded = aes_pkcs7padding_buffer(buf, static_cast<i32>(len));
    u8 iv[16] = {};
    // Base64 turns 3 bytes into 4 characters, so twice the length is enough: 16 bytes give 24
    // characters and have room for 33 with the NUL.
    char *out = padded > 0 ? alloc_text(static_cast<size_t>(padded) * 2 + 1) : nullptr;
    // The encryption works in place, with buf as both input and output, so the plain text is gone
    // from it once this succeeds.
    if (out == nullptr || aes256_cbc_encode_raw(buf, padded, key, iv, buf) != 0) {
        if (out == nullptr) {
            PR_ERR("malloc fail. %d", OPRT_MALLOC_FAILED);
        }
        Free(out);
        Free(buf);
        return nullptr;
    }
    (void)vexo_base64_encode(buf, out, padded);
    Free(buf);
    PR_DEBUG("IN:%s OUT:%s", text, out);
    return out;
}

}  // namespace

// Returns base64 text that the caller must Free, or NULL for a missing argument, a failed key
// derivation or a failed encryption.
char *dm_aes_encode(const char *text, const char *password)
{
    if (text == nullptr || password == nullptr) {
        return nullptr;
    }
    u8 key[kKeyLen];
    if (!password_key(password, key)) {
        return nullptr;
    }
    char *out = aes_encode_with_key(text, key);
    mbedtls_platform_zeroize(key, sizeof(key));
    return out;
}

// Writes the attributes one after another and returns the number of bytes used. Each entry is a
// type byte, the id with its high byte first, a length byte and the encrypted value. A
// 17-character MAC pads to 32 bytes and encodes to 44 characters, so entry 6603 begins E8 19 CB
// 2C.
size_t dm_tlv_block(u8 *buf, size_t cap, const char *mac, const char *fw_ver, const char *platform,
                    const char *password)
{
    struct Entry {
        u16 id;
        const char *value;
    };
    const Entry entries[] = {
        {6601, "NULL"}, {6602, "NULL"}, {6603, mac},          {6604, "2M"},        {6605, "256K"},
        {6606, "ARM"},  {6607, "FreeRTOS v8.1.2"},            {6608, fw_ver},      {6609, platform},
        {6610, "NULL"}, {6611, "WIFI"}, {6612, "NULL"},       {6613, "NULL"},      {6614, "NULL"},
    };
    memset(buf, 0, cap);
    u8 key[kKeyLen];
    if (password == nullptr || !password_key(password, key)) {
        PR_ERR("dm tlv key not derived");
        return 0;
    }
    size_t at = 0;
    for (const Entry &e : entries) {
        // A missing value is sent as the encryption of an empty text, which still fills one padded
        // block, so the entry stays in the answer.
        Owned enc(aes_encode_with_key(e.value != nullptr ? e.value : "", key));
        if (enc.p == nullptr) {
            PR_ERR("dm tlv %u not encoded", static_cast<unsigned>(e.id));
            // An entry that cannot be encoded or does not fit is skipped without moving at, so the
            // block has no gap and shorter entries after it can still go in.
            continue;
        }
        const size_t n = strlen(enc.p);
        if (n > kTlvTextMax || at + 4 + n > cap) {
            PR_ERR("dm tlv %u left out: %u bytes", static_cast<unsigned>(e.id), static_cast<unsigned>(n));
            continue;
        }
        buf[at] = kTlvType;
        buf[at + 1] = static_cast<u8>(e.id >> 8);
        buf[at + 2] = static_cast<u8>(e.id & 0xFF);
        buf[at + 3] = static_cast<u8>(n);
        memcpy(buf + at + 4, enc.p, n);
        at += 4 + n;
    }
    mbedtls_platform_zeroize(key, sizeof(key));
    return at;
}

// Gives an empty text while no registration has succeeded. loc_mutex must exist, so
// operator_cmcc_start_send has to have run first.
void dm_location(char *out, size_t cap)
{
    vexo::MutexGuard lock(s_dm.loc_mutex);
    snprintf(out, cap, "%s", s_dm.location);
}

// NULL until the server has been started; it stays set when a later step of the start fails.
vx_coap_ctx_s *dm_coap_ctx()
{
    return s_dm.coap;
}

// Takes the same path as a real register answer, retry timer and failure count included; NULL
// counts as unanswered.
void dm_register_response(const coap_pdu_t *received)
{
    on_register_response(received, &s_register_failures, s_dm.tm_register);
}

bool dm_timer_armed()
{
    for (const tm_msg_s *tm : {s_dm.tm_register, s_dm.tm_heartbeat, s_dm.tm_reregister}) {
        // Timers that have not been created, or were released after a failed start, count as not
        // running.
        if (tm != nullptr && IsThisSysTimerRun(tm->timer) == 1) {
            return true;
        }
    }
    return false;
}

u32 dm_register_failures()
{
    return s_register_failures.load();
}

u32 dm_reregister_failures()
{
    return s_reregister_failures.load();
}

VEXO_API i32 operator_cmcc_start_send(const char *code, const operator_dev_info_s *info)
{
    if (code == nullptr || info == nullptr) {
        PR_ERR("Invalid param");
        return OPRT_INVALID_PARM;
    }
    i32 rc = 0;
    // The mutexes are created once for the whole process, and only the call that runs this block
    // gets its error in rc. Later calls keep rc at 0, which is why the handles themselves are
    // tested below.
    std::call_once(s_mutex_once, [&rc] {
        rc = vexo_hal_mutex_create_init(&s_dm.mutex);
        if (rc == 0) {
            rc = vexo_hal_mutex_create_init(&s_dm.loc_mutex);
        }
    });
    if (rc != 0 || s_dm.mutex == nullptr || s_dm.loc_mutex == nullptr) {
        PR_ERR("vexo_hal_mutex_create_init fails %d", rc);
        return rc != 0 ? rc : OPRT_COM_ERROR;
    }
    {
        // The guard ends with this block, so the lock is free again before the sub-device branch
        // takes it.
        vexo::MutexGuard lock(s_dm.mutex);
        rc = vx_dm_coap_init(code, info);
    }
    if (rc != 0) {
        PR_ERR("vx_dm_coap_init fail. %d", rc);
        return rc;
    }
    // This also applies to the call that starts the client: the sub-device's request goes out at
    // once, while the gateway's own register waits for its timer. A request that fails to go out
    // does not change the result.
    if (info->dev_id != nullptr) {
        PR_ERR("cmcc devid %s", info->dev_id);
        vexo::MutexGuard lock(s_dm.mutex);
        if (info->initial != 0) {
            (void)dm_coap_register(code, sub_device_resp_cb);
        } else {
            (void)dm_coap_heartbeat(code, sub_device_resp_cb);
        }
    }
    return 0;
}

VEXO_API i32 vexo_operator_cmcc_reg_params(const char *app_key, const char *password, const char *spare1,
                                           const char *spare2, u32 port, const char *platform)
{
    // NULL keeps the earlier text. The text is duplicated, so the caller may release its own
    // afterwards.
    const auto keep = [](char **field, const char *text) {
        if (text != nullptr) {
            *field = mm_strdup(text);
        }
    };
    keep(&s_oper_cmcc_reg.app_key, app_key);
    keep(&s_oper_cmcc_reg.password, password);
    keep(&s_oper_cmcc_reg.spare1, spare1);
    keep(&s_oper_cmcc_reg.spare2, spare2);
    keep(&s_oper_cmcc_reg.platform, platform);
    s_oper_cmcc_reg.port = port;
    return 0;
}
