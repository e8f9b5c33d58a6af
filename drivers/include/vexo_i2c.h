/* I2C buses: wrappers over a host driver's four-slot table, and a software
 * (bit-banged) master of the library's own on two pins of the pin driver.
 * The host registers hardware buses itself (class 6); a software bus is
 * created with vexo_sw_i2c_register, found with vexo_driver_find(6, port) and
 * started with vexo_i2c_init.
 *
 * A NULL object or table returns -2 without calling anything; an empty slot
 * returns -1. */
#ifndef VEXO_I2C_H
#define VEXO_I2C_H

#include "vexo_driver.h"

VEXO_EXTERN_C_BEGIN

/* i2c_msg_s.flags */
#define I2C_FLAG_RD 0x0001u         /* read into buf; without it buf is written */
#define I2C_FLAG_ADDR_10BIT 0x0004u /* addr is a 10-bit address */
#define I2C_FLAG_NO_START                                                                  \
    0x0010u                           /* no (repeated) start and no address: continues the \
                                         previous message */
#define I2C_FLAG_IGNORE_NACK 0x0020u  /* a missing acknowledge does not end the transfer */
#define I2C_FLAG_NO_READ_ACK 0x0040u  /* no acknowledge bit after received bytes */
#define I2C_FLAG_NO_WRITE_ACK 0x0080u /* the acknowledge bit after written bytes is not clocked */

/* The software master consumes a message as it runs (buf advances, len counts
 * down), so after a failure the messages show how far the transfer got. */
typedef struct {
    u16 addr;
    u16 flags;
    u16 len;
    u8 *buf;
} i2c_msg_s;

typedef struct i2c_dev_s i2c_dev_s;

typedef struct {
    i32 (*init)(i2c_dev_s *dev, u32 *cfg);
    i32 (*xfer)(i2c_dev_s *dev, i2c_msg_s *msgs, u8 num);
    i32 (*control)(i2c_dev_s *dev, u8 cmd, void *arg);
    i32 (*deinit)(i2c_dev_s *dev);
} i2c_intf_s;

struct i2c_dev_s {
    driver_node_s node;
    u32 cfg; /* the driver's */
    const i2c_intf_s *ops;
};

/* Software master settings. delay is a raw spin count for
 * vexo_soft_i2c_delay (0 runs the bus as fast as the pins allow); timeout is
 * the number of extra polls of a clock line a slave holds low. */
typedef struct {
    u8 sda;
    u8 scl;
    u32 delay;
    u32 timeout;
} sw_i2c_cfg_s;

/* 0; -1 when the port already has an I2C object; -3 no memory; -2 NULL cfg. */
VEXO_API i32 vexo_sw_i2c_register(u8 port, const sw_i2c_cfg_s *cfg);

VEXO_API i32 vexo_i2c_init(i2c_dev_s *dev);
/* For the software master: 0, or -1 when an address or written byte was not
 * acknowledged (unless ignored) or a slave held the clock past the timeout;
 * the bus is stopped in every case. */
VEXO_API i32 vexo_i2c_xfer(i2c_dev_s *dev, i2c_msg_s *msgs, u8 num);
VEXO_API i32 vexo_i2c_control(i2c_dev_s *dev, u8 cmd, void *arg);
VEXO_API i32 vexo_i2c_deinit(i2c_dev_s *dev);
VEXO_API i32 vexo_i2c_master_send(i2c_dev_s *dev, u16 addr, u16 flags, const u8 *data, u16 len);
VEXO_API i32 vexo_i2c_master_recv(i2c_dev_s *dev, u16 addr, u16 flags, u8 *buf, u16 len);

/* Busy-waits n passes of an 8-bit counter loop; the host calibrates n for its
 * CPU. The result carries no meaning. */
VEXO_API i32 vexo_soft_i2c_delay(u32 n);

VEXO_EXTERN_C_END

#endif
