/* LAN linkage's report entry, called after every DP report. */
#ifndef LAN_LINKAGE_DETECT_H
#define LAN_LINKAGE_DETECT_H

#include "scene_linkage_lan_base.h"

#endif
