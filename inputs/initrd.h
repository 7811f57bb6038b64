// The initial RAM disk: from a boot loader's load-file-2 provider, else from
// "initrd=" files; measured and published for the kernel.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

struct InitrdLocationTable {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(InitrdLocationTable) == 16);

EFI_STATUS stub_fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL* loaded, uint64_t soft_ceiling,
                             uint64_t hard_ceiling, InitrdLocationTable** out);
