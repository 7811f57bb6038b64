#pragma once

#include "efi/efi.h"

// The framebuffer description's GUID (e03fc20a-85dc-406e-b90e-4ab502371d95),
// kept in the writable data section.
extern EFI_GUID stub_framebuffer_table_guid;
