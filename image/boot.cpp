// The common boot sequence is not built yet: the boot ends after the kernel
// has been decompressed and prepared, and the entry unwinds.
#include "image/boot.h"

#include "firmware/console.h"

EFI_STATUS stub_continue_boot(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL*, uint64_t kernel,
                              char* command_line) {
    stub_log(STUB_LOG_INFO "Kernel decompressed at 0x%lx, command line \"%s\"\n", kernel,
             command_line);
    return EFI_UNSUPPORTED;
}
