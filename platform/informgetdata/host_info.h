// The stand-in's view of the running Linux host: the device's identity and
// live status read from /proc and /sys, in the shape of the operator's
// record. Any thread may call it; the rate figures (speeds, CPU use) compare
// with the previous call under a lock of their own.
#pragma once

#include "informgetdata.h"

// Fills a zeroed record (stations in a calloc'd array, owned by the record).
// Values the host cannot give (PPPoE account, optical figures) stay zero.
// 0, or -1 when the station array cannot be allocated.
int host_info_fill(DeviceInfoRecord* record);
