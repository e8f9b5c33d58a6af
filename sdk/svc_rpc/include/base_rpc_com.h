/* The RPC frame layer: self-delimiting, summed and optionally HMAC-signed
 * frames between peers named by their dotted address text and UDP port.
 *
 * Frame (big-endian): 0x55 0xAA 0x00, u32 length (n + 23), u16 sequence,
 * u8 type, 20 reserved zero bytes, n payload bytes, 32 bytes HMAC-SHA-256 of
 * bytes 0..29+n (zero without a key), u16 sum of bytes 0..29+n. */
#ifndef BASE_RPC_COM_H
#define BASE_RPC_COM_H
#include "vexo_types.h"
VEXO_EXTERN_C_BEGIN

typedef enum { BRC_REQUEST = 0, BRC_RESPONSE = 1, BRC_NOTIFICATION = 2 } brc_frame_type_e;

#define BRC_HEAD_LEN 7
#define BRC_OVERHEAD 64          /* a frame is payload + 64 bytes */
#define BRC_LEN_MIN 23           /* the smallest length field: no payload */
#define BRC_LEN_MAX 1048542u     /* the largest length field accepted by default */
#define BRC_KEY_LEN 16
#define BRC_COM_KEY_LEN 16
#define BRC_RECV_SLOTS 5
#define BRC_ASYNC_ENTRIES 16
#define BRC_REQUEST_EXPIRED (-2318)
/* What brc_frame_check() finds wrong with a frame. */
#define BRC_FRAME_MALFORMED (-1) /* bad header or length */
#define BRC_FRAME_BAD_SUM (-2)
#define BRC_FRAME_BAD_MAC (-3)

typedef struct brc_hand_s brc_hand_s;

/* A checked frame on its way to "cmmod": the sender's address text and
 * port, the handle and the body (from frame offset 7, owned by the message). */
typedef struct {
    char com_key[BRC_COM_KEY_LEN + 1];
    u16 port;
    brc_hand_s *hand;
    u8 *body;
    u32 len; /* the length field */
} brc_msg_s;

/* port 0: the transport's own peer port. 0 when the whole frame was sent. */
typedef i32 (*brc_send_cb)(brc_hand_s *hand, const char *peer, u16 port, const u8 *frame, u32 len);
/* msg: the posted message (its first field is the sender's address text);
 * respond 1 for a request, 0 for a notification. */
typedef void (*brc_recv_cb)(brc_hand_s *hand, const brc_msg_s *msg, const u8 *payload, u32 len, u16 seqno,
                            const u8 *key, u8 respond);
/* status 0 with the response payload, or -2318 with none on expiry. */
typedef void (*brc_result_cb)(i32 status, const u8 *payload, u32 len, void *user_data, const u8 *key);

/* ---- pure frame functions ------------------------------------------- */
VEXO_API u16 brc_sum16(const u8 *data, u32 len);
/* Writes the frame of n payload bytes into out (n + 64 bytes). */
VEXO_API void brc_frame_write(u8 *out, u16 seqno, u8 type, const u8 *payload, u32 n, const u8 *key);
/* Checks a whole frame: 0 good; BRC_FRAME_MALFORMED (-1) bad header or
 * length; BRC_FRAME_BAD_SUM (-2); BRC_FRAME_BAD_MAC (-3). */
VEXO_API i32 brc_frame_check(const u8 *frame, u32 len, const u8 *key);

/* ---- handle --------------------------------------------------------- */
VEXO_API i32 cr_and_init_brc_hand(brc_send_cb send_cb, brc_recv_cb recv_cb, brc_hand_s **out);
/* 0 set user pointer, 1 read it, 2 set the largest length field accepted
 * (the pointer holds a u32; BRC_LEN_MIN .. BRC_LEN_MAX), 3 whole datagrams
 * (the pointer holds a u32; not 0: every received run is one whole frame,
 * checked alone and dropped otherwise, without reassembly slots). */
VEXO_API i32 brc_control(brc_hand_s *hand, u32 cmd, void *arg);

/* port 0 in the calls below: the transport's peer port; a response then
 * counts from any port of the peer. */
VEXO_API i32 rpc_client_call_async(brc_hand_s *hand, const char *peer, const u8 *payload, u32 len, u32 timeout_s,
                                   brc_result_cb cb, void *user_data, const u8 *key);
VEXO_API i32 rpc_client_call_async_to(brc_hand_s *hand, const char *peer, u16 port, const u8 *payload, u32 len,
                                      u32 timeout_s, brc_result_cb cb, void *user_data, const u8 *key);
/* A notification is signed with the key when one is given. */
VEXO_API i32 rpc_client_call_notify(brc_hand_s *hand, const char *peer, const u8 *payload, u32 len);
VEXO_API i32 rpc_client_call_notify_to(brc_hand_s *hand, const char *peer, u16 port, const u8 *payload, u32 len,
                                       const u8 *key);
VEXO_API i32 rpc_serv_respsond_call(brc_hand_s *hand, const char *peer, const u8 *payload, u32 len, u16 seqno,
                                    const u8 *key);
VEXO_API i32 rpc_serv_respsond_call_to(brc_hand_s *hand, const char *peer, u16 port, const u8 *payload, u32 len,
                                       u16 seqno, const u8 *key);

/* Bytes received from one sender; the slot is chosen by address and port
 * (in the whole-datagram mode, the bytes are one frame). */
VEXO_API i32 brc_data_recv_process(brc_hand_s *hand, const char *peer, const u8 *data, u32 len, const u8 *key);
VEXO_API i32 brc_data_recv_process_from(brc_hand_s *hand, const char *peer, u16 port, const u8 *data, u32 len,
                                        const u8 *key);

VEXO_EXTERN_C_END
#endif
