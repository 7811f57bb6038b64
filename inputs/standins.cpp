// Stand-ins for the boot inputs still to be built: each reports that
// nothing is available, so the boot goes on without that input.
#include "inputs/event_log.h"
#include "inputs/graphics.h"
#include "inputs/seed.h"

EFI_STATUS stub_gather_boot_seed() { return EFI_NOT_FOUND; }

void stub_publish_event_log() {}

FramebufferInfoTable* stub_framebuffer_table_create() { return nullptr; }
FramebufferInfoTable* stub_framebuffer_table_install() { return nullptr; }
void stub_framebuffer_table_remove(FramebufferInfoTable*) {}
EFI_STATUS stub_configure_display(FramebufferInfoTable*, uint8_t*) { return EFI_NOT_FOUND; }
