/* LAN publish/subscribe: topic messages between this device and the other
 * cluster members through the master, over the simple message queue
 * ("LAN_SUBSCRIBE", "LAN_PUBLISH" to the master, "LAN_PUSH" from it). While
 * this device is master, subscriptions and publications go to the host's
 * local callbacks. Topics are cut to 32 characters. Entries and topic
 * services are never removed.
 *
 * Results: 0; -2 bad argument; -3 no memory; -4 no local callback on a
 * master; -8 not JSON; -9 a member missing or of the wrong type. */
#ifndef LAN_PUB_SUB_MQ_H
#define LAN_PUB_SUB_MQ_H

#include <cjson/cJSON.h>

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

#define LAN_PUB_SUB_TOPIC_MAX 32
#define LAN_PUB_SUB_SVC_TAG 0x11223344u

typedef i32 (*lan_sub_handler)(const char *content, void *user_data);

typedef struct {
    char topic[36];
    lan_sub_handler handler;
    void *user_data;
    u32 omit_own; /* 1: pushes whose src_id is this device's id are not delivered */
} lan_sub_cfg_s;

typedef struct lan_pub_node_s lan_pub_node_s;

typedef struct {
    char topic[36];
    i32 (*func_from_remote)(void *object, void *user_data);
    void *user_data;
    u32 omit_own;
    i32 (*func_serail)(void *message, char **text);
    i32 (*func_unserail)(const char *text, void **object);
} lan_pub_sub_topic_cfg_s;

typedef struct {
    u32 tag;
    i32 (*func_serail)(void *message, char **text);
    i32 (*func_unserail)(const char *text, void **object);
    i32 (*func_from_remote)(void *object, void *user_data);
    void *user_data;
    lan_pub_node_s *pub;
} lan_pub_sub_svc_s;

typedef struct {
    const char *topic;
} lan_sub_msg_s;

typedef struct {
    const char *topic;
    char *content; /* FromJson: a new text the caller frees with cJSON_free */
} lan_pub_msg_s;

typedef struct {
    const char *topic;
    char *content; /* FromJson: a new text the caller frees with cJSON_free */
    const char *src_id;
} lan_push_msg_s;

VEXO_API i32 lan_pub_sub_mq_init(void);
VEXO_API i32 lan_pub_sub_mq_add_subscribe_service(const lan_sub_cfg_s *cfg);
VEXO_API i32 lan_pub_sub_mq_add_publish_service(const char *topic, lan_pub_node_s **out);
VEXO_API i32 lan_pub_sub_mq_publish(lan_pub_node_s *handle, const char *content);
VEXO_API void lan_pub_sub_mq_reg_sub_local_cb(i32 (*cb)(const char *topic));
VEXO_API void lan_pub_sub_mq_reg_pub_local_cb(i32 (*cb)(const char *topic, const char *content));
VEXO_API i32 lan_pub_sub_mq_push_local(const char *push_text);
VEXO_API i32 lan_pub_sub_mq_svc_add(const lan_pub_sub_topic_cfg_s *cfg, lan_pub_sub_svc_s **out);
VEXO_API i32 lan_pub_sub_mq_svc_publish(lan_pub_sub_svc_s *svc, void *message);

VEXO_API void lan_pub_sub_mq_sub_msgToJson(const lan_sub_msg_s *msg, char *buf, i32 size);
VEXO_API i32 lan_pub_sub_mq_sub_msgFromJson(const cJSON *json, const char **topic);
VEXO_API void lan_pub_sub_mq_pub_msgToJson(const lan_pub_msg_s *msg, char *buf, i32 size);
VEXO_API i32 lan_pub_sub_mq_pub_msgFromJson(const cJSON *json, lan_pub_msg_s *out);
VEXO_API void lan_pub_sub_mq_push_msgToJson(const lan_push_msg_s *msg, char *buf, i32 size);
VEXO_API i32 lan_pub_sub_mq_push_msgFromJson(const cJSON *json, lan_push_msg_s *out);

/* The "LAN_PUSH" handler, exposed for the fuzz target. */
VEXO_API i32 lan_pub_sub_mq_push_recv(const char *sender_id, const char *text, void *user_data);

VEXO_EXTERN_C_END

#endif
