// The device-tree handover: the kernel's tree, its "/chosen" properties, the
// exit from boot services and the jump.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// Returns only when the handover failed.
EFI_STATUS stub_finalize_boot_tree(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded,
                                   uint64_t image_base, const char* command_line);
// The firmware's device-tree table when its header is valid, else null.
const void* stub_find_firmware_tree(uint64_t* size);
uint32_t stub_read_be32(const void* address);
