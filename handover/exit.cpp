// Leaving boot services: the final memory map and its "/chosen" geometry,
// the runtime regions' virtual addresses, ExitBootServices with its one
// retry, the switch to the virtual map and the jump into the kernel.
//
// From reading the final map to a successful ExitBootServices nothing is
// allocated, freed or printed, so the map key stays current: the runtime map
// exists beforehand, the tree's placeholders have their final lengths, and
// the retry reads into the same record.
#include "handover/exit.h"

#include <libfdt.h>
#include <string.h>

#include "efi/guids.h"
#include "firmware/system_table.h"
#include "handover/kernel_entry.h"
#include "inputs/options.h"
#include "inputs/pci.h"

namespace {

constexpr uint64_t kFirstVirtual = 0x20000000;
constexpr uint64_t kFrame = 0x10000;       // 64 KiB
constexpr uint64_t kLargeFrame = 0x200000;  // 2 MiB

uint64_t round_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

EFI_MEMORY_DESCRIPTOR* descriptor_at(EFI_MEMORY_DESCRIPTOR* first, uint64_t offset) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(first) + offset);
}

bool is_runtime(const EFI_MEMORY_DESCRIPTOR* d) { return d->Attribute & EFI_MEMORY_RUNTIME; }

}  // namespace

EFI_STATUS stub_alloc_runtime_map_buffer(void** buffer, uint64_t* buffer_size,
                                         uint64_t* descriptor_size, uint32_t* descriptor_version) {
    uint64_t size = 0;
    EFI_STATUS status = stub_probe_memory_map(&size, descriptor_size, descriptor_version);
    if (efi_is_error(status)) return status;
    status = stub_bs()->AllocatePool(EfiLoaderData, size, buffer);
    if (!efi_is_error(status)) *buffer_size = size;
    return status;
}

bool stub_build_runtime_map(EFI_MEMORY_DESCRIPTOR* first, uint64_t map_size,
                            uint64_t descriptor_size, void* runtime_map,
                            uint64_t runtime_map_size, int32_t* count) {
    *count = 0;
    uint64_t next_virtual = kFirstVirtual;
    uint64_t used = 0;
    for (uint64_t offset = 0; offset < map_size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR* d = descriptor_at(first, offset);
        if (!is_runtime(d)) continue;
        d->VirtualStart = d->PhysicalStart;
        if (opt_novamap) continue;

        // Each region keeps its place within a 64 KiB frame, so that the
        // kernel can map it with 64 KiB pages; a large aligned one gets a
        // 2 MiB-aligned start for block mappings.
        const uint64_t in_frame = d->PhysicalStart & (kFrame - 1);
        const uint64_t span = d->NumberOfPages * EFI_PAGE_SIZE + in_frame;
        const bool large = span >= kLargeFrame && (d->PhysicalStart & (kLargeFrame - 1)) == 0;
        const uint64_t start = round_up(next_virtual, large ? kLargeFrame : kFrame);
        d->VirtualStart = start + in_frame;
        next_virtual = start + span;

        // The runtime map was sized before the final map was read, and
        // nothing may be allocated now.
        if (runtime_map_size - used < descriptor_size) return false;
        memmove(static_cast<uint8_t*>(runtime_map) + used, d, descriptor_size);
        used += descriptor_size;
        ++*count;
    }
    return true;
}

EFI_STATUS stub_on_final_memory_map(MemoryMapRecord* final_map, FinalMapContext* context) {
    context->final_map = final_map;
    EFI_MEMORY_DESCRIPTOR* first = stub_map_descriptor(final_map, 0);
    if (!stub_build_runtime_map(first, final_map->map_size, final_map->descriptor_size,
                                context->runtime_map, context->runtime_map_size,
                                &context->runtime_count))
        return EFI_LOAD_ERROR;

    void* tree = reinterpret_cast<void*>(context->device_tree);
    const int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0) return EFI_LOAD_ERROR;
    if (fdt_setprop_inplace_u64(tree, chosen, "tovra,uefi-mmap-start",
                                reinterpret_cast<uint64_t>(first)) ||
        fdt_setprop_inplace_u32(tree, chosen, "tovra,uefi-mmap-size",
                                static_cast<uint32_t>(final_map->map_size)) ||
        fdt_setprop_inplace_u32(tree, chosen, "tovra,uefi-mmap-desc-size",
                                static_cast<uint32_t>(final_map->descriptor_size)) ||
        fdt_setprop_inplace_u32(tree, chosen, "tovra,uefi-mmap-desc-ver",
                                final_map->descriptor_version))
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS stub_leave_boot_services(EFI_HANDLE image, FinalMapContext* context,
                                    FinalMapCallback callback) {
    EFI_BOOT_SERVICES* bs = stub_bs();
    if (opt_disable_early_pci_dma == 1) stub_quiesce_pci_masters();

    MemoryMapRecord* map = nullptr;
    EFI_STATUS status = stub_fetch_memory_map(&map, STUB_MAP_INSTALL_AS_TABLE);
    if (efi_is_error(status)) return status;

    status = callback(map, context);
    if (efi_is_error(status)) {
        bs->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
        bs->FreePool(map);
        return status;
    }

    // From here on the record stays installed for the kernel, whatever
    // happens, and copies and fills no longer go to the firmware.
    stub_boot_services_gone = true;
    status = bs->ExitBootServices(image, map->map_key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed since it was read: read it again into the same
    // record, once.
    status = stub_read_memory_map(map);
    if (efi_is_error(status)) return status;
    status = callback(map, context);
    if (efi_is_error(status)) return status;
    return bs->ExitBootServices(image, map->map_key);
}

void stub_switch_to_virtual_map(const FinalMapContext* context, uint64_t descriptor_size,
                                uint32_t descriptor_version) {
    if (opt_novamap) return;
    const uint64_t size = static_cast<uint64_t>(context->runtime_count) * descriptor_size;
    EFI_STATUS status = stub_rt()->SetVirtualAddressMap(
        size, descriptor_size, descriptor_version,
        static_cast<EFI_MEMORY_DESCRIPTOR*>(context->runtime_map));
    if (!efi_is_error(status)) return;

    // The runtime services stay at their physical addresses; all ones tells
    // the kernel that no virtual address holds.
    MemoryMapRecord* map = context->final_map;
    EFI_MEMORY_DESCRIPTOR* first = stub_map_descriptor(map, 0);
    for (uint64_t offset = 0; offset < map->map_size; offset += map->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR* d = descriptor_at(first, offset);
        if (is_runtime(d)) d->VirtualStart = ~0ull;
    }
}

uint64_t stub_entry_displacement() { return 0; }

void stub_jump_to_kernel(uint64_t image_base, uint64_t device_tree) {
    stub_enter_kernel(image_base + stub_entry_displacement(), device_tree, 0, 0, 0);
}
