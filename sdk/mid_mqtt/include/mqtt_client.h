/* The MQTT 3.1 client: the packet codec ("MQIsdp", level 3) and the session
 * client that keeps one broker connection alive on its own thread, with
 * QoS-1 tracking, keep-alive and reconnect back-off. The client moves opaque
 * payload bytes; it knows nothing about their format. */
#ifndef MQTT_CLIENT_H
#define MQTT_CLIENT_H

#include "sys_timer.h"
#include "uni_msg_queue.h"
#include "uni_thread.h"
#include "vexo_tls.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Result codes of the client. */
#define OPRT_MQTT_READ_LARGE_FAILED (-2304)
#define OPRT_MQTT_PARSE_OUT_OF_STATE (-2305)
#define OPRT_MQTT_LARGE_NO_MEMORY (-2306)
#define OPRT_MQTT_NO_BROKER (-2307)
#define OPRT_MQTT_SOCKET_FAILED (-2308)
#define OPRT_MQTT_SOCKET_OPTION_FAILED (-2309)
#define OPRT_MQTT_CONNECT_FAILED (-2310)
#define OPRT_MQTT_TLS_FAILED (-2311)
#define OPRT_MQTT_SHORT_WRITE (-2312)
#define OPRT_MQTT_UNEXPECTED_ACK (-2313)
#define OPRT_MQTT_SUBACK_ID_MISMATCH (-2314)
#define OPRT_MQTT_ALIVE_TIMER_FAILED (-2315)
#define OPRT_MQTT_PACKET_TOO_LARGE (-2316)
#define OPRT_MQTT_PACKET_MALFORMED (-2317)
#define OPRT_MQTT_ACK_TIMEOUT (-2318)
#define OPRT_MQTT_BIND_FAILED (-3021)

/* Packet types (high nibble of the first byte). */
#define MQTT_MSG_CONNECT 1
#define MQTT_MSG_CONNACK 2
#define MQTT_MSG_PUBLISH 3
#define MQTT_MSG_PUBACK 4
#define MQTT_MSG_PUBREC 5
#define MQTT_MSG_PUBREL 6
#define MQTT_MSG_PUBCOMP 7
#define MQTT_MSG_SUBSCRIBE 8
#define MQTT_MSG_SUBACK 9
#define MQTT_MSG_UNSUBSCRIBE 10
#define MQTT_MSG_UNSUBACK 11
#define MQTT_MSG_PINGREQ 12
#define MQTT_MSG_PINGRESP 13
#define MQTT_MSG_DISCONNECT 14

#define MQTT_CLIENT_ID_LEN 50
#define MQTT_USER_NAME_LEN 41
#define MQTT_PASSWD_LEN 17
#define MQTT_RX_BUF_LEN 512
#define MQTT_INFLIGHT_CNT 8
#define MQTT_TOPIC_CNT 2

typedef void (*mqtt_recv_cb)(char *payload, i32 len);
typedef void (*mqtt_pub_result_cb)(i32 op_ret, void *context);
typedef void (*mqtt_conn_cb)(void);
typedef void (*mqtt_disconn_cb)(void);
typedef void (*mqtt_conn_deny_cb)(u8 count);
typedef i32 (*mqtt_permit_cb)(void);
typedef void (*mqtt_update_auth_cb)(void);

typedef i32 (*mqtt_send_fn)(void *ctx, const void *buf, u32 len);

typedef enum {
    MQTT_STAT_RESOLVE = 0,
    MQTT_STAT_SOCK_CONN = 1,
    MQTT_STAT_SEND_CONNECT = 2,
    MQTT_STAT_WAIT_CONNACK = 3,
    MQTT_STAT_SUBSCRIBE = 4,
    MQTT_STAT_WAIT_SUBACK_MORE = 5,
    MQTT_STAT_WAIT_SUBACK_LAST = 6,
    MQTT_STAT_CONNECTED = 7,
    MQTT_STAT_QUIT = 8,
    MQTT_STAT_QUIT_FINISH = 9,
} mqtt_state_e;

typedef struct {
    const char *subcribe_topic;
    const char *client_id;
    const char *user_name;
    const char *passwd;
} mqtt_login_s;

typedef struct {
    u16 msg_id;
    mqtt_pub_result_cb cb;
    void *context;
    u32 send_time; /* uptime seconds */
    u32 timeout;   /* seconds */
} mqtt_inflight_s;

/* What the client keeps beside the specified members: reference count,
 * quit flag, exit signal. */
typedef struct mqtt_hand_priv_s mqtt_hand_priv_s;

