/* The direct cloud connection of a device that is not activated yet: one
 * temporary MQTT session, identified by the device id and a key the host
 * supplies, that waits for the cloud's answer (protocol 46: region, pairing
 * token, environment), ends itself and hands the host the three values as
 * one 14-character text: region[2] token[8] env[4] (a shorter environment
 * ends the text early). Runs at most once per process. */
#ifndef DIRECT_CONNECT_VEXO_H
#define DIRECT_CONNECT_VEXO_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define DIRECT_CONNECT_RESULT_LEN 14

typedef struct {
    const char *id;  /* device id: topic suffix and part of the client id */
    const char *key; /* 16-character key: broker password and payload key */
    u32 reserved;
    const char *env; /* environment used when the answer names none */
    void (*result_cb)(const char *result);
} direct_connect_param_s;

/* The texts the record points to must stay valid while the session lives.
 * -2 NULL record or member; 0 when a start was attempted before (nothing
 * else happens); else the start's result: 0, -1 no broker for the URL/TLS
 * mode, -3 no memory, or the client's or the message registration's code. */
VEXO_API i32 direct_connect_vexo_cloud(const direct_connect_param_s *param);

/* 1 while the session is connected, else 0. */
VEXO_API i32 mqtt_direct_connected(void);

VEXO_EXTERN_C_END

#endif
