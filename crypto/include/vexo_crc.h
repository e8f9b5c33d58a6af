/* Checksums: CRC-32 (ISO-HDLC, the Ethernet/zlib CRC) with a running form,
 * CRC-16/MODBUS and CRC-8/MAXIM-DOW. They allocate nothing, keep no state
 * and may be called from any thread. */
#ifndef VEXO_CRC_H
#define VEXO_CRC_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Running CRC-32: finish(update(init(), bytes)) over any split of the bytes
 * gives the CRC of the whole. A NULL or empty span leaves the value as is. */
VEXO_API u32 hash_crc32i_init(void);
VEXO_API u32 hash_crc32i_update(u32 crc, const void *data, u32 len);
VEXO_API u32 hash_crc32i_finish(u32 crc);
/* CRC-32 of one span; 0 for no bytes, 0xCBF43926 for "123456789". */
VEXO_API u32 hash_crc32i_total(const void *data, u32 len);

/* CRC-16/MODBUS (reflected 0xA001, start 0xFFFF, no final complement);
 * 0xFFFF for no bytes. */
VEXO_API u16 get_crc_16(const u8 *data, u16 len);
/* CRC-8/MAXIM-DOW, the 1-Wire CRC (reflected 0x8C, start 0); 0 for no bytes. */
VEXO_API u8 get_crc_8(const u8 *data, u16 len);

VEXO_EXTERN_C_END

#endif
