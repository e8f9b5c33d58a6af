/* The assisted-pairing carrier: vendor elements and their TLVs, the one
 * receive path of both roles, the service context and the low-power
 * toggles. */
#include <string.h>

#include "mem_pool.h"
#include "orvalis_internal.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "vexo_crc.h"
#include "vexo_guard.h"
#include "vexo_hal.h"
#include "vx_wifi_mgnt.h"
#include "wf_basic_intf.h"

namespace
{

// Carries pairing messages as TLVs inside vendor elements of Wi-Fi probe requests and responses. A
// received frame passes the element search and the CRC check, then is parsed into one temporary
// record that goes to the client and server handlers set in the shared context; beacons go to the
// client's beacon check instead. Sending lays the OUI and the TLVs into one buffer and transmits
// it several times. The context also counts running receivers, so a role can be taken down once
// its pointers are cleared and the count has dropped to zero.
constexpr u32 kProbeReqElements = 24;
constexpr u32 kOtherElements = 36;  // after the 12 fixed bytes of beacons and probe responses
constexpr u8 kVendorId = 0xDD;
constexpr u32 kSends = 5;
constexpr u32 kSendGapMs = 2;
constexpr i32 kFastInterval = 10;

mutex_handle lp_mutex()
{
    // C++ runs this initialiser once even when two threads arrive together, so both lock the same
    // mutex.
    static mutex_handle m = [] {
        mutex_handle h = nullptr;
        vexo_hal_mutex_create_init(&h);
        return h;
    }();
    return m;
}

// A longer value is cut to the field; a shorter one leaves the remaining bytes as they were, which
// is zero in the record that orvalis_frame_parse clears.
template <size_t N>
void copy_field(u8 (&field)[N], const u8 *value, u8 len)
{
    memcpy(field, value, len < N ? len : N);
}

// Keeps the last byte for the terminator: a 17-byte field takes at most 16 characters of a longer
// value.
template <size_t N>
void copy_text(char (&field)[N], const u8 *value, u8 len)
{
    const size_t n = len < N - 1 ? len : N - 1;
    memcpy(field, value, n);
    field[n] = '\0';
}

}  // namespace

// The second byte counts only when the first is 0, so frames starting 80 00 and 00 80 both give
// 0x80. The 0 for a null or too short frame matches none of the kinds the callers accept.
u8 orvalis_frame_kind(const u8 *frame, u32 len)
{
    if (frame == nullptr || len < 2) {
        return 0;
    }
    return frame[0] != 0 ? frame[0] : frame[1];
}

orvalis_ctx_s &orvalis_ctx()
{
    static orvalis_ctx_s ctx;
    return ctx;
}

// Clear the role's pointers before calling this, or a receiver that starts after the count reached
// zero can still pick them up. Calling it from a handler run by the receive callback would never
// return, as that callback's own count stays up.
void orvalis_ctx_wait_receivers()
{
    while (orvalis_ctx().receivers.load() != 0) {
        vexo_hal_system_sleep(1);
    }
}

orvalis_server_t *get_orvalis_server(void)
{
    return orvalis_ctx().server.load();
}

// Requiring the NUL at offset 7 refuses longer names that merely begin alike. Only the name is
// checked: a body of 11 bytes passes, so a reader of the timeout has to check the length itself.
bool orvalis_is_server_element(const u8 *body, u32 body_len)
{
    // OUI, 7 letters, NUL, then the 4-byte timeout.
    if (body == nullptr || body_len <= 10) {
        return false;
    }
    const u8 *text = body + sizeof(c_vexo_oui);
    const u32 room = body_len - sizeof(c_vexo_oui);
    const void *nul = memchr(text, '\0', room);
    return nul != nullptr && static_cast<const u8 *>(nul) - text == 7 && memcmp(text, kOrvalisName, 7) == 0;
}

// A CRC entry in tlvs is only a marker whose value and length are ignored. It must come last,
// because the receiver takes the CRC from the end of the body.
i32 orvalis_frame_send(const orvalis_tlv_s *tlvs, size_t count, bool request, const char *ssid, const u8 *src,
                       const u8 *dst)
{
    u8 *buf = nullptr;
    i32 pos = orvalis_frame_malloc(&buf);
    if (pos < 0) {
        return OPRT_MALLOC_FAILED;
    }
    u16 at = static_cast<u16>(pos);
    for (size_t i = 0; i < count; ++i) {
        if (tlvs[i].type == ORVALIS_TLV_CRC) {
            at = orvalis_frame_crc_set(buf, at);
        } else {
            at = orvalis_frame_data_set(buf, at, tlvs[i].type, tlvs[i].value, tlvs[i].len);
        }
    }
    // The codes are ORed, so 0 means that every send succeeded, while a non-zero result may mix
    // several codes and only tells that something failed.
    i32 rc = 0;
    // The pause follows the last send too, so a call sleeps 5 times 2 ms, 10 ms in all, on the
    // caller's thread.
    for (u32 i = 0; i < kSends; ++i) {
        rc |= request ? vx_wf_send_probe_request_mgnt(buf, at, ssid, src, dst)
                      : vx_wf_send_probe_response_mgnt(buf, at, ssid, src, dst);
        vexo_hal_system_sleep(kSendGapMs);
    }
    orvalis_frame_free(buf);
    return rc;
}

