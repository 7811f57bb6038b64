// Random placement: every aligned position where the block fits in free
// memory is a slot, and a 32-bit random value picks one of them.
#include "firmware/placement.h"

#include "firmware/memory.h"
#include "firmware/system_table.h"

namespace {


struct SlotRequest {
    uint64_t size;       // bytes; whole 64 KiB units once placing starts
    uint64_t alignment;  // at least 64 KiB, a power of two
    uint64_t lowest;     // never 0, so no block starts at address 0
    uint64_t highest;    // last byte a block may use
};

// The first slot of a region and how many follow it. A descriptor whose end
// or first slot lies past 2^64 describes no usable memory: it counts none,
// rather than letting the wrapped arithmetic invent slots outside it.
uint64_t region_slots(const EFI_MEMORY_DESCRIPTOR* d, const SlotRequest& r, uint64_t* first) {
    uint64_t last;
    if (!stub_region_last_byte(d, &last)) return 0;
    const uint64_t end = last < r.highest ? last : r.highest;
    if (end < r.size) return 0;  // first, so that end - size + 1 cannot wrap
    const uint64_t from = d->PhysicalStart > r.lowest ? d->PhysicalStart : r.lowest;
    uint64_t f;
    if (__builtin_add_overflow(from, r.alignment - 1, &f)) return 0;
    f &= ~(r.alignment - 1);
    const uint64_t t = (end - r.size + 1) & ~(r.alignment - 1);
    *first = f;
    return t >= f ? (t - f) / r.alignment + 1 : 0;
}

EFI_STATUS place_in(MemoryMapRecord* map, SlotRequest r, uint32_t seed, EFI_MEMORY_TYPE type,
                    uint64_t* out) {
    if (map->map_size == 0) return EFI_OUT_OF_RESOURCES;
    // A size that rounds up past 2^64 fits nowhere.
    if (__builtin_add_overflow(r.size, STUB_ALLOC_UNIT - 1, &r.size)) return EFI_OUT_OF_RESOURCES;
    r.size &= ~(STUB_ALLOC_UNIT - 1);

    const int honour_soft_reserved = stub_soft_reserved_honoured();
    const uint64_t n = map->map_size / map->descriptor_size;

    // First pass: each descriptor's count is kept in its VirtualStart, which
    // nothing else reads in this private snapshot.
    uint64_t total = 0, reliable = 0;
    for (uint64_t i = 0; i < n; i++) {
        EFI_MEMORY_DESCRIPTOR* d = stub_map_descriptor(map, i);
        uint64_t first = 0;
        const uint64_t count = stub_region_eligible(d, honour_soft_reserved) ? region_slots(d, r, &first) : 0;
        d->VirtualStart = count;
        total += count;
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) reliable += count;
    }

    const bool reliable_only = reliable != 0;
    const uint64_t slots = reliable_only ? reliable : total;
    uint64_t index = (slots * seed) >> 32;

    // Second pass, in the same order: find the descriptor holding the index.
    for (uint64_t i = 0; i < n; i++) {
        EFI_MEMORY_DESCRIPTOR* d = stub_map_descriptor(map, i);
        if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        if (index >= d->VirtualStart) {
            index -= d->VirtualStart;
            continue;
        }
        uint64_t first = 0;
        region_slots(d, r, &first);
        EFI_PHYSICAL_ADDRESS address = first + index * r.alignment;
        const EFI_STATUS status =
            stub_bs()->AllocatePages(AllocateAddress, type, r.size / EFI_PAGE_SIZE, &address);
        if (!efi_is_error(status)) *out = address;
        return status;
    }
    return EFI_OUT_OF_RESOURCES;
}

}  // namespace

EFI_STATUS stub_alloc_random_slot(uint64_t size, uint64_t alignment, uint64_t* out, uint32_t seed,
                                  EFI_MEMORY_TYPE type, uint64_t lowest, uint64_t highest) {
    MemoryMapRecord* map = nullptr;
    EFI_STATUS status = stub_fetch_memory_map(&map, 0);
    if (efi_is_error(status)) return status;

    SlotRequest r;
    r.alignment = alignment < STUB_ALLOC_UNIT ? STUB_ALLOC_UNIT : alignment;
    r.lowest = lowest ? lowest : r.alignment;
    r.highest = highest;
    r.size = size;

    status = place_in(map, r, seed, type, out);
    stub_bs()->FreePool(map);
    return status;
}
