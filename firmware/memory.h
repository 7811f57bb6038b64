// Memory-map snapshots, page allocation below a ceiling, configuration tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// One pool block: this header, then the firmware's descriptors at
// descriptor_size stride. buffer_size stays fixed for the record's life, so
// the map can be read again into the same record.
struct MemoryMapRecord {
    uint64_t map_size;
    uint64_t descriptor_size;
    uint32_t descriptor_version;
    uint32_t reserved;
    uint64_t map_key;
    uint64_t buffer_size;
    // descriptors follow
};
// The kernel reads the final map by these offsets.
static_assert(offsetof(MemoryMapRecord, map_size) == 0);
static_assert(offsetof(MemoryMapRecord, descriptor_size) == 8);
static_assert(offsetof(MemoryMapRecord, descriptor_version) == 16);
static_assert(offsetof(MemoryMapRecord, reserved) == 20);
static_assert(offsetof(MemoryMapRecord, map_key) == 24);
static_assert(offsetof(MemoryMapRecord, buffer_size) == 32);
static_assert(sizeof(MemoryMapRecord) == 40);

inline EFI_MEMORY_DESCRIPTOR* stub_map_descriptor(MemoryMapRecord* map, uint64_t index) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(map + 1) +
                                                    index * map->descriptor_size);
}

inline constexpr uint32_t STUB_MAP_INSTALL_AS_TABLE = 1;
inline constexpr uint64_t STUB_ALLOC_UNIT = 0x10000;
inline constexpr uint64_t STUB_ADDRESS_CEILING = 0xffffffffffffull;  // 2^48 - 1

// The whole 64 KiB units a block of size bytes takes, counted without
// rounding the byte size itself, so that no size wraps to zero.
inline uint64_t stub_alloc_units(uint64_t size) {
    return size / STUB_ALLOC_UNIT + (size % STUB_ALLOC_UNIT != 0);
}

// A GetMemoryMap call without a buffer, for the size and geometry the
// firmware reports; any answer but EFI_BUFFER_TOO_SMALL gives EFI_LOAD_ERROR.
EFI_STATUS stub_probe_memory_map(uint64_t* map_size, uint64_t* descriptor_size,
                                 uint32_t* descriptor_version);
// Reads the map into the record's whole buffer, which a record allows again.
EFI_STATUS stub_read_memory_map(MemoryMapRecord* map);
EFI_STATUS stub_fetch_memory_map(MemoryMapRecord** out, uint32_t flags);
EFI_STATUS stub_alloc_aligned_below(uint64_t size, uint64_t* out, uint64_t highest,
                                    uint64_t alignment, EFI_MEMORY_TYPE type);
EFI_STATUS stub_alloc_pages_below(uint64_t size, uint64_t* out, uint64_t highest);
void stub_release_pages(uint64_t size, uint64_t address);
void* stub_lookup_vendor_table(EFI_GUID guid);
int stub_soft_reserved_honoured();
// Free conventional memory that a block may be placed in: neither
// hot-pluggable nor, while soft-reserved memory is honoured, specific-purpose.
bool stub_region_eligible(const EFI_MEMORY_DESCRIPTOR* d, int honour_soft_reserved);
// The region's last byte; false when it has no pages or ends past 2^64.
bool stub_region_last_byte(const EFI_MEMORY_DESCRIPTOR* d, uint64_t* last);
// The first free conventional block of size bytes (whole 64 KiB units) at an
// alignment (at least 64 KiB) and not below lowest, in map order, as loader
// data. A block the firmware refuses is passed over; none left: EFI_NOT_FOUND.
EFI_STATUS stub_alloc_first_fit_from(uint64_t size, uint64_t alignment, uint64_t* out,
                                     uint64_t lowest);
