// The common boot sequence: the set-up steps the kernel needs from the
// firmware, in a fixed order, then the device-tree handover. Only the
// processor check can stop it; every other step is optional.
#include "image/boot.h"

#include <stddef.h>
#include <string.h>

#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"
#include "handover/tree.h"
#include "inputs/event_log.h"
#include "inputs/graphics.h"
#include "inputs/initrd.h"
#include "inputs/options.h"
#include "inputs/processor.h"
#include "inputs/seed.h"

namespace {

constexpr uint64_t kInitrdWindow = 1ull << 47;
constexpr uint64_t kGiB = 1ull << 30;

// The memory-reservation list head; the kernel gives its fields their
// meaning, the boot program writes only zeros.
struct MemreserveEntry {
    uint32_t first;
    uint32_t second;
    uint64_t third;
};
static_assert(sizeof(MemreserveEntry) == 16);
static_assert(offsetof(MemreserveEntry, second) == 4 && offsetof(MemreserveEntry, third) == 8);

void install_memreserve_head() {
    MemreserveEntry* head = nullptr;
    if (efi_is_error(stub_bs()->AllocatePool(EfiLoaderData, sizeof *head,
                                             reinterpret_cast<void**>(&head)))) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    memset(head, 0, sizeof *head);
    if (efi_is_error(stub_bs()->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, head))) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
        stub_bs()->FreePool(head);  // nothing refers to it
    }
}

}  // namespace

EFI_STATUS stub_continue_boot(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded,
                              uint64_t kernel, char* command_line) {
    EFI_STATUS status = stub_vamap_platform_check();
    if (status != EFI_SUCCESS) return status;

    FramebufferInfoTable* framebuffer = stub_framebuffer_table_create();
    if (framebuffer && efi_is_error(stub_configure_display(framebuffer, nullptr))) {
        stub_framebuffer_table_remove(framebuffer);
        framebuffer = nullptr;
    }

    stub_publish_event_log();
    stub_fetch_initrd(loaded, ~0ull, (kernel & ~(kGiB - 1)) + kInitrdWindow, nullptr);
    stub_gather_boot_seed();

    // Firmware that cannot switch its runtime services says so here.
    const auto* properties =
        static_cast<const EFI_RT_PROPERTIES_TABLE*>(stub_lookup_vendor_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (properties &&
        !(properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        opt_novamap = 1;

    install_memreserve_head();

    status = stub_finalize_boot_tree(image, loaded, kernel, command_line);
    stub_framebuffer_table_remove(framebuffer);
    return status;
}
