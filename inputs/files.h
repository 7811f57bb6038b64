// Files named in the raw load options ("initrd=", "dtb="), read whole and
// concatenated into one block of 64 KiB-aligned loader-data pages.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;

// The text-to-device-path interface, once found; kept for the whole boot.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* stub_device_path_from_text;

// key: UTF-16 units without a terminator, key_bytes long. EFI_NOT_READY when
// nothing was named (or only empty files); any other error has been
// reported and every page released. On success the caller owns the pages
// and releases them with stub_release_pages(*size, *address).
EFI_STATUS stub_read_files_from_option(EFI_LOADED_IMAGE_PROTOCOL* loaded, const CHAR16* key,
                                       int key_bytes, uint64_t soft_ceiling,
                                       uint64_t hard_ceiling, uint64_t* address, uint64_t* size);
// May substitute other options; does nothing in this build.
void stub_load_options_hook(const void** options, uint32_t* options_size);
