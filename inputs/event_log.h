// A copy of the firmware's measurement event log for the kernel.
#pragma once

#include <stdint.h>

#pragma pack(push, 1)
struct EventLogCopyTable {
    uint32_t log_size;
    uint32_t final_events_size;
    uint8_t format;
    uint8_t log[];
};
#pragma pack(pop)
static_assert(sizeof(EventLogCopyTable) == 9);

void stub_publish_event_log();
