/* Whether the LAN cluster has a live master (kept by the LAN device base). */
#ifndef LINKAGE_LAN_H
#define LINKAGE_LAN_H

#include "lan_dev_base.h"

#endif
