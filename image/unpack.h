// Decompression of the payload and preparation of the kernel image.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "image/workspace_size.h"

// Exactly one Zstandard decompression context.
inline constexpr uint64_t STUB_UNPACK_WORKSPACE_SIZE = STUB_ZSTD_DCTX_SIZE;

extern uint64_t stub_unpack_workspace;

EFI_STATUS stub_unpack_prepare(uint64_t* size);
EFI_STATUS stub_unpack_image(uint64_t destination, uint64_t capacity);
void stub_sync_caches_after_unpack(uint64_t base, uint64_t image_size);
void stub_protect_image_ranges(uint64_t base, uint32_t image_size, uint32_t code_length);
