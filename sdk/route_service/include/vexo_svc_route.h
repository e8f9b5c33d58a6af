/* Router service: the host's router application and the cloud exchange
 * router matters (client stations, scanned networks, the repeater's source
 * and hotspots, router passwords) over cloud messages, and per-station
 * settings as a string DP of the gateway. */
#ifndef VEXO_SVC_ROUTE_H
#define VEXO_SVC_ROUTE_H

#include <cjson/cJSON.h>

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

typedef enum {
    VX_ROUTE_CMD_GET_ONLINE_LIST = 1,
    VX_ROUTE_CMD_GET_WIFI_LIST = 3,
} route_cmd_e;

typedef struct {
    char name[64];
    char mac[19];
} route_online_item_s;

typedef struct {
    char name[64];
    u32 encrypted;
    u8 signal_strength;
} route_wifi_item_s;

typedef struct {
    u8 wifiType;
    char ssid[64];
    char pwd[64];
} route_hotspot_item_s;

typedef struct {
    u32 allowNetwork;
    u32 speedLimit;
    i32 maxUpSpeed;
    i32 maxDownSpeed;
} route_sta_cfg_s;

/* Any slot may be NULL. */
typedef struct {
    void (*cmd_handle_cb)(route_cmd_e cmd);
    void (*get_source_cb)(void);
    void (*set_source_cb)(const char *ssid, const char *pwd);
    void (*get_hotspot_cb)(void);
    void (*set_hotspot_cb)(const route_hotspot_item_s *items, u16 count);
    void (*query_pwd_cb)(int net_id);
    void (*set_pwd_cb)(int net_id, const char *pwd);
} route_cbs_intf_s;

/* kind 1 network access, 2 speed-limit switch, 3 upload limit, 4 download
 * limit, 5 no known setting (value 0). */
typedef struct {
    void (*sta_cmd_cb)(int kind, const char *mac, int value);
} route_sta_cmd_cb;

/* Call before the cloud session starts: the first handler registered for a
 * protocol is the one that receives it. */
VEXO_API i32 vexo_route_service_init(const route_cbs_intf_s *cbs, const route_sta_cmd_cb *sta_cb);

VEXO_API i32 vexo_route_rept_online_list(u16 count, const route_online_item_s *items);
VEXO_API i32 vexo_route_rept_wifi_list(u16 count, const route_wifi_item_s *items);
VEXO_API i32 vexo_route_rept_source(const char *ssid, const char *pwd);
VEXO_API i32 vexo_route_rept_hotspot(const route_hotspot_item_s *items, u16 count);
VEXO_API i32 vexo_route_rept_pwd(int net_id, const char *pwd);

VEXO_API i32 vexo_route_rept_sta_allow_net(const char *mac, int allow, int dp_id);
VEXO_API i32 vexo_route_rept_sta_limit(const char *mac, int on, int dp_id);
VEXO_API i32 vexo_route_rept_sta_up_limit(const char *mac, int limit, int dp_id);
VEXO_API i32 vexo_route_rept_sta_down_limit(const char *mac, int limit, int dp_id);
VEXO_API i32 vexo_route_rept_sta_all(const char *mac, const route_sta_cfg_s *cfg, int dp_id);

/* 0; -2 NULL text, -1 no station callback, -8 not JSON or without "mac". */
VEXO_API i32 vexo_route_sta_data_parse(const char *text);

/* The cloud's router commands (protocol 64); 0, -2 or -8. */
VEXO_API i32 iot_mqc_custom_data_handler_cb(cJSON *root);

VEXO_EXTERN_C_END

#endif
