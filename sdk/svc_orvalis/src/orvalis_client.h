/* The client role of assisted pairing (orvalis_client.cpp). */
#pragma once

#include "netcfg_module.h"
#include "orvalis_internal.h"
#include "uni_module.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

typedef enum {
    ORVALIS_CLIENT_IDLE = 0,
    ORVALIS_CLIENT_SEND_REQ = 1,
    ORVALIS_CLIENT_RECV_ACK = 4,
    ORVALIS_CLIENT_CALC_KEY = 5,
    ORVALIS_CLIENT_RECV_CHECK = 10,
    ORVALIS_CLIENT_RECV_CFG = 12,
    ORVALIS_CLIENT_CONNECT = 13,
} orvalis_client_stat_e;

using orvalis_lock_cb = i32 (*)(void);

struct orvalis_client_t {
    tm_msg_s *cfg_tm = nullptr;
    tm_msg_s *second_tm = nullptr;
    tm_msg_s *configTimeoutTm = nullptr;
    u32 timeout = 0;  // config timeout in seconds, 0 none
    wifi_ap_info_s ap{};
    u8 auth_key[16] = {0};
    u8 started = 0;
    u8 finished = 0;  // the finish callback was called
    bool second = false;  // made for the second mode
    u8 ra[16] = {0};
    orvalis_client_info_t info{};
    netcfg_cred_s cred{};
    orvalis_lock_cb lock_cb = nullptr;
    netcfg_finish_cb finish_cb = nullptr;
    orvalis_connect_cb connect_cb = nullptr;
    netcfg_sniffer_intf_s *sniffer = nullptr;
    netcfg_transporter_intf_s *transporter = nullptr;
    // Received messages (sniffer thread) and the tick ("cmmod") both change
    // the state and the record.
    mutex_handle mutex = nullptr;
};

i32 orvalis_init(orvalis_lock_cb lock_cb, netcfg_finish_cb finish_cb, netcfg_sniffer_intf_s *sniffer,
                 netcfg_transporter_intf_s *transporter);
i32 orvalis_client_cmd_process(orvalis_client_t *client, u8 command, const orvalis_client_info_t *record,
                               const u8 *blob, u32 blob_len);
i32 orvalis_beacon_check(orvalis_client_t *client, const u8 *frame, u32 len, s8 rssi);
i32 orvalis_client_cfg_data_parse(netcfg_cred_s *cred, const u8 *data, u32 len);
