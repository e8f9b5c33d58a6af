/* A UDP RPC endpoint: JSON-RPC methods served and called over one UDP
 * socket, framed by the RPC frame layer, payloads optionally encrypted with
 * AES-128-ECB (PKCS#7) under the endpoint key, which also signs the frames. */
#ifndef RPC_UDP_H
#define RPC_UDP_H
#include "base_rpc_com.h"
#include "json_rpc.h"
#include "uni_hashmap.h"
#include "uni_thread.h"
#include "vexo_os_intf.h"
VEXO_EXTERN_C_BEGIN

typedef enum { RPC_CLIENT = 0, RPC_SERVER = 1, RPC_LOOPBACK = 2, RPC_LAN = 3 } rpc_type_e;

#define RPC_FLAG_ENCRYPT 0x04u
#define RPC_FLAG_KEEP_REQUEST 0x40u
#define RPC_LAN_PORT 6608
#define RPC_INLINE_BUF 256
#define RPC_NO_REPLY (-10)
#define RPC_ERROR_REPLY (-11)
/* A call that could not be made: an argument missing, no memory or
 * semaphore, a frame too long for a LAN datagram, or the send failed. */
#define RPC_CALL_FAILED (-3)

typedef void (*rpc_method_cb)(jrpc_s *request, void *user_data, unw_ip_addr sender, jrpc_s *response);
typedef void (*rpc_async_result_cb)(i32 result, jrpc_s *reply, void *user_data);

typedef struct {
    const char *name; /* the caller's text, not copied */
    void *user_data;
    rpc_method_cb handler;
} rpc_method_s;

typedef struct {
    i32 socket;
    u32 flags;
    THRD_HANDLE thread;
    u32 type; /* rpc_type_e */
    brc_hand_s *brc;
    mutex_handle mutex;
    unw_ip_addr peer_addr;
    u32 peer_port;
    u8 key[16];
    hashmap_s *methods;
    u16 buf_size;
    u8 *buf;
    u8 inline_buf[RPC_INLINE_BUF];
} vexo_rpc_s;

VEXO_API i32 vexo_rpc_init(vexo_rpc_s *rpc, u32 type, const char *host);
VEXO_API i32 vexo_rpc_run(vexo_rpc_s *rpc, u32 stack, u32 priority);
/* 0 buffer size (grow only), 1 host text, 2 encryption on, 3 key (16
 * bytes), 6 keep the request of a synchronous call. */
VEXO_API i32 vexo_rpc_control(vexo_rpc_s *rpc, u32 cmd, void *arg);
VEXO_API i32 vexo_rpc_host_custom_set(vexo_rpc_s *rpc, const char *host);
VEXO_API i32 vexo_rpc_method_register(vexo_rpc_s *rpc, const char *name, rpc_method_cb handler, void *user_data);

VEXO_API i32 vexo_rpc_call_sync(vexo_rpc_s *rpc, jrpc_s *request, jrpc_s *response, u32 timeout_s);
VEXO_API i32 vexo_rpc_call_async(vexo_rpc_s *rpc, jrpc_s *request, rpc_async_result_cb cb, void *user_data,
                                 u32 timeout_s);
VEXO_API i32 vexo_rpc_call_notify(vexo_rpc_s *rpc, jrpc_s *request);

/* The same calls to an explicit peer under an explicit key (none: no HMAC,
 * no encryption), so concurrent callers never share a setting. */
typedef struct {
    unw_ip_addr addr;
    u16 port;
    const u8 *key;
} rpc_target_s;
VEXO_API i32 vexo_rpc_call_sync_to(vexo_rpc_s *rpc, const rpc_target_s *to, jrpc_s *request, jrpc_s *response,
                                   u32 timeout_s);
VEXO_API i32 vexo_rpc_call_async_to(vexo_rpc_s *rpc, const rpc_target_s *to, jrpc_s *request,
                                    rpc_async_result_cb cb, void *user_data, u32 timeout_s);
VEXO_API i32 vexo_rpc_call_notify_to(vexo_rpc_s *rpc, const rpc_target_s *to, jrpc_s *request);

/* The first count bytes of the receive buffer, from sender:port. */
VEXO_API i32 rpc_data_recv_process(vexo_rpc_s *rpc, unw_ip_addr sender, u32 port, u32 count);
/* As above, checked under key (none: unchecked) instead of the endpoint's. */
VEXO_API i32 rpc_data_recv_process_key(vexo_rpc_s *rpc, unw_ip_addr sender, u32 port, u32 count, const u8 *key);

VEXO_API char *rpc_inet_ntoa_r(unw_ip_addr addr, char *buf, i32 size);

VEXO_EXTERN_C_END
#endif
