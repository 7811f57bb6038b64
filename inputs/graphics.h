// Graphics mode selection and the framebuffer description for the kernel.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "efi/protocols.h"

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

// The running best of the "auto" scan.
struct BestModeTally {
    uint32_t mode;
    uint32_t area;  // width x height, wrapping
    uint8_t bits_per_pixel;
};

// Called by a scan for each mode whose QueryMode succeeded; true ends the
// scan at that mode. The context is a mode number or an address.
typedef bool (*StubModeCallback)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode,
                                 uint64_t context);

// Does the mode match the resolution request? Mode number and context are
// not looked at; they make it a scan callback.
bool stub_mode_fits_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode = 0,
                            uint64_t context = 0);
// The first mode for which the callback returns true, else the context's
// low 32 bits. One information block exists at a time.
uint32_t stub_scan_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, StubModeCallback callback,
                         uint64_t context);
// Folds one mode into the tally; false always, so the scan sees every mode.
bool stub_rank_mode_by_area(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode,
                            BestModeTally* tally);
// Prints the mode's line of the list, marking the mode in force (the low 32
// bits of current); false always.
bool stub_print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode,
                          uint64_t current);
