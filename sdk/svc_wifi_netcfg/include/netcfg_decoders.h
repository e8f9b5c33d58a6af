/* The credential decoders of smart pairing. The sniffer-pairing controller
 * feeds them captured frames and serialises every call: the decoders hold
 * no lock, and their callbacks run inside the parse call that triggers
 * them. Each decoder's record is allocated by its first init and cleared
 * by every later one.
 *
 * Results of the parse entries: 0 progress or completion, -2 no record or
 * a channel outside 1-14, -1 a frame not used, -2816 still collecting. */
#ifndef NETCFG_DECODERS_H
#define NETCFG_DECODERS_H

#include "netcfg_module.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Which decoder recognised a sender. */
enum {
    NETCFG_DECODER_MULTICAST = 0,
    NETCFG_DECODER_STEP_CODED = 1,
    NETCFG_DECODER_AIRKISS = 2,
};

/* Asks the controller to lock the radio on the sender's channel. src_mac and
 * bssid are NULL when the frame came through a mimo report. */
typedef void (*netcfg_lock_chan_cb)(u32 decoder, const u8 *src_mac, const u8 *bssid, u8 channel);

/* The multicast format: the destination MAC 01:00:5E:b1:b2:b3 of each frame
 * carries one three-byte packet. length is not used. */
VEXO_API i32 ez_mc_init(netcfg_lock_chan_cb lock_cb, netcfg_finish_cb finish_cb, u32 type);
VEXO_API i32 ez_mc_parse(const u8 *dst, const u8 *src, const u8 *bssid, u16 length, u8 channel);
VEXO_API void ez_mc_uninit(void);

/* AirKiss broadcast lengths; direction 0 to-DS, 1 from-DS. The result is
 * always reported with type NETCFG_AIRKISS_RESULT. */
VEXO_API i32 ak_bc_init(netcfg_lock_chan_cb lock_cb, netcfg_finish_cb finish_cb, u32 type);
VEXO_API i32 ak_bc_parse(const u8 *src, const u8 *bssid, u16 length, u8 channel, u8 direction);
/* A frame the platform reported without decoding it (rssi, frame type 0-3). */
VEXO_API i32 mimo_ak_bc_parse(s8 rssi, u32 type, u8 unused, u16 length, u8 channel);
VEXO_API void ak_bc_uninit(void);

/* The step-coded broadcast format (password, token and SSID). */
VEXO_API i32 qrb_bc_init(netcfg_lock_chan_cb lock_cb, netcfg_finish_cb finish_cb, u32 type);
VEXO_API i32 qrb_bc_parse(const u8 *src, const u8 *bssid, u16 length, u8 channel, u8 direction);
VEXO_API i32 mimo_qrb_bc_parse(s8 rssi, u32 type, u8 unused, u16 length, u8 channel);
VEXO_API void qrb_bc_uninit(void);

VEXO_EXTERN_C_END

#endif
