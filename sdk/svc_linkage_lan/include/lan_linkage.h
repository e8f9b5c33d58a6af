/* LAN scene linkage's start, called by the gateway at activation. */
#ifndef LAN_LINKAGE_H
#define LAN_LINKAGE_H

#include "scene_linkage_lan_base.h"

#endif
