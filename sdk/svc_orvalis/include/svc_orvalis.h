/* Assisted pairing ("orvalis"): an online gateway (server) hands the router's
 * credentials to a new device nearby (client) inside 802.11 management
 * frames, after both were checked by the cloud (vexo_iot_dev_check.h).
 *
 * Every message is one vendor element: the maker's OUI, then TLVs
 * {type, len, value}; CRC TLVs (254) carry the CRC-32 of the body before
 * them, least significant byte first. Servers advertise with beacons whose
 * element is OUI, "orvalis", NUL and the client config timeout (u32, most
 * significant byte first). */
#ifndef SVC_ORVALIS_H
#define SVC_ORVALIS_H

#include <cjson/cJSON.h>

#include "vexo_os_intf.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define ORVALIS_FRAME_BUF_LEN 512
#define ORVALIS_BEACON_LEN 15
#define ORVALIS_NETCFG_TYPE 0x10080

typedef enum {
    ORVALIS_TLV_CMD = 1,
    ORVALIS_TLV_PID = 2,
    ORVALIS_TLV_UUID = 3,
    ORVALIS_TLV_MAC = 4,
    ORVALIS_TLV_RA_UUID_HMAC = 5,
    ORVALIS_TLV_ENC_RA = 6,
    ORVALIS_TLV_HMAC_RANDOM_A = 7,
    ORVALIS_TLV_AES_RANDOM_B = 8,
    ORVALIS_TLV_HMAC_RANDOM_B = 9,
    ORVALIS_TLV_UUID_HMAC = 10,
    ORVALIS_TLV_CRC = 254,
    ORVALIS_TLV_BLOB = 255,
} orvalis_tlv_e;

typedef enum {
    ORVALIS_CMD_FIRST_REQ = 0,
    ORVALIS_CMD_SECOND_REQ = 1,
    ORVALIS_CMD_ACK_RSP = 2,
    ORVALIS_CMD_RECHECK_RSP = 3,
    ORVALIS_CMD_CFG_INFO_FIRST = 0x80,
    ORVALIS_CMD_CFG_INFO_SECOND = 0x81,
    ORVALIS_CMD_REQ_ACK = 0x82,
    ORVALIS_CMD_RECHECK = 0x83,
    ORVALIS_CMD_CANCEL = 0x84,
} orvalis_cmd_e;

/* One peer as a message describes it; the server keeps one per client. */
typedef struct {
    u8 req_flag;
    i32 count;
    u8 mac[6];
    char pid[17];
    char uuid[26];
    u8 ra_uuid_hmac[32];
    u8 enc_ra[32];
    u8 hmac_random_a[32];
    u8 aes_random_b[32];
    u8 hmac_random_b[32];
    u8 uuid_hmac[32];
    u8 session_key[16];
    i32 stat;
    i32 mode; /* 0 first mode, 1 second mode */
} orvalis_client_info_t;

/* ---- frames ----------------------------------------------------------------- */
/* A zeroed 512-byte buffer with the OUI at 0; returns 3 (or
 * OPRT_INVALID_PARM, OPRT_MALLOC_FAILED). */
VEXO_API i32 orvalis_frame_malloc(u8 **buf_out);
VEXO_API u16 orvalis_frame_oui_set(u8 *buf, u16 pos, const u8 *oui);
VEXO_API u16 orvalis_frame_data_set(u8 *buf, u16 pos, u8 type, const u8 *value, u8 len);
VEXO_API u16 orvalis_frame_crc_set(u8 *buf, u16 len);
VEXO_API i32 orvalis_frame_crc_check(const u8 *body, u32 len);
VEXO_API void orvalis_frame_free(u8 *buf);
/* The first vendor element (ID 0xDD) whose body starts with oui, or NULL. */
VEXO_API const u8 *orvalis_find_oui(const u8 *frame, u32 len, const u8 *oui);
VEXO_API i32 orvalis_beacon_info_get(const u8 *frame, u32 len, s8 rssi, wifi_ap_info_s *out);
VEXO_API i32 orvalis_recv_data_handle_cb(void *user_data, const u8 *frame, u16 len, s8 rssi);
VEXO_API void orvalis_sniffer_cb(const u8 *frame, u16 len, s8 rssi);
VEXO_API i32 orvalis_lp_mode_disable(void);
VEXO_API i32 orvalis_lp_mode_enable(void);

/* ---- beacon scan ------------------------------------------------------------ */
/* One passive sweep of every channel (200 ms each): every access point heard
 * (at most 50, in the order first heard) and a copy of the best assisted-
 * pairing server when one was heard (else *best_out is left as it was).
 * Free both with Free. The radio ends in station mode, the sniffer off.
 * OPRT_INVALID_PARM missing output, OPRT_COM_ERROR a sweep runs already,
 * else the sweep's result. */
VEXO_API i32 vexo_scan_all_ap(wifi_ap_info_s **aps_out, u32 *count_out, void *reserved,
                              wifi_ap_info_s **best_out);

/* ---- server ----------------------------------------------------------------- */
/* The cloud's device-configuration command {"data":{"devConfig":"start" |
 * "stop" | "cancel" | "addDevice", ...}}, routed here by the host. 0;
 * OPRT_JSON_MEMBER_INVALID when "devIds" is missing or unreadable;
 * OPRT_INVALID_PARM for a "start" without numeric
 * "serverTimeout" and "clientTimeout" or an "addDevice" without "token". */
VEXO_API i32 orvalis_server_mqc_handle(const cJSON *msg);
/* A second-mode server (credentials only, same family) for timeout_s. */
VEXO_API i32 orvalis_server_second_start(u32 timeout_s, void *reserved1, void *reserved2);
/* Ends discovery: the server ends now, or 100 s later when first-mode
 * clients without a token are still listed. */
VEXO_API i32 orvalis_server_stop_discovery(void);

/* ---- client ----------------------------------------------------------------- */
/* The second mode's result: the router's SSID and password, or (NULL, NULL)
 * when none arrived within 45 s. Called every 250 ms until orvalis_uninit. */
typedef i32 (*orvalis_connect_cb)(const char *ssid, const char *passwd);
/* A second-mode client on the access point vexo_scan_all_ap found; ap is
 * freed here in every case. 0 once started; OPRT_INVALID_PARM without
 * connect_cb; OPRT_COM_ERROR without ap; OPRT_MALLOC_FAILED; else the
 * radio's error. */
VEXO_API i32 orvalis_second_init(orvalis_connect_cb connect_cb, wifi_ap_info_s *ap);
/* Ends the client of either mode. */
VEXO_API i32 orvalis_uninit(void);

/* ---- pairing method --------------------------------------------------------- */
/* Makes the first-mode client the pairing method ORVALIS_NETCFG_TYPE;
 * netcfg_module_register()'s result: -2 when it is registered already.
 * Call once before pairing starts. */
VEXO_API i32 orvalis_netcfg_init(void);

VEXO_EXTERN_C_END

#endif
