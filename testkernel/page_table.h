/* The translation of an address through TTBR0_EL1 as the firmware set it up
 * (4 KiB granule, tables identity-mapped): read by the test kernel to see how
 * the boot image's pages are mapped, written by the test launcher to guard
 * them. Header-only: the launcher is built without branch protection. */
#ifndef TK_PAGE_TABLE_H
#define TK_PAGE_TABLE_H

#include <stdint.h>

/* The last-level entry that maps an address, a page or a block (*block set),
 * or null when the address is unmapped or the granule is not 4 KiB. */
static inline volatile uint64_t* tk_translation_entry(uint64_t address, bool* block) {
    const uint64_t kAddressMask = 0x0000fffffffff000ull;
    uint64_t tcr, ttbr;
    asm volatile("mrs %0, tcr_el1\n\tmrs %1, ttbr0_el1" : "=r"(tcr), "=r"(ttbr));
    if ((tcr >> 14) & 3) return nullptr;  // TG0
    int va_bits = 64 - static_cast<int>(tcr & 63);
    uint64_t table = ttbr & kAddressMask;
    for (int level = 4 - (va_bits - 12 + 8) / 9; level <= 3; level++) {
        int shift = 12 + 9 * (3 - level);
        auto* entry = reinterpret_cast<volatile uint64_t*>(table) + ((address >> shift) & 511);
        if (!(*entry & 1)) return nullptr;
        *block = level < 3 && !(*entry & 2);
        if (level == 3 || *block) return entry;
        table = *entry & kAddressMask;
    }
    return nullptr;
}

#endif
