// Random placement of a block in free conventional memory.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

EFI_STATUS stub_alloc_random_slot(uint64_t size, uint64_t alignment, uint64_t* out,
                                  uint32_t seed, EFI_MEMORY_TYPE type, uint64_t lowest,
                                  uint64_t highest);
