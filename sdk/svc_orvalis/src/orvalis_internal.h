/* What the parts of the assisted-pairing service share: the OUI, the
 * service context, the message senders and the roles' entry points that
 * the receive path calls. */
#pragma once

#include <atomic>

#include "svc_orvalis.h"

// Results that stay inside the component (the radio and server paths only
// log them or compare them with 0).
// A radio peer's request the server does not take now: the client list is
// full, or the request does not fit the server's mode or the client's state.
constexpr i32 kOrvalisRefused = -4;
// The vendor element is not an assisted-pairing server's.
constexpr i32 kOrvalisNotServerBeacon = -6;
// No listed client has that id (or none is listed at all).
constexpr i32 kOrvalisNoClient = -6;
// The configuration could not be encrypted for the client.
constexpr i32 kOrvalisEncryptFailed = -2059;
// The configuration received could not be decrypted.
constexpr i32 kOrvalisDecryptFailed = -6144;
// A client to remove is not in the list.
constexpr i32 kOrvalisNotListed = -6145;

struct orvalis_server_t;
struct orvalis_client_t;

inline constexpr u8 c_vexo_oui[3] = {0x4E, 0x3A, 0x91};
inline constexpr char kOrvalisName[] = "orvalis";

/* The roles' message and beacon handlers, set by each role with its object
 * (orvalis_server.cpp, orvalis_client.cpp). */
using orvalis_server_cmd_fn = i32 (*)(orvalis_server_t *server, u8 command, orvalis_client_info_t *record);
using orvalis_client_cmd_fn = i32 (*)(orvalis_client_t *client, u8 command, const orvalis_client_info_t *record,
                                      const u8 *blob, u32 blob_len);
using orvalis_beacon_fn = i32 (*)(orvalis_client_t *client, const u8 *frame, u32 len, s8 rssi);

/* The receive path reads the roles' objects from here; each role frees its
 * object only after its receiver is gone. */
struct orvalis_ctx_s {
    std::atomic<orvalis_server_t *> server{nullptr};
    std::atomic<orvalis_client_t *> client{nullptr};
    std::atomic<orvalis_server_cmd_fn> server_cmd{nullptr};
    std::atomic<orvalis_client_cmd_fn> client_cmd{nullptr};
    std::atomic<orvalis_beacon_fn> beacon_check{nullptr};
    std::atomic<int> receivers{0};  // receive paths in progress
    std::atomic<bool> client_lp_held{false};  // each role gives back only the hold it took
    std::atomic<bool> server_lp_held{false};
    i32 interval = 10;  // the system timer's sleep interval before the first hold
    i32 holds = 0;      // low-power holds taken through the toggles, not yet released
};

orvalis_ctx_s &orvalis_ctx();
/* Returns once no receive path that may have read a role's object before it
 * was cleared from the context is still running. */
void orvalis_ctx_wait_receivers();

/* The frame's kind from its frame-control field: 0x80 beacon, 0x40 probe
 * request, 0x50 probe response. The radio layer writes the field most
 * significant byte first (00 40, 00 50, 80 00); a standard little-endian
 * field (40 00) reads the same. 0 for less than two bytes. */
u8 orvalis_frame_kind(const u8 *frame, u32 len);
orvalis_server_t *get_orvalis_server(void);

/* A whole message of TLVs, as the sender builds it. */
struct orvalis_tlv_s {
    u8 type;  // ORVALIS_TLV_CRC places a CRC of everything before it
    const u8 *value;
    u8 len;
};

/* Builds the element body and sends it 5 times (2 ms apart) in probe
 * requests (request true) or probe responses; the OR of the results,
 * OPRT_MALLOC_FAILED without memory. */
i32 orvalis_frame_send(const orvalis_tlv_s *tlvs, size_t count, bool request, const char *ssid, const u8 *src,
                       const u8 *dst);

i32 orvalis_frame_parse(orvalis_ctx_s *ctx, const u8 *body, u32 len);

/* The text after the OUI in a vendor element body, read to its NUL, is
 * "orvalis", and the element is long enough to hold it and the timeout. */
bool orvalis_is_server_element(const u8 *element_body, u32 body_len);
