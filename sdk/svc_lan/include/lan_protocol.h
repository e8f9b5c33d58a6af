/* The LAN frame shared by the LAN control server, the discovery broadcast,
 * soft-AP pairing and the cluster datagrams of the LAN device network, and
 * the exported helpers around it.
 *
 * All words are big-endian. A frame built by the gateway is
 *   0x000055AA, fr_num, fr_type, len (= n + 12), ret, payload[n], CRC-32, 0x0000AA55
 * and a frame sent by an app is the same without the ret word (len = n + 8).
 * The whole frame is len + 16 bytes; receivers do not check the CRC. */
#ifndef LAN_PROTOCOL_H
#define LAN_PROTOCOL_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define LAN_FRAME_PREFIX 0x000055AAu
#define LAN_FRAME_SUFFIX 0x0000AA55u
#define LAN_GW_FRAME_OVERHEAD 28u  /* gateway form around its payload */
#define LAN_APP_FRAME_OVERHEAD 24u /* app form around its payload */
#define LAN_FRAME_MAX 4095u        /* the longest frame a client may send */

#define OPRT_LAN_SOCKET_FAULT (-5376)
#define OPRT_LAN_SEND_FAILED (-5377)
#ifndef OPRT_LAN_NO_CLIENT
#define OPRT_LAN_NO_CLIENT (-5378)
#endif

typedef struct {
    u32 head;
    u32 fr_num;
    u32 fr_type;
    u32 len;
} lan_frame_head_s;

typedef enum {
    FRM_TP_CMD = 7,
    FRM_TP_STAT_REPORT = 8,
    FRM_TP_HB = 9,
    FRM_QUERY_STAT = 10,
    FRM_TP_BIND_TOKEN = 12,
    FRM_TP_NEW_CMD = 13,
    FRM_ADD_SUB_DEV_CMD = 14,
    FRM_CFG_WIFI_INFO = 15,
    FRM_QUERY_STAT_NEW = 16,
    FRM_SCENE_EXEC = 17,
    FRM_LAN_QUERY_DP = 18,
    FRM_COM_SCENE_EXEC = 19, /* from the gateway: discovery and key-2 frames */
} lan_frm_type_e;

/* Built from the settings "lan.key2_text" and "lan.key3_text" by the first
 * start of the LAN server; all zero before. */
VEXO_API extern u8 app_key2[16];
VEXO_API extern u8 app_key3[16];

/* Encrypts len bytes of text under app_key2 into a new gateway-form frame
 * (fr_num 0, fr_type 19, ret 0); release it with Free. 0, the AES error, or
 * -5 when the frame cannot be built. */
VEXO_API i32 lan_encrpt_frame_key2(const u8 *text, i32 len, u8 **frame, i32 *frame_len);

/* Checks a received gateway-form frame of recv_len bytes and decrypts its
 * payload under app_key2 into a new NUL-terminated buffer (padding left in;
 * release with Free). The frame must start with the prefix, its length
 * len + 16 must lie within 28..min(512, recv_len) with len - 12 a positive
 * multiple of 16, and it must end with the suffix; otherwise -2. */
VEXO_API i32 lan_decrpt_frame_key2(const u8 *frame, i32 recv_len, u8 **text, i32 *text_len);

VEXO_EXTERN_C_END

#endif
