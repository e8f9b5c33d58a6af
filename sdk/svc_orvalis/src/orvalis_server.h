/* The server role of assisted pairing (orvalis_server.cpp). */
#pragma once

#include "orvalis_internal.h"
#include "uni_module.h"

// Declares the state and entry points of the server role. One orvalis_server_t carries the network
// credentials, the token, the beacon bytes and the timers, and it embeds a linked list with one
// record per client. The server and its peers have separate state sets, so one server stat runs
// beside the progress of several clients.
typedef enum {
    ORVALIS_SERVER_IDLE = 0,
    ORVALIS_SERVER_SEND_BEACON = 1,
    ORVALIS_SERVER_STOP_DISCOVERY = 2,
    ORVALIS_SERVER_GET_TOKEN = 3,
    ORVALIS_SERVER_STARTING = 5,
} orvalis_server_stat_e;

typedef enum {
    ORVALIS_IDLE = 0,
    ORVALIS_RECV_REQ = 2,
    ORVALIS_SEND_ACK = 3,
    ORVALIS_CHECKING = 6,
    ORVALIS_SEND_MQTT = 7,
    ORVALIS_RECV_MQTT = 8,
    ORVALIS_SEND_CHECK = 9,
    ORVALIS_SEND_CFG = 11,
    ORVALIS_RECV_CFG = 12,
} orvalis_peer_stat_e;

struct orvalis_client_node_s {
    orvalis_client_info_t info;
    orvalis_client_node_s *next;
};

struct orvalis_list_s {
    orvalis_client_node_s *head = nullptr;
    mutex_handle mutex = nullptr;
    u16 count = 0;
};

struct orvalis_server_t {
    u8 channel = 0;
    u8 mac[6] = {0};
    u8 beacon_len = 0;
    u8 beacon[32] = {0};
    // The text buffers hold 32, 64 and 16 characters, each with one byte more for the terminator.
    char ssid[33] = {0};
    char passwd[65] = {0};
    char token[17] = {0};
    tm_msg_s *beacon_tm = nullptr;
    tm_msg_s *discover_tm = nullptr;
    tm_msg_s *stop_tm = nullptr;
    u8 token_flag = 0;
    i32 stat = ORVALIS_SERVER_IDLE;
    u32 mode = 0;
    // Guards the clients and every field the receive path reads; the tick
    // holds it while it steps the clients.
    orvalis_list_s client_list;
    void (*finish_cb)(orvalis_server_t *server) = nullptr;
};

i32 orvalis_server_first_start(u32 server_timeout_s, u32 client_timeout_s, const char *token);
// The parameters match the server call in orvalis_frame_parse, which frees its record right after
// that call, so anything to be kept must be copied.
i32 orvalis_server_cmd_process(orvalis_server_t *server, u8 command, orvalis_client_info_t *record);
i32 orvalis_server_add_device(const char *token, const char *uuid);
