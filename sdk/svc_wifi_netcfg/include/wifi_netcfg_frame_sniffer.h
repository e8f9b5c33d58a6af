/* The frame sniffer: shares the radio's monitor mode among the pairing
 * methods. The platform hands every captured frame to one callback, which
 * passes it on to each registered and started user, the most recently
 * registered first. Users are told apart by their pairing type. */
#ifndef WIFI_NETCFG_FRAME_SNIFFER_H
#define WIFI_NETCFG_FRAME_SNIFFER_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Called with the sniffer's lock held: inside it only stop(1) and the two
 * all-other operations with no_lock 1 may be used. The result is ignored. */
typedef int (*sniffer_user_cb)(void *user_data, const u8 *frame, u16 len, s8 rssi);

/* Copied on registration, so the record may live anywhere. */
typedef struct {
    sniffer_user_cb cb;
    void *user_data;
} sniffer_user_s;

typedef struct {
    /* 1 while the platform sniffer is switched on by the sniffer; read it
     * with wifi_netcfg_sniffer_is_on (it changes on other threads). */
    u8 sniffer_on;
    /* 0; -2 type taken or NULL user; -3 no memory. */
    int (*reg)(u32 type, const sniffer_user_s *user);
    /* 0, also when no user has the type. */
    int (*start)(u32 type);
    /* Stops every user and switches the platform sniffer off: at once, or
     * through "cmmod" when in_callback is 1. */
    int (*stop)(u8 in_callback);
    int (*unreg)(u32 type);
    int (*start_all_other)(u32 type, u8 no_lock);
    int (*stop_all_other)(u32 type, u8 no_lock);
} netcfg_sniffer_intf_s;

VEXO_API int WifiNetcfgFrameSnifferSessionInit(void);
VEXO_API int WifiNetcfgFrameSnifferSessionUnInit(void);
VEXO_API int destroyWifiNetcfgFrameSniffer(void);
/* NULL when no session exists. */
VEXO_API netcfg_sniffer_intf_s *getWifiNetcfgFrameSniffer(void);
/* 1 while the sniffer has the platform sniffer on; 0 also without a session. */
VEXO_API u8 wifi_netcfg_sniffer_is_on(void);

/* The platform callback (the platform's sniffer thread). */
VEXO_API void snifferCb(const u8 *frame, u16 len, s8 rssi);

/* Mode handlers of the pairing registry. Plain smart pairing: sniffer work
 * mode and the callback installed. */
VEXO_API int WifiNetcfgFrameSnifferEnable(void);
/* Beside a running soft AP: channel 6, waits (up to 101 polls) for the soft
 * AP's work mode, then installs the callback without changing the mode. */
VEXO_API int WifiNetcfgFrameSnifferCallbackSet(void);

VEXO_EXTERN_C_END

#endif
