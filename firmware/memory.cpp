// Memory-map snapshots, page allocation below a ceiling, configuration-table
// lookup.
#include "firmware/memory.h"

#include <string.h>

#include "efi/guids.h"
#include "firmware/system_table.h"
#include "inputs/options.h"

namespace {

// Room for descriptors that appear between the probe and the read.
constexpr uint64_t kSpareDescriptors = 32;

}  // namespace

EFI_STATUS stub_probe_memory_map(uint64_t* map_size, uint64_t* descriptor_size,
                                 uint32_t* descriptor_version) {
    UINTN key = 0;
    *map_size = 0;
    const EFI_STATUS status =
        stub_bs()->GetMemoryMap(map_size, nullptr, &key, descriptor_size, descriptor_version);
    return status == EFI_BUFFER_TOO_SMALL ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

EFI_STATUS stub_read_memory_map(MemoryMapRecord* map) {
    map->map_size = map->buffer_size;
    return stub_bs()->GetMemoryMap(&map->map_size, stub_map_descriptor(map, 0), &map->map_key,
                                   &map->descriptor_size, &map->descriptor_version);
}

EFI_STATUS stub_fetch_memory_map(MemoryMapRecord** out, uint32_t flags) {
    const bool install = flags & STUB_MAP_INSTALL_AS_TABLE;
    EFI_BOOT_SERVICES* bs = stub_bs();

    uint64_t probe_size = 0, probe_descriptor_size = 0;
    uint32_t probe_version = 0;
    EFI_STATUS status = stub_probe_memory_map(&probe_size, &probe_descriptor_size, &probe_version);
    if (efi_is_error(status)) return status;

    const uint64_t buffer_size = probe_size + kSpareDescriptors * probe_descriptor_size;
    void* block = nullptr;
    status = bs->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                              sizeof(MemoryMapRecord) + buffer_size, &block);
    if (efi_is_error(status)) return status;
    MemoryMapRecord* map = static_cast<MemoryMapRecord*>(block);

    // Installed before the read: installing afterwards could change the map
    // and leave the record's key stale.
    if (install) {
        status = bs->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, map);
        if (efi_is_error(status)) {
            bs->FreePool(map);
            return status;
        }
    }

    map->buffer_size = buffer_size;
    status = stub_read_memory_map(map);
    if (efi_is_error(status)) {
        if (install) bs->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
        bs->FreePool(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

EFI_STATUS stub_alloc_aligned_below(uint64_t size, uint64_t* out, uint64_t highest,
                                    uint64_t alignment, EFI_MEMORY_TYPE type) {
    const uint64_t align = alignment < STUB_ALLOC_UNIT ? STUB_ALLOC_UNIT : alignment;
    if (highest > STUB_ADDRESS_CEILING) highest = STUB_ADDRESS_CEILING;
    // Sizes come from files and boot loaders; one that cannot fit below the
    // ceiling would otherwise round up past 2^64 to nothing.
    if (size > STUB_ADDRESS_CEILING + 1) return EFI_OUT_OF_RESOURCES;
    const uint64_t bytes = stub_alloc_units(size) * STUB_ALLOC_UNIT;

    // The highest byte an aligned block may use. With a ceiling below the
    // alignment there is none, and M would wrap to the top of memory.
    const uint64_t limit = (highest + 1) & ~(align - 1);
    if (limit == 0) return EFI_OUT_OF_RESOURCES;
    EFI_PHYSICAL_ADDRESS base = limit - 1;

    // Over-allocate by alignment - 4 KiB, then give back what lies outside
    // the aligned block.
    const uint64_t align_pages = align / EFI_PAGE_SIZE;
    EFI_STATUS status =
        stub_bs()->AllocatePages(AllocateMaxAddress, type, bytes / EFI_PAGE_SIZE + align_pages - 1, &base);
    if (efi_is_error(status)) return status;

    const uint64_t result = (base + align - 1) & ~(align - 1);
    *out = result;
    const uint64_t head = (base % align) / EFI_PAGE_SIZE;
    if (head == 0) {
        stub_bs()->FreePages(result + bytes, align_pages - 1);
    } else {
        stub_bs()->FreePages(base, align_pages - head);
        if (head > 1) stub_bs()->FreePages(result + bytes, head - 1);
    }
    return EFI_SUCCESS;
}

EFI_STATUS stub_alloc_pages_below(uint64_t size, uint64_t* out, uint64_t highest) {
    if (highest > STUB_ADDRESS_CEILING) highest = STUB_ADDRESS_CEILING;
    return stub_alloc_aligned_below(size, out, highest, STUB_ALLOC_UNIT, EfiLoaderData);
}

void stub_release_pages(uint64_t size, uint64_t address) {
    if (size == 0) return;
    stub_bs()->FreePages(address, stub_alloc_units(size) * (STUB_ALLOC_UNIT / EFI_PAGE_SIZE));
}

void* stub_lookup_vendor_table(EFI_GUID guid) {
    const EFI_SYSTEM_TABLE* st = stub_system_table_ref;
    const int32_t count = static_cast<int32_t>(st->NumberOfTableEntries);
    for (int32_t i = 0; i < count; i++) {
        const EFI_CONFIGURATION_TABLE& entry = st->ConfigurationTable[i];
        if (memcmp(&entry.VendorGuid, &guid, sizeof guid) == 0) return entry.VendorTable;
    }
    return nullptr;
}

int stub_soft_reserved_honoured() { return opt_nosoftreserve ? 0 : 1; }

bool stub_region_eligible(const EFI_MEMORY_DESCRIPTOR* d, int honour_soft_reserved) {
    if (d->Type != EfiConventionalMemory) return false;
    if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) return false;
    return !(honour_soft_reserved && (d->Attribute & EFI_MEMORY_SP));
}

bool stub_region_last_byte(const EFI_MEMORY_DESCRIPTOR* d, uint64_t* last) {
    uint64_t bytes;
    return d->NumberOfPages != 0 && !__builtin_mul_overflow(d->NumberOfPages, EFI_PAGE_SIZE, &bytes) &&
           !__builtin_add_overflow(d->PhysicalStart, bytes - 1, last);
}

EFI_STATUS stub_alloc_first_fit_from(uint64_t size, uint64_t alignment, uint64_t* out,
                                     uint64_t lowest) {
    // A size that rounds up past 2^64 fits nowhere; rounded, it would wrap
    // to a block of no pages that every region holds.
    if (size > ~0ull - (STUB_ALLOC_UNIT - 1)) return EFI_NOT_FOUND;

    MemoryMapRecord* map = nullptr;
    EFI_STATUS status = stub_fetch_memory_map(&map, 0);
    if (efi_is_error(status)) return status;

    const uint64_t bytes = stub_alloc_units(size) * STUB_ALLOC_UNIT;
    const uint64_t align = alignment < STUB_ALLOC_UNIT ? STUB_ALLOC_UNIT : alignment;
    const int honour_soft_reserved = stub_soft_reserved_honoured();

    status = EFI_NOT_FOUND;
    const uint64_t n = map->map_size / map->descriptor_size;
    for (uint64_t i = 0; i < n; i++) {
        const EFI_MEMORY_DESCRIPTOR* d = stub_map_descriptor(map, i);
        if (!stub_region_eligible(d, honour_soft_reserved) || d->NumberOfPages < bytes / EFI_PAGE_SIZE)
            continue;
        // A descriptor whose end, or whose first aligned address, lies past
        // 2^64 holds no block: the wrapped arithmetic would place one outside it.
        uint64_t last, start;
        if (!stub_region_last_byte(d, &last)) continue;
        const uint64_t from = d->PhysicalStart > lowest ? d->PhysicalStart : lowest;
        if (__builtin_add_overflow(from, (align - from % align) % align, &start)) continue;
        if (start > last || (bytes != 0 && bytes - 1 > last - start)) continue;

        EFI_PHYSICAL_ADDRESS address = start;
        if (!efi_is_error(stub_bs()->AllocatePages(AllocateAddress, EfiLoaderData, bytes / EFI_PAGE_SIZE,
                                                   &address))) {
            *out = start;
            status = EFI_SUCCESS;
            break;
        }
    }
    stub_bs()->FreePool(map);
    return status;
}