// The CRC must have been checked before. The record and the blob belong to this function and are
// freed once the handlers return, so handlers must copy what they keep.
i32 orvalis_frame_parse(orvalis_ctx_s *ctx, const u8 *body, u32 len)
{
    if (body == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto *rec = static_cast<orvalis_client_info_t *>(Malloc(sizeof(orvalis_client_info_t)));
    if (rec == nullptr) {
        PR_ERR("malloc orvalis_client_info_t err!");
        return OPRT_INVALID_PARM;
    }
    memset(rec, 0, sizeof(*rec));
    u8 command = 0;
    u8 *blob = nullptr;
    u32 blob_len = 0;
    for (u32 pos = sizeof(c_vexo_oui); pos + 2 <= len;) {
        const u8 type = body[pos];
        const u8 n = body[pos + 1];
        const u8 *v = body + pos + 2;
        // Fields read before a truncated TLV are kept, and the message still reaches the handlers
        // with them.
        if (pos + 2 + n > len) {
            break;  // the value runs past the element
        }
        switch (type) {
        case ORVALIS_TLV_CMD:
            if (n > 0) {
                command = v[0];
            }
            break;
        case ORVALIS_TLV_PID: copy_text(rec->pid, v, n); break;
        case ORVALIS_TLV_UUID: copy_text(rec->uuid, v, n); break;
        case ORVALIS_TLV_MAC: copy_field(rec->mac, v, n); break;
        case ORVALIS_TLV_RA_UUID_HMAC: copy_field(rec->ra_uuid_hmac, v, n); break;
        case ORVALIS_TLV_ENC_RA: copy_field(rec->enc_ra, v, n); break;
        case ORVALIS_TLV_HMAC_RANDOM_A: copy_field(rec->hmac_random_a, v, n); break;
        case ORVALIS_TLV_AES_RANDOM_B: copy_field(rec->aes_random_b, v, n); break;
        case ORVALIS_TLV_HMAC_RANDOM_B: copy_field(rec->hmac_random_b, v, n); break;
        case ORVALIS_TLV_UUID_HMAC: copy_field(rec->uuid_hmac, v, n); break;
        // Already checked by the receive callback; the case only keeps it from being logged as
        // unsupported.
        case ORVALIS_TLV_CRC: break;
        case ORVALIS_TLV_BLOB:
            if (n > 0) {
                // With repeated blobs the last non-empty one wins. The earlier one is released
                // first, so the failure path below has only the record left to free.
                Free(blob);
                blob = static_cast<u8 *>(Malloc(n));
                if (blob == nullptr) {
                    PR_ERR("malloc(%d) err!", n);
                    Free(rec);
                    return OPRT_INVALID_PARM;
                }
                memcpy(blob, v, n);
                blob_len = n;
            }
            break;
        default: PR_NOTICE("UNSUPPORT TYPE %d, len %d", type, n); break;
        }
        pos += n + 2u;
    }
    if (ctx != nullptr) {
        // A device that runs both roles gives every message to both.
        orvalis_client_t *client = ctx->client.load();
        // Each pointer is loaded once into a local, so another thread clearing it cannot make it
        // null between the test and the call.
        const orvalis_client_cmd_fn client_cmd = ctx->client_cmd.load();
        if (client != nullptr && client_cmd != nullptr) {
            client_cmd(client, command, rec, blob, blob_len);
        }
        // The server runs second on the same writable record, so it sees any change the client
        // handler made; the blob is not passed to it.
        orvalis_server_t *server = ctx->server.load();
        const orvalis_server_cmd_fn server_cmd = ctx->server_cmd.load();
        if (server != nullptr && server_cmd != nullptr) {
            server_cmd(server, command, rec);
        }
    }
    Free(blob);
    Free(rec);
    return 0;
}

extern "C" {

// Success returns the next write position, 3, rather than 0; only a negative result is a failure.
// The caller releases the buffer with orvalis_frame_free.
i32 orvalis_frame_malloc(u8 **buf_out)
{
    if (buf_out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *buf_out = static_cast<u8 *>(Malloc(ORVALIS_FRAME_BUF_LEN));
    if (*buf_out == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    memset(*buf_out, 0, ORVALIS_FRAME_BUF_LEN);
    return orvalis_frame_oui_set(*buf_out, 0, c_vexo_oui);
}

u16 orvalis_frame_oui_set(u8 *buf, u16 pos, const u8 *oui)
{
    memcpy(buf + pos, oui, 3);
    return static_cast<u16>(pos + 3);
}

u16 orvalis_frame_data_set(u8 *buf, u16 pos, u8 type, const u8 *value, u8 len)
{
    // The element's length is one byte: a TLV that would leave the buffer
    // is not written (the sender then refuses the over-long body).
    if (pos + 2u + len > ORVALIS_FRAME_BUF_LEN) {
        // The returned position already lies past the buffer's end, so the TLVs and the CRC that
        // follow are refused as well.
        return static_cast<u16>(pos + len + 2);
    }
    buf[pos] = type;
    buf[pos + 1] = len;
    // A null value with a non-zero length reserves the bytes, which stay zero in a fresh buffer
    // from orvalis_frame_malloc.
    if (len > 0 && value != nullptr) {
        memcpy(buf + pos + 2, value, len);
    }
    return static_cast<u16>(pos + len + 2);
}

// Hashes everything before the CRC TLV, the OUI included, and appends type, length and four bytes,
// lowest first: 0x11223344 is stored as 44 33 22 11.
u16 orvalis_frame_crc_set(u8 *buf, u16 len)
{
    if (len + 6u > ORVALIS_FRAME_BUF_LEN) {
        return static_cast<u16>(len + 6);
    }
    const u32 crc = hash_crc32i_total(buf, len);
    buf[len] = ORVALIS_TLV_CRC;
    buf[len + 1] = 4;
    for (u32 i = 0; i < 4; ++i) {
        buf[len + 2 + i] = static_cast<u8>(crc >> (8 * i));
    }
    return static_cast<u16>(len + 6);
}

// Returns 1 for a match and 0 otherwise, unlike the functions here where 0 is success. The CRC is
// found by position: in a 20-byte body, bytes 0 to 13 are hashed and bytes 16 to 19 compared.
i32 orvalis_frame_crc_check(const u8 *body, u32 len)
{
    if (body == nullptr || len < 6) {
        return 0;
    }
    const u8 *v = body + len - 4;
    // The cast matters for the top byte: as a plain int, a value of 0x80 or more would be shifted
    // into the sign bit.
    const u32 got = v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<u32>(v[3]) << 24);
    return hash_crc32i_total(body, len - 6) == got ? 1 : 0;
}

void orvalis_frame_free(u8 *buf)
{
    Free(buf);
}

// Returns the first match, pointing at the element's id inside the caller's frame: the length is
// at offset 1, the body at offset 2, and the pointer lives only as long as the frame.
const u8 *orvalis_find_oui(const u8 *frame, u32 len, const u8 *oui)
{
    if (frame == nullptr || oui == nullptr || len == 0) {
        return nullptr;
    }
    u32 pos = 0;
    switch (orvalis_frame_kind(frame, len)) {
    // A probe request has no fixed fields, so its elements follow the 24-byte header directly.
    case 0x40: pos = kProbeReqElements; break;
    case 0x80:
    case 0x50: pos = kOtherElements; break;
    default: return nullptr;
    }
    while (pos + 2 <= len) {
        const u32 n = frame[pos + 1];
        if (pos + 2 + n > len) {
            return nullptr;  // an element that does not fit is never handed out
        }
        if (frame[pos] == kVendorId && n >= 3 && memcmp(frame + pos + 2, oui, 3) == 0) {
            return frame + pos;
        }
        pos += n + 2;
    }
    return nullptr;
}

// Other frame kinds also return 0 but leave *out untouched, so the caller must know the kind to
// rely on the result. An error found during the element walk can leave *out partly filled.
i32 orvalis_beacon_info_get(const u8 *frame, u32 len, s8 rssi, wifi_ap_info_s *out)
{
    if (frame == nullptr || out == nullptr || len == 0) {
        return OPRT_INVALID_PARM;
    }
    if (orvalis_frame_kind(frame, len) != 0x80) {
        return 0;
    }
    if (len < kOtherElements + 2) {
        return OPRT_COM_ERROR;
    }
    memset(out, 0, sizeof(*out));
    out->rssi = rssi;
    memcpy(out->bssid, frame + 16, 6);
    u32 pos = kOtherElements;
    // SSID, supported rates and DS parameter set must be the first three elements in this order; a
    // beacon without the last one is refused.
    static constexpr u8 kOrder[] = {0, 1, 3};
    for (u32 i = 0; i < 3; ++i) {
        if (pos + 2 > len) {
            return OPRT_COM_ERROR;
        }
        const u8 id = frame[pos];
        const u32 n = frame[pos + 1];
        if (id != kOrder[i]) {
            if (i < 2) {
                PR_ERR("beacon rate id error:%d", id);
            } else {
                PR_ERR("beacon channel id error:%d", id);
            }
            return OPRT_COM_ERROR;
        }
        if (pos + 2 + n > len) {
            return OPRT_COM_ERROR;
        }
        if (i == 0) {
            // The cap puts the terminator at index 32 at the latest, while the walk still advances
            // by the full n.
            const u32 ssid_len = n > 32 ? 32 : n;
            memcpy(out->ssid, frame + pos + 2, ssid_len);
            out->ssid[ssid_len] = '\0';
            out->ssid_len = static_cast<u8>(ssid_len);
        } else if (i == 2) {
            if (n == 0) {
                return OPRT_COM_ERROR;
            }
            out->channel = frame[pos + 2];
        }
        pos += n + 2;
    }
    return 0;
}

i32 orvalis_recv_data_handle_cb(void *, const u8 *frame, u16 len, s8 rssi)
{
    const u8 kind = orvalis_frame_kind(frame, len);
    orvalis_ctx_s &ctx = orvalis_ctx();
    // Counts this call before any role pointer is loaded, and the destructor lowers the count on
    // every return path, which orvalis_ctx_wait_receivers depends on.
    struct Receiving {
        orvalis_ctx_s &ctx;
        explicit Receiving(orvalis_ctx_s &c) : ctx(c) { ++ctx.receivers; }
        ~Receiving() { --ctx.receivers; }
    } receiving(ctx);
    if (kind == 0x80) {
        if (static_cast<u8>(rssi) != 0) {
            orvalis_client_t *client = ctx.client.load();
            const orvalis_beacon_fn check = ctx.beacon_check.load();
            if (client != nullptr && check != nullptr) {
                check(client, frame, len, rssi);
            }
        }
        return 0;
    }
    if (kind != 0x40 && kind != 0x50) {
        return 0;
    }
    const u8 *element = orvalis_find_oui(frame, len, c_vexo_oui);
    if (element == nullptr) {
        return 0;
    }
    const u8 *body = element + 2;
    // The length byte excludes the two header bytes, and orvalis_find_oui has made sure that this
    // many bytes lie within the frame.
    const u32 body_len = element[1];
    if (orvalis_frame_crc_check(body, body_len) == 0) {
        PR_ERR("orvalis_frame_crc_check err!");
        return 0;
    }
    orvalis_frame_parse(&ctx, body, body_len);
    return 0;
}

void orvalis_sniffer_cb(const u8 *frame, u16 len, s8 rssi)
{
    orvalis_recv_data_handle_cb(nullptr, frame, len, rssi);
}

// Each call needs a matching orvalis_lp_mode_enable. The count governs only the timer interval;
// the Wi-Fi call is made every time.
i32 orvalis_lp_mode_disable(void)
{
    vexo_wifi_lp_disable();
    PR_DEBUG("orvalis disable lowpower");
    orvalis_ctx_s &ctx = orvalis_ctx();
    vexo::MutexGuard guard(lp_mutex());
    // A nested hold keeps the interval remembered at the first one.
    if (ctx.holds++ == 0) {
        ctx.interval = system_timer_get_sleep_interval();
        if (ctx.interval != kFastInterval) {
            system_timer_set_sleep_interval(kFastInterval);
            PR_DEBUG("orvalis set system timer interval %d", kFastInterval);
        }
    }
    return 0;
}

i32 orvalis_lp_mode_enable(void)
{
    vexo_wifi_lp_enable();
    PR_DEBUG("orvalis enable lowpower");
    orvalis_ctx_s &ctx = orvalis_ctx();
    vexo::MutexGuard guard(lp_mutex());
    // The first test keeps an unmatched enable from taking the count below zero. With an interval
    // of 100, two disables set it to 10, the first enable leaves it there and the second restores
    // 100.
    if (ctx.holds > 0 && --ctx.holds == 0 && ctx.interval > kFastInterval) {
        system_timer_set_sleep_interval(ctx.interval);
        PR_DEBUG("orvalis set system timer interval %d", ctx.interval);
    }
    return 0;
}

}  // extern "C"
