// The secure-boot state from the firmware's "SecureBoot" and "SetupMode" and
// the volatile "MokSBStateRT" a preceding boot loader may leave.
#include "inputs/secure_boot.h"

#include <stdint.h>

#include "efi/efi.h"
#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/system_table.h"

namespace {

// Each variable is one byte; a longer one answers EFI_BUFFER_TOO_SMALL. The
// size is set afresh for every read, since GetVariable writes it back.
EFI_STATUS read_byte(const CHAR16* name, const EFI_GUID& vendor, UINT32* attributes,
                     uint8_t* value) {
    UINTN size = 1;
    *value = 0;
    return stub_rt()->GetVariable(name, &vendor, attributes, &size, value);
}

}  // namespace

SecureBootState stub_query_secure_boot_state() {
    uint8_t secure_boot;
    const EFI_STATUS status =
        read_byte(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNKNOWN;
    }

    // An unreadable "SetupMode" keeps its preset 0: not in setup mode.
    uint8_t setup_mode;
    read_byte(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1) return SECURE_BOOT_DISABLED;

    // Only a volatile value counts: a non-volatile one may have been planted
    // in the variable store earlier instead of set by this boot's loader.
    UINT32 attributes = 0;
    uint8_t mok_state;
    if (read_byte(u"MokSBStateRT", SHIM_LOCK_VARIABLE_GUID, &attributes, &mok_state) ==
            EFI_SUCCESS &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return SECURE_BOOT_DISABLED;

    stub_log(STUB_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}
