/* Smart pairing's controller: feeds every captured frame to the three
 * credential decoders while the transporter hops, locks the radio on the
 * phone's channel once a decoder recognises it (corrected from the
 * access-point list and from beacons), starts over when 30 s pass without
 * progress, and sends authentication frames from a derived MAC to the
 * access points around it. */
#ifndef WF_NW_CFG_H
#define WF_NW_CFG_H

#include "netcfg_module.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Registers smart pairing with the registry: type 0x10010 in start mode 4,
 * else 0x10001. 0, or the registry's error. */
VEXO_API i32 smart_netcfg_init(u32 start_mode);
/* The method's start and stop, run by the registry on "cmmod". A start
 * owns args (netcfg_ap_args_s) from the moment it is called. */
VEXO_API int wf_nw_cfg_start(netcfg_finish_cb finish, void *args, u32 type);
VEXO_API int wf_nw_cfg_stop(u32 type);

/* For the host while smart pairing runs: the soft AP beside sniffing. -1
 * without a running controller, else the work mode's, the MAC's or the
 * soft AP start's result. */
VEXO_API int __ap_netcfg_pre_init(netcfg_ap_args_s *args);
/* The soft-AP name the controller chose; NULL without a controller. */
VEXO_API const char *get_ap_ssid(void);
VEXO_API void set_ap_channel(u8 channel);
/* 6 until set. */
VEXO_API u8 get_ap_channel(void);
/* Stops the hopping: 0, -23 when not hopping, -1 without a controller. */
VEXO_API int stop_smt_timer(void);

VEXO_EXTERN_C_END

#endif
