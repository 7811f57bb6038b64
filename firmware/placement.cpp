// PLACEHOLDER until the random placement lands.
#include "firmware/placement.h"

#include "firmware/system_table.h"

EFI_STATUS stub_alloc_random_slot(uint64_t size, uint64_t, uint64_t* out, uint32_t,
                                  EFI_MEMORY_TYPE type, uint64_t, uint64_t highest) {
    EFI_PHYSICAL_ADDRESS a = highest;
    EFI_STATUS s = stub_bs()->AllocatePages(AllocateMaxAddress, type,
                                            (size + 0xffff) / 0x10000 * 16, &a);
    if (!efi_is_error(s)) *out = a;
    return s;
}
