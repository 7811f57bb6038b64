// The one reference to the firmware's system table, written by the entry
// point before anything else and read by every part of the boot program.
#pragma once

#include "efi/efi.h"

extern EFI_SYSTEM_TABLE* stub_system_table_ref;

// Set once the program has started to leave boot services: from then on the
// runtime's copy and fill no longer call the firmware.
extern bool stub_boot_services_gone;

inline EFI_BOOT_SERVICES* stub_bs() { return stub_system_table_ref->BootServices; }
inline EFI_RUNTIME_SERVICES* stub_rt() { return stub_system_table_ref->RuntimeServices; }

// The boot services while they can still be called, else null.
inline EFI_BOOT_SERVICES* stub_boot_services() {
    if (stub_boot_services_gone || !stub_system_table_ref) return nullptr;
    return stub_system_table_ref->BootServices;
}
