/* What the DP engine uses of the cloud message layer, as one table: each
 * entry stands for the message-layer function of the same name and has its
 * signature. It starts as the real message layer; tests replace it. An
 * entry set to NULL behaves as "MQTT not connected" (-5890; 0 for
 * get_mqc_conn_stat). */
#ifndef SF_MQC_OPS_H
#define SF_MQC_OPS_H

#include "mqtt_client.h"
#include "uni_base.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

struct cJSON;

typedef struct {
    i32 (*get_mqc_conn_stat)(void);
    i32 (*mqc_app_register_cb)(i32 protocol, i32 (*handler)(struct cJSON *root));
    i32 (*mqc_dp_report_async)(rfc_data_s *report, i32 timeout_s, mqtt_pub_result_cb cb, void *context);
    i32 (*mqc_obj_dp_query)(rfc_data_s *report);
    i32 (*mqc_prot_data_rept_seq)(i32 protocol, const char *json, u8 qos, i32 timeout_s,
                                  mqtt_pub_result_cb cb, void *context);
    /* The gateway's network state: 0 offline, 1 LAN only, 2 cloud. NULL: 2
     * while MQTT is connected, else 1. */
    u8 (*get_gw_nw_status)(void);
    /* How many more publishes the message layer takes now (free in-flight
     * slots plus room in its send queue), asked before a report is built,
     * so that one it would refuse is refused before its text is made and
     * encrypted. NULL, or a negative answer: not known, the publish itself
     * answers. */
    i32 (*mqc_send_room)(void);
} sf_mqc_ops_s;

/* Copies the table (NULL restores the real message layer). */
VEXO_API void sf_set_mqc_ops(const sf_mqc_ops_s *ops);

VEXO_EXTERN_C_END

#endif
