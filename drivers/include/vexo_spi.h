/* SPI buses. A bus object (the host's) carries a four-slot table; the library
 * adds a mutex per bus that serialises the transfers of all devices on it, and
 * drives each device's chip-select pin around a transfer when the bus asks
 * for it.
 *
 * A NULL bus, device or table, or an empty init or xfer slot, returns -2
 * without calling anything. */
#ifndef VEXO_SPI_H
#define VEXO_SPI_H

#include "vexo_driver.h"
#include "vexo_os_intf.h"

VEXO_EXTERN_C_BEGIN

/* Five words the driver interprets; the library reads two of them. */
typedef struct {
    u32 word0;
    u32 cs_per_device; /* 1: each device of the bus has its own chip-select pin */
    u32 word2;
    u32 cs_by_library; /* 1: the library drives chip select low around each transfer */
    u32 word4;
} spi_cfg_s;

typedef struct {
    const void *send;
    void *recv;
    u32 len;
} spi_msg_s;

typedef struct spi_bus_s spi_bus_s;

typedef struct {
    i32 (*init)(spi_bus_s *bus, spi_cfg_s *cfg);
    i32 (*xfer)(spi_bus_s *bus, spi_msg_s *msg);
    i32 (*control)(spi_bus_s *bus, u8 cmd, void *arg);
    i32 (*deinit)(spi_bus_s *bus);
} spi_intf_s;

struct spi_bus_s {
    driver_node_s node;
    spi_cfg_s cfg;
    mutex_handle lock; /* created by vexo_spi_bus_init */
    u8 dev_num;        /* devices attached */
    const spi_intf_s *ops;
};

/* The chip-select pin of a device added without one. */
#define SPI_NO_CS_PIN 0xFFu

/* Allocated by vexo_spi_bus_add_device and owned by the caller afterwards. */
typedef struct {
    u8 cs_pin;
    spi_bus_s *bus;
} spi_dev_s;

/* -3 when the bus mutex cannot be created; otherwise the driver's init. */
VEXO_API i32 vexo_spi_bus_init(spi_bus_s *bus);
/* 0 or -3. cs_pin may be NULL; it is used only when the bus has a pin per
 * device, and is then set up as an output. */
VEXO_API i32 vexo_spi_bus_add_device(spi_bus_s *bus, spi_dev_s **dev, const u8 *cs_pin);
/* The driver's result (for several messages the bitwise OR of the results;
 * chip select stays low across them). */
VEXO_API i32 vexo_spi_xfer(spi_dev_s *dev, const void *send, void *recv, u32 len);
VEXO_API i32 vexo_spi_xfer_msg(spi_dev_s *dev, spi_msg_s *msgs, u8 num);
VEXO_API i32 vexo_spi_exchange(spi_dev_s *dev, u16 word, void *recv);
/* -4 on a bus shared by two or more devices; 0 for an empty slot. Neither
 * takes the bus mutex. */
VEXO_API i32 vexo_spi_control(spi_dev_s *dev, u8 cmd, void *arg);
VEXO_API i32 vexo_spi_deinit(spi_dev_s *dev);

VEXO_EXTERN_C_END

#endif
