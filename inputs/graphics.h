// Graphics mode selection and the framebuffer description for the kernel.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// 64 packed little-endian bytes; the fields at 0x36 and 0x3a are unaligned.
struct FramebufferInfoTable {
    uint8_t bytes[64];
};
static_assert(sizeof(FramebufferInfoTable) == 64);

FramebufferInfoTable* stub_framebuffer_table_create();
FramebufferInfoTable* stub_framebuffer_table_install();
void stub_framebuffer_table_remove(FramebufferInfoTable* table);
// edid: an optional 128-byte buffer; null on the boot road.
EFI_STATUS stub_configure_display(FramebufferInfoTable* table, uint8_t* edid);
