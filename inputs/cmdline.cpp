// PLACEHOLDER until the command line lands.
#include "inputs/cmdline.h"

#include "firmware/system_table.h"

EFI_STATUS stub_read_command_line(EFI_LOADED_IMAGE_PROTOCOL*, char** out) {
    void* p = nullptr;
    EFI_STATUS s = stub_bs()->AllocatePool(EfiLoaderData, 1, &p);
    if (efi_is_error(s)) return s;
    *static_cast<char*>(p) = 0;
    *out = static_cast<char*>(p);
    return EFI_SUCCESS;
}
