/* Frame control: devices of the family bind and control each other without a
 * router. A master (the gateway) binds nearby slaves over the air and sends
 * them control commands; slaves relay those commands to one another. Every
 * message is one ffc frame carried in the vendor element of an 802.11 probe
 * request whose SSID element is "vexo_smart".
 *
 * The frame (multi-byte fields most significant byte first):
 *   0 "FFC" | 3 version 1 | 4 hop | 5 command | 6 sequence (2) |
 *   8 data length n (2, at most 256) | 10 data (n) | 10+n FNV-1a-32 (4)
 * over bytes 0 .. 9+n. On the air a frame is at most 255 bytes.
 *
 * Host API: nothing inside the library calls it. The role is chosen once per
 * process. The frame passphrase is the setting "ffc.passphrase"; it and the
 * keys derived from it are never logged. */
#ifndef VEXO_WIFI_FFC_H
#define VEXO_WIFI_FFC_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* ---- frames --------------------------------------------------------------- */

#define FFC_FRAME_HEAD_LEN 10
#define FFC_FRAME_HASH_LEN 4
#define FFC_FRAME_OVERHEAD 14
#define FFC_FRAME_DATA_MAX 256
#define FFC_SEND_BUFFER_LEN 288

typedef enum {
    FFC_CMD_BIND_PROBE = 1,
    FFC_CMD_BIND_REQ = 2,
    FFC_CMD_JOIN_REQ = 3,
    FFC_CMD_AUTH_REQ = 4,
    FFC_CMD_BIND_RSP = 5,
    FFC_CMD_JOIN_RSP = 6,
    FFC_CMD_AUTH_RSP = 7,
    FFC_CMD_BEACON = 9,
    FFC_CMD_CONTROL = 10,
    FFC_CMD_MAX = 11,
} ffc_cmd_e;

/* The fixed head of a frame as it lies in memory (byte fields only). */
typedef struct {
    u8 magic[3];
    u8 version;
    u8 hop;
    u8 cmd;
    u8 seq[2];
    u8 len[2];
    u8 data[];
} ffc_frame_s;

/* 0 for a valid frame of at least len bytes, -2 otherwise (the first failing
 * check is logged). Bytes after the hash are ignored. */
VEXO_API int ffc_frame_verify(const u8 *frame, u16 len);
/* The module's one 288-byte send buffer, allocated on first use; NULL when
 * that fails (the next call tries again). Callers inside the module build in
 * it under the module's lock. */
VEXO_API u8 *ffc_frame_send_buffer_get(void);
/* Magic, version 1, hop, command, sequence, data length 0; returns buf. */
VEXO_API u8 *ffc_frame_head_set(u8 *buf, u8 hop, u8 cmd, u16 seq);
/* Appends len bytes after the data already there; returns buf, or NULL (and
 * writes nothing) when the data would exceed 256 bytes. */
VEXO_API u8 *ffc_frame_data_set(u8 *buf, const void *data, u16 len);
/* Writes the hash after the data. */
VEXO_API void ffc_frame_hash_set(u8 *buf);
/* Data length plus 14. */
VEXO_API u16 ffc_frame_current_len_get(const u8 *buf);
VEXO_API void ffc_frame_seq_set(u8 *buf, u16 seq);
VEXO_API void ffc_frame_data_len_set(u8 *buf, u16 len);
/* Prints the frame to standard output, for debugging. */
VEXO_API void ffc_frame_printf(const u8 *frame);

VEXO_API u32 fnv1a_hash_byte(u8 byte, u32 hash);
VEXO_API u32 fnv1a_hash_stream(const u8 *data, u32 len, u32 start);

/* The protocol's generator: state = state * 1103515245 + 12345, value
 * (state >> 16) & 0x7FFF. One state for the module, initially 1. */
VEXO_API void ffc_seed(u32 value);
VEXO_API u32 ffc_random(void);
VEXO_API void ffc_random_data(u8 *buf, u16 len);
/* lo + ffc_random() % (hi - lo + 1); lo must not be above hi. */
VEXO_API u32 ffc_random_range(u32 lo, u32 hi);

/* ---- application layer ---------------------------------------------------- */

/* Master: 0 started, 1 bound state restored, 2 window opened, 3 a slave
 * authenticated, 4 window closed. Slave: 0 started, 1 a master restored,
 * 2 window opened, 3 authenticated with a master, 4 window expired. */
typedef void (*ffc_status_cb)(int state);
/* A control payload received by a slave; valid only during the call. */
typedef void (*ffc_data_cb)(const u8 *data, u16 len);

#define FFC_ROLE_MASTER 1
#define FFC_ROLE_SLAVE 2

/* 0; -2 a role runs already; -1 another role value; -3 no memory; else the
 * failing step's error (auth key read, MAC read, work mode, role start). */
VEXO_API int vexo_iot_wifi_ffc_init(u8 role, ffc_status_cb status_cb, ffc_data_cb data_cb);
/* Opens a binding window of timeout_s seconds; -1 without a role. */
VEXO_API int vexo_iot_wifi_ffc_bind(u8 timeout_s);
/* Master only: ends the bound state (index unused); -1 otherwise. */
VEXO_API int vexo_iot_wifi_ffc_unbind(u8 index);
/* Master only: sends one control payload to the bound slaves, waiting up to
 * about 2.4 s for a relayed copy (or a beacon answer on another channel).
 * 0 sent and confirmed (or re-sent after a beacon answer); -1 not a master,
 * not bound, or encryption failed (an empty payload among them); -2 data NULL
 * or len 224 or more (a frame cannot carry it), refused before anything is
 * sent; -5 no echo and no beacon answer. */
VEXO_API int vexo_iot_wifi_ffc_send(const u8 *data, u16 len);
/* cmd 1: a master scans for routers before every later binding. -1 always. */
VEXO_API int vexo_iot_wifi_ffc_control(int cmd);

VEXO_EXTERN_C_END

#endif
