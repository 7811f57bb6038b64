#pragma once

#include "efi/efi.h"

// Fills buffer from the firmware's random-number protocol, default algorithm.
EFI_STATUS efi_get_random_bytes(UINTN size, void* buffer);
