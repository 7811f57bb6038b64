// The seed table: random bytes from the firmware, the "RandomSeed" variable
// and an earlier stage's table, handed to the kernel.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

struct BootSeedTable {
    uint32_t size;     // seed bytes that follow
    uint8_t bytes[];
};

EFI_STATUS stub_gather_boot_seed();
