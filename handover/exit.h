// Leaving boot services: the final memory map, the runtime virtual map and
// the jump into the kernel.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "firmware/memory.h"

// The exit context, local to the device-tree handover and handed to the
// callback that runs with each final memory map.
struct FinalMapContext {
    MemoryMapRecord* final_map;
    void* runtime_map;          // runtime descriptors with their virtual starts
    int32_t runtime_count;
    uint64_t device_tree;
    // The runtime map's room in bytes: the map size of the first probe.
    uint64_t runtime_map_size;
};

typedef EFI_STATUS (*FinalMapCallback)(MemoryMapRecord* final_map, FinalMapContext* context);

EFI_STATUS stub_alloc_runtime_map_buffer(void** buffer, uint64_t* buffer_size,
                                         uint64_t* descriptor_size, uint32_t* descriptor_version);
EFI_STATUS stub_leave_boot_services(EFI_HANDLE image, FinalMapContext* context,
                                    FinalMapCallback callback);
EFI_STATUS stub_on_final_memory_map(MemoryMapRecord* final_map, FinalMapContext* context);
// False when the runtime descriptors do not fit the runtime map's room.
bool stub_build_runtime_map(EFI_MEMORY_DESCRIPTOR* first, uint64_t map_size,
                            uint64_t descriptor_size, void* runtime_map,
                            uint64_t runtime_map_size, int32_t* count);
// After a successful exit: SetVirtualAddressMap unless opt_novamap, and the
// all-ones fallback when it fails.
void stub_switch_to_virtual_map(const FinalMapContext* context, uint64_t descriptor_size,
                                uint32_t descriptor_version);
uint64_t stub_entry_displacement();
[[noreturn]] void stub_jump_to_kernel(uint64_t image_base, uint64_t device_tree);
