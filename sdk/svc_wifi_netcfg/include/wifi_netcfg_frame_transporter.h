/* The channel-hopping frame transporter: walks the radio over the channels
 * where access points were found, 110 ms each, and calls its transportees
 * (by pairing type) on every hop and 60 ms later, so pairing methods can
 * send frames on each candidate channel. A method that finds its sender
 * locks the channel; pairing's end stops the hopping. */
#ifndef WIFI_NETCFG_FRAME_TRANSPORTER_H
#define WIFI_NETCFG_FRAME_TRANSPORTER_H

#include "vexo_os_intf.h"

VEXO_EXTERN_C_BEGIN

/* Called on "sys_timer" with the transporter's lock held: it must not call
 * the transporter's operations. Non-zero results are only logged. */
typedef int (*transportee_cb)(void *user_data, u8 channel);

typedef struct {
    transportee_cb hop_cb;       /* each hop, with the channel (0 while locked) */
    transportee_cb channel_cb;   /* right after hop_cb, same channel */
    transportee_cb dwell_end_cb; /* 60 ms after each hop, channel 0; not while locked */
    void *user_data;
} transportee_s;

typedef struct {
    /* 0; -2 type present; -3 no memory. NULL registers no callbacks. */
    int (*reg)(u32 type, const transportee_s *t);
    /* 0; -2 no such type; -23 while not hopping. */
    int (*start)(u32 type);
    /* 1 while hopping and the type is started. */
    int (*is_run)(u32 type);
    int (*unreg)(u32 type);
    /* 1 stays on the current channel, 0 hops on from it; -23 while not hopping. */
    int (*lock_channel)(u8 lock);
    /* Stops hopping; transportees stay registered, not started. */
    int (*stop_transporter)(void);
    /* The scan's list, owned by the transporter (callers may update entries). */
    int (*get_ap_info)(wifi_ap_info_s **list_out, u32 *count_out);
} netcfg_transporter_intf_s;

VEXO_API int WifiNetcfgFrameTransporterSessionInit(void);
VEXO_API int WifiNetcfgFrameTransporterSessionUninit(void);
VEXO_API int destroyWifiNetcfgFrameTransporter(void);
/* NULL when no session exists. */
VEXO_API netcfg_transporter_intf_s *getWifiNetcfgFrameTransporter(void);
/* Mode handler: station mode, scan, hop list, hopping started. */
VEXO_API int wifiNetcfgFrameTransporterChannelInitAndStart(void);
/* true while hopping with every transportee started. */
VEXO_API bool wifiNetcfgFrameTransporterHasTransportee(void);
VEXO_API int getListCount(void);

VEXO_EXTERN_C_END

#endif
