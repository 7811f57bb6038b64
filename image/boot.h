#pragma once

#include <stdint.h>

#include "efi/efi.h"

// The boot after decompression: set-up steps, device tree, exit from boot
// services and the jump. Returns only when the boot has failed.
EFI_STATUS stub_continue_boot(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded,
                              uint64_t kernel, char* command_line);
