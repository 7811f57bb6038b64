// The entry point that the firmware calls: the first half of the boot road,
// up to the decompressed kernel, then the common boot sequence.
#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/placement.h"
#include "firmware/system_table.h"
#include "image/boot.h"
#include "image/unpack.h"
#include "inputs/cmdline.h"
#include "inputs/options.h"
#include "inputs/random.h"

namespace {

constexpr uint64_t kKaslrAlign = 0x10000;
constexpr uint64_t kFixedAlign = 0x200000;

// Holds the workspace (from stub_unpack_prepare) and then the kernel's pages.
EFI_STATUS place_and_unpack(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded,
                            char* command_line) {
    uint64_t size = 0;
    EFI_STATUS status = stub_unpack_prepare(&size);
    if (efi_is_error(status)) return status;

    uint32_t seed = 0xffffffff;
    uint64_t alignment = kKaslrAlign;
    if (opt_nokaslr) {
        alignment = kFixedAlign;
        stub_log(STUB_LOG_INFO "KASLR disabled on kernel command line\n");
    } else {
        // A failed call may have written into seed; the placement takes it as it is.
        status = efi_get_random_bytes(sizeof seed, &seed);
        if (efi_is_error(status)) {
            if (status == EFI_NOT_FOUND)
                stub_log(STUB_LOG_INFO "EFI_RNG_PROTOCOL unavailable\n");
            else
                stub_log(STUB_LOG_ERROR "ERROR: efi_get_random_bytes() failed (0x%lx)\n", status);
            opt_nokaslr = 1;
        }
    }

    uint64_t kernel = 0;
    status = stub_alloc_random_slot(size, alignment, &kernel, seed, EfiLoaderCode, 0,
                                    STUB_ADDRESS_CEILING);
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory\n");
        stub_release_pages(STUB_UNPACK_WORKSPACE_SIZE, stub_unpack_workspace);
        return status;
    }

    status = stub_unpack_image(kernel, size);  // releases the workspace
    if (!efi_is_error(status)) status = stub_continue_boot(image, loaded, kernel, command_line);
    stub_release_pages(size, kernel);
    return status;
}

}  // namespace

extern "C" EFI_STATUS stub_unpack_and_boot(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
    stub_system_table_ref = system_table;

    EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
    EFI_STATUS status = stub_bs()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                  reinterpret_cast<void**>(&loaded));
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to locate parent's loaded image protocol\n");
        return status;
    }

    char* command_line = nullptr;
    status = stub_read_command_line(loaded, &command_line);
    if (efi_is_error(status)) return status;

    stub_log(STUB_LOG_INFO "Decompressing Tovra Kernel...\n");
    status = place_and_unpack(image, loaded, command_line);
    stub_bs()->FreePool(command_line);
    return status;
}
