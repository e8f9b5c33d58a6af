/* The library's start-up: the one call a host makes before any product
 * initialisation, and the resolver hooks it hands the DNS cache. */
#ifndef VEXO_IOT_COM_API_H
#define VEXO_IOT_COM_API_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define IOT_SYS_ENV_LEN 20
#define IOT_LOG_SEQ_PATH_LEN 32

typedef struct {
    i32 init_db;                              /* 1: open the record store in the storage directory */
    char sys_env[IOT_SYS_ENV_LEN];            /* environment text for the online log; may be empty */
    char log_seq_path[IOT_LOG_SEQ_PATH_LEN];  /* directory of the sequenced logs */
} iot_init_params_s;

/* Brings the base services up in order; 0 or the code of the first step
 * that failed (what earlier steps started stays in place). params may be
 * NULL: the record store is then opened in path and the logs kept there. */
VEXO_API i32 vexo_iot_init_params(const char *path, const iot_init_params_s *params);
/* Opens only the record store in path (for hosts that pass init_db 0). */
VEXO_API i32 vexo_iot_kv_flash_init_param(const char *path);

/* Resolver over the cloud DNS service and priority saver, the hooks the DNS
 * cache gets at start-up. */
VEXO_API i32 __query_dns_cb(const char *host, u32 *ip);
VEXO_API i32 __save_dns_info(i32 prio, i32 region);
/* Alternative resolver over the HTTP-DNS service; nothing installs it. */
VEXO_API i32 __query_custom_dns_cb(const char *host, u32 *ip);
/* The TLS adapter's event hook: event 0 (server certificate failed
 * verification) fetches the endpoints and certificates anew once online. */
VEXO_API void __vx_tls_event_cb(i32 event, i32 arg);

/* Test seam: called after each start-up step (1 to 12) with its result;
 * what it returns is taken as the step's result. NULL removes it. */
typedef i32 (*vexo_iot_init_step_hook)(u32 step, i32 result);
VEXO_API void vexo_iot_set_init_step_hook(vexo_iot_init_step_hook hook);

VEXO_EXTERN_C_END

#endif
