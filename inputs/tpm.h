// Measurement of boot data into PCR 9.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

enum : uint32_t {
    STUB_EVENT_INITRD = 0,
    STUB_EVENT_LOAD_OPTIONS = 1,
};

EFI_STATUS stub_log_pcr9_event(uint64_t address, uint64_t size, uint32_t kind);
