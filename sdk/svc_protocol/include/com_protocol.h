/* The payload codec: wraps a JSON text for the cloud (MQTT payload versions
 * 2.1 and 2.2) or for phones on the LAN (3.1, 3.2 and 3.3) and unwraps what
 * they send. The direction byte picks the family, the configured version
 * text of that direction the variant; the version characters of a received
 * payload are never consulted.
 *
 * Wire forms (numbers big-endian):
 *   2.1 / 3.1: version[3] sign[16] Base64(AES-128-ECB(plain)), NUL after it.
 *     sign = lowercase hex of bytes 4..11 of MD5("data=" Base64 "||" prefix
 *     version "||" local key), prefix "pv=" (MQTT) or "lpv=" (LAN).
 *   2.2 / 3.2 / 3.3: version[3] crc[4] sequence[4] source[4] cipher text.
 *     crc = CRC-32 of every byte from offset 7 (MQTT); 0 and unchecked (LAN).
 * The key is the first 16 bytes of the local key; padding is PKCS#7.
 *
 * The codec keeps no state and may run on several threads at once. */
#ifndef COM_PROTOCOL_H
#define COM_PROTOCOL_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* The direction byte, first argument of both entry points. */
typedef enum {
    COM_PROTOCOL_CMD_LAN = 0, /* phones on the LAN: the LAN version text, prefix "lpv=" */
    COM_PROTOCOL_CMD_MQ = 1,  /* the cloud over MQTT: the MQTT version text, prefix "pv=" */
} com_protocol_cmd_e;

#define OPRT_COM_PROTOCOL_CRC_ERR (-768) /* 2.2 CRC-32 mismatch */

/* Header sizes of the two forms. */
#define PV21_LPV31_HEAD_LEN 19
#define PV22_LPV32_HEAD_LEN 15

/* The text header of 2.1 and 3.1 (no terminators). */
typedef struct {
    char version[3];
    char sign[16];
} pv21_lpv31_head_s;

/* The binary header of 2.2, 3.2 and 3.3, as it lies on the wire. */
typedef struct {
    char version[3];
    u8 crc[4];
    u8 sequence[4];
    u8 source[4];
} pv22_lpv32_head_s;

/* What the codec reads of the gateway's configuration, copied per call. */
typedef struct {
    char pv[11];    /* MQTT payload version: "2.1" or "2.2" */
    char lpv[11];   /* LAN payload version: "3.1", "3.2" or "3.3" */
    char lckey[17]; /* local key: its first 16 bytes are the AES key */
} com_protocol_cfg_s;

/* Fills *cfg (handed over zeroed) with the current texts; the owner of the
 * gateway's record installs it and copies under its own lock. */
typedef void (*com_protocol_cfg_read_cb)(com_protocol_cfg_s *cfg);

/* Installs the configuration reader (NULL removes it; without one every
 * version text is empty, so both entry points fail with -1). */
void com_protocol_set_cfg_reader(com_protocol_cfg_read_cb reader);

/* Wraps the NUL-terminated JSON text data (for the LAN a JSON object) into a
 * new Malloc'd buffer *out of *out_len bytes; free it with Free. The 2.1/3.1
 * result is also NUL-terminated. 0; -2 NULL argument; -1 unknown direction
 * or version, or a LAN text without "}"; -3 no memory; or the AES code. */
VEXO_API i32 pack_data_with_cmd(u8 cmd, const char *data, i32 protocol, i32 sequence, u8 **out, i32 *out_len);

/* Unwraps len received bytes, which must be followed by a NUL, into a new
 * NUL-terminated Malloc'd text *out. 0; -2 NULL argument, too short (15
 * bytes for the binary form, 20 for the text form) or a bad cipher length;
 * -1 unknown direction or version, sign mismatch or no "}" in the plain
 * text; -3 no memory; -768 CRC mismatch; -5888 a replayed sequence. */
VEXO_API i32 parse_data_with_cmd(u8 cmd, const char *data, u32 len, char **out);

/* The same two entries with the key given by the caller instead of the
 * configured local key (its first 16 characters; the configured version
 * texts still pick the variant), for a session that must leave the
 * gateway's key alone. Results as above, and -2 for a NULL key. */
VEXO_API i32 pack_data_with_cmd_key(u8 cmd, const char *data, i32 protocol, i32 sequence, const char *key, u8 **out,
                                    i32 *out_len);
VEXO_API i32 parse_data_with_cmd_key(u8 cmd, const char *data, u32 len, const char *key, char **out);

/* The text-header packer on its own, with the configured version text of
 * the direction (whatever it is); results as pack_data_with_cmd. */
VEXO_API i32 __pack_data_with_cmd_pv21_lpv31(u8 cmd, const char *data, i32 protocol, i32 sequence, u8 **out,
                                             i32 *out_len);

VEXO_EXTERN_C_END

#endif
