// The processor check that decides whether the runtime services are
// remapped, and the SMBIOS access behind it.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "efi/protocols.h"

EFI_STATUS stub_vamap_platform_check();
const EFI_SMBIOS_TABLE_HEADER* stub_smbios_first_of_type(uint8_t type);
// field: one of the record's string-number bytes.
const char* stub_smbios_record_string(const EFI_SMBIOS_TABLE_HEADER* record,
                                      const uint8_t* field);
