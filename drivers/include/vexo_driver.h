/* The driver registry. The host creates one driver object per peripheral
 * instance (a record that begins with driver_node_s, followed by its
 * configuration and a pointer to its table of hardware operations) and
 * registers it under a class and a port number; the library finds objects
 * by that pair. Objects are never removed and stay owned by their creator. */
#ifndef VEXO_DRIVER_H
#define VEXO_DRIVER_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Head of every driver object. The registry writes port and cls and owns
 * next. */
typedef struct driver_node_s {
    struct driver_node_s *next;
    u8 port;
    u8 cls;
} driver_node_s;

/* Classes the library itself looks up. */
enum {
    DRIVER_CLASS_PIN = 1,
    DRIVER_CLASS_UART = 2,
    DRIVER_CLASS_I2C = 6,
    DRIVER_CLASS_RTC = 7,
};

/* 0, also when an object with the same class and port is already
 * registered (the first one stays, the new one is not added); -2 for a NULL
 * node or a node that is already registered under another class or port. */
VEXO_API i32 vexo_driver_register(driver_node_s *node, u8 cls, u8 port);

/* The registered object of that class and port, or NULL. */
VEXO_API driver_node_s *vexo_driver_find(u8 cls, u8 port);

VEXO_EXTERN_C_END

#endif