/* Shared by the owner's calls, the control thread, and the timer threads
 * ("cmmod": keep-alive; "sys_timer": response time-out, QoS-1 check).
 * Lock order: ack_mutex, then mutex, then sock_mutex. Debug builds assert
 * ack_mutex where the publish table and send queue are written.
 *
 * ack_mutex guards the QoS-1 publish table (inflight_map, inflight[],
 *   ack_timeout_cnt) and the send queue kept beside the handle: read and
 *   written only under it; a slot's callback runs under it.
 * mutex guards the login (user_name, passwd) against mqtt_update_auth while
 *   CONNECT is built, hb_lost_cnt, and the decisions of a close: the switch
 *   to the wake-up hosts (tls_on, cur_hosts, cur_cnt, cur_port, host_pos)
 *   and the state a close leaves; writes of conn_stat happen under it.
 * sock_mutex guards tls and can_send, serialises writes on the socket, and
 *   covers the teardown of fd, send_ctx and local_ip, so no write reaches a
 *   closed socket.
 * Without a lock: stat, conn_stat, fd, send_ctx, can_send, tls_on, wakeup,
 *   local_ip and topics[] are stored and loaded atomically and may be read
 *   anywhere; next_msg_id advances by compare-and-swap. rx_buf, rx_len,
 *   rx_off, server_ip, retry_cnt, deny_cnt, fail_cnt and the resolution
 *   (hosts, host_pos) belong to the control thread. The callbacks, thread,
 *   timers, client_id, clean_session, alive, port and the wake-up table are
 *   set before the control thread starts (the wake-up table before wakeup is
 *   stored) and only read after. */
typedef struct mqtt_hand_s {
    /* codec */
    void *send_ctx;
    mqtt_send_fn send_fn;
    char client_id[MQTT_CLIENT_ID_LEN];
    char user_name[MQTT_USER_NAME_LEN];
    char passwd[MQTT_PASSWD_LEN];
    u8 clean_session;
    u16 next_msg_id;
    u16 alive;
    /* session */
    tls_conn_s *tls;
    u32 tls_on;
    i32 fd;
    u32 server_ip;
    u16 port;
    u32 local_ip;
    mqtt_recv_cb recv_cb;
    mqtt_conn_cb conn_cb;
    mqtt_disconn_cb disconn_cb;
    mqtt_conn_deny_cb conn_deny_cb;
    mqtt_permit_cb permit_cb;
    mqtt_update_auth_cb update_auth_cb;
    thrd_handle_s *thread;
    mutex_handle mutex;
    mutex_handle ack_mutex;
    tm_msg_s *alive_tm;
    timer_id resp_tm;
    u32 stat;
    u32 conn_stat;
    char **hosts;
    u8 host_cnt;
    u8 host_pos;
    u8 retry_cnt;
    u8 deny_cnt;
    char *topics[MQTT_TOPIC_CNT];
    /* One byte more than is ever read, so a packet that ends at the last
     * byte can still be NUL-terminated for delivery. */
    u8 rx_buf[MQTT_RX_BUF_LEN + 1];
    u16 rx_len;
    u16 rx_off;
    u32 ack_timeout_cnt;
    timer_id pub_ack_tm;
    u8 inflight_map;
    mqtt_inflight_s inflight[MQTT_INFLIGHT_CNT];
    u32 fail_cnt;
    mutex_handle sock_mutex;
    u32 can_send;
    i32 wakeup;
    char **wakeup_hosts;
    u8 wakeup_cnt;
    u16 wakeup_port;
    char **cur_hosts;
    u8 cur_cnt;
    u16 cur_port;
    u8 hb_lost_cnt;
    mqtt_hand_priv_s *priv;
} mqtt_hand_s;

/* ---- codec: builders hand one whole packet to send_fn ------------------- */

mqtt_hand_s *mqtt_init(mqtt_hand_s *hand, const char *client_id);
/* An empty or NULL field keeps its value. 0; -2 when a user name or
 * password does not fit its field (40 and 16 characters): nothing changes. */
i32 mqtt_init_auth(mqtt_hand_s *hand, const char *user_name, const char *passwd);
mqtt_hand_s *mqtt_set_alive(mqtt_hand_s *hand, u16 alive);
/* 1; -5 no memory; -2312 short send. */
i32 mqtt_connect(mqtt_hand_s *hand);
/* 1; -1/-2/-3 no memory; -2312 short send. */
i32 mqtt_pub_msg_with_qos(mqtt_hand_s *hand, const char *topic, const u8 *msg, u32 msg_len, u8 retain, u8 qos,
                          u16 msg_id);
