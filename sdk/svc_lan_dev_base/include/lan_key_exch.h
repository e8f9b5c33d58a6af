/* Session-key exchange between two LAN devices sharing a 16-byte key: the
 * initiator sends randA (type 3), the responder randB with a proof over
 * randA (type 4), the initiator a proof over randB (type 5); both take
 * AES-128-ECB(psk, randA XOR randB) as the session key. This node runs the
 * responder on TCP 6682 inside the LAN control server's loop; the engine
 * also carries the initiator's operations.
 *
 * Results: -1 wrong message for the state or a wrong proof; -2 bad
 * argument; -3 no memory; -14 send failure; -15 frame or receive error. */
#ifndef LAN_KEY_EXCH_H
#define LAN_KEY_EXCH_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define LAN_KEY_EXCH_PORT 6682
#define LAN_KEY_EXCH_RX_MAX 128

typedef enum {
    LAN_KEY_EXCH_INIT_IDLE = 0,
    LAN_KEY_EXCH_INIT_RANDA_SENT = 2,
    LAN_KEY_EXCH_INIT_PROOF_SENT = 3,
    LAN_KEY_EXCH_INIT_DONE = 4,
    LAN_KEY_EXCH_INIT_FAILED = 5,
    LAN_KEY_EXCH_RESP_WAIT = 10,
    LAN_KEY_EXCH_RESP_RANDB_SENT = 11,
    LAN_KEY_EXCH_RESP_DONE = 12,
    LAN_KEY_EXCH_RESP_FAILED = 13,
} lan_key_exch_state_e;

enum { LAN_KEY_EXCH_INITIATOR = 0, LAN_KEY_EXCH_RESPONDER = 1 };

typedef struct {
    u8 state;
    u8 role;
    i32 socket;
    u8 psk[16];
    u8 randA[16];
    u8 randB[16];
    u8 rx[LAN_KEY_EXCH_RX_MAX];
    u8 session_key[16];
} lan_key_exch_s;

/* phase 0 started, 1 a frame handled, 2 ended (result 0: key16 is the new
 * session key; negative: key16 is the pre-shared key). */
typedef void (*lan_key_exch_result_cb)(const char *context, u8 phase, i32 result, const u8 *key16, u32 peer_ipv4);

VEXO_API i32 lan_key_exch_session_alloc(u8 role, i32 socket, const u8 psk[16], lan_key_exch_s **out);
VEXO_API i32 lan_key_exch_session_free(lan_key_exch_s *exch);
VEXO_API i32 lan_key_exch_send_randA_msg(lan_key_exch_s *exch);
VEXO_API i32 lan_key_exch_on_data_recv(lan_key_exch_s *exch);
VEXO_API i32 lan_key_exch_on_fd_error(lan_key_exch_s *exch);
VEXO_API i32 lan_key_exch_get_session_key(lan_key_exch_s *exch, u8 out[16]);
VEXO_API i32 lan_key_exch_debug_hex_dump(const char *title, u32 width, const u8 *data, u32 len);
VEXO_API i32 lan_key_exch_nodeB_init(lan_key_exch_result_cb cb, const u8 psk[16]);

VEXO_EXTERN_C_END

#endif
