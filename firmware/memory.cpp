// PLACEHOLDER until the memory services land.
#include "firmware/memory.h"

#include "firmware/system_table.h"

EFI_STATUS stub_alloc_pages_below(uint64_t size, uint64_t* out, uint64_t highest) {
    EFI_PHYSICAL_ADDRESS a = highest;
    EFI_STATUS s = stub_bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData,
                                            (size + 0xffff) / 0x10000 * 16, &a);
    if (!efi_is_error(s)) *out = a;
    return s;
}

void stub_release_pages(uint64_t size, uint64_t address) {
    if (size) stub_bs()->FreePages(address, (size + 0xffff) / 0x10000 * 16);
}