/* Identifiers run 1..0xFFFF and wrap to 1: 0 is no valid identifier. */
void mqtt_get_qos_msg_id(mqtt_hand_s *hand, u8 qos, u16 *msg_id);
i32 mqtt_puback(mqtt_hand_s *hand, u16 msg_id);
i32 mqtt_pubrel(mqtt_hand_s *hand, u16 msg_id);
i32 mqtt_subscribe(mqtt_hand_s *hand, const char *topic, u16 *msg_id);
i32 mqtt_unsubscribe(mqtt_hand_s *hand, const char *topic, u16 *msg_id);
i32 mqtt_ping(mqtt_hand_s *hand);
i32 mqtt_keep_alive(mqtt_hand_s *hand);
i32 mqtt_disconnect(mqtt_hand_s *hand);

/* ---- codec: parsers of one complete packet --------------------------------
 * The packet is taken to be 1 + length bytes + remaining length long; a
 * topic or identifier that does not fit inside it yields 0 (and NULL). */
u8 mqtt_num_rem_len_bytes(const u8 *packet);
u32 mqtt_parse_rem_len(const u8 *packet);
u16 mqtt_parse_msg_id(const u8 *packet);
u16 mqtt_parse_pub_topic_ptr(const u8 *packet, const char **topic);
u16 mqtt_parse_pub_topic(const u8 *packet, char *topic);
u32 mqtt_parse_pub_msg_ptr(const u8 *packet, const u8 **msg);
u32 mqtt_parse_publish_msg(const u8 *packet, u8 *msg);

/* ---- session client -------------------------------------------------------- */

i32 create_mqtt_hand(const char **hosts, u8 host_cnt, u16 port, u32 tls_on, const mqtt_login_s *login,
                     u16 alive, mqtt_recv_cb recv_cb, const char **wakeup_hosts, u8 wakeup_cnt,
                     u16 wakeup_port, mqtt_hand_s **out);
i32 mqtt_register_cb(mqtt_hand_s *hand, mqtt_conn_cb conn_cb, mqtt_disconn_cb disconn_cb,
                     mqtt_conn_deny_cb conn_deny_cb, mqtt_permit_cb permit_cb,
                     mqtt_update_auth_cb update_auth_cb);
i32 mqtt_update_auth(mqtt_hand_s *hand, const char *user_name, const char *passwd);
/* The address stored with each host of the table (dotted IPv4 text, "" or
 * NULL for none), in the same order; the client connects to it when the
 * host's name does not resolve. Call before the start. 0; -2; -1 memory. */
i32 mqtt_set_stored_addrs(mqtt_hand_s *hand, const char **addrs, u8 cnt);
i32 mqtt_client_start(mqtt_hand_s *hand, const char *name);
/* Ends the client: returns once its thread no longer runs (at once when
 * called on that thread, which then ends after the current callback).
 * Publishes still waiting for an acknowledgement or in the send queue get
 * their callback with -2318 on the way out, so nobody waits for them for
 * ever; later publishes are refused (-1). The handle is gone afterwards.
 * 0; -2 NULL. */
i32 mqtt_client_quit(mqtt_hand_s *hand);
u32 get_mqtt_conn_stat(mqtt_hand_s *hand);
/* QoS 0 is written at once. QoS 1 with a callback takes one of the 8
 * in-flight slots; when all are taken, and while the session stands, it
 * waits in a FIFO of "mqtt.send_queue" messages (64 by default) and goes out
 * as acknowledgements free slots.
 * One outcome per publish: when the call fails (-1 slots and queue full,
 * not connected, or quitting; -2 arguments; a write error) the callback
 * never runs; when it returns 0 the callback runs exactly once, with 0 on
 * the PUBACK or -2318 on time-out, connection loss or quit (a queued
 * message whose write fails gets that write's error). The callback runs on
 * the client's threads with the client's table lock held: it must not
 * publish. */
i32 mqtt_publish_async(mqtt_hand_s *hand, const char *topic, u8 qos, const u8 *data, u32 len, u32 timeout_s,
                       mqtt_pub_result_cb cb, void *context);
/* 1 when a QoS-1 publish with a callback would be taken now (a free slot or
 * room in the queue), else 0: lets a caller skip preparing a message that
 * would be refused. */
i32 mqtt_publish_can_accept(mqtt_hand_s *hand);
void mq_disconnect(mqtt_hand_s *hand);
void mq_close(mqtt_hand_s *hand);
void mqtt_restart(mqtt_hand_s *hand);
i32 mqtt_get_socket_fd(mqtt_hand_s *hand);
u32 mqtt_get_socket_ip(mqtt_hand_s *hand);
u16 mqtt_get_alive_time_s(mqtt_hand_s *hand);
i32 mqtt_book_wakeup_topic(mqtt_hand_s *hand, const char *topic);
i32 mqtt_book_additional_topic(mqtt_hand_s *hand, const char *topic);
/* For a handle whose client never started. */
void release_mqtt_hand(mqtt_hand_s *hand);

VEXO_EXTERN_C_END

#endif
