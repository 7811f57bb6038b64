// A test-only EFI application that starts the boot image it carries with
// pointer authentication and branch-target identification in force, which
// the firmware under test implements in QEMU's "max" processor but leaves
// off: it loads the image, marks the image's pages as guarded (GP, so every
// indirect branch into them must land on a BTI), gives the instruction key A
// a value, turns on EnIA (and BT1: PACIASP no longer lands a BR), starts the
// image with its own load options and, should the image return, turns both
// off again and passes the status on.
//
// Built without branch protection itself: it changes SCTLR_EL1 under its own
// frames. The test harness wraps the flat binary in PE headers and appends
// the image; the first 8 bytes here say where the image lies.
#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "efi/guids.h"
#include "testkernel/page_table.h"

struct Carried {
    uint32_t rva;   // where the boot image lies in this application
    uint32_t size;  // its length
};

extern "C" {
extern const Carried launcher_carried;
EFI_STATUS launcher_main(EFI_HANDLE self, EFI_SYSTEM_TABLE* st);
}

namespace {

constexpr uint64_t kSctlrEnIA = 1ull << 31;
constexpr uint64_t kSctlrBT1 = 1ull << 36;
constexpr uint64_t kGuarded = 1ull << 50;

void say(EFI_SYSTEM_TABLE* st, const char16_t* text) {
    st->ConOut->OutputString(st->ConOut, reinterpret_cast<const CHAR16*>(text));
}

void say_hex(EFI_SYSTEM_TABLE* st, uint64_t v) {
    char16_t buf[19];
    buf[0] = u'0';
    buf[1] = u'x';
    for (int i = 0; i < 16; i++) {
        unsigned digit = (v >> (60 - 4 * i)) & 15;
        buf[2 + i] = static_cast<char16_t>(digit < 10 ? u'0' + digit : u'a' + digit - 10);
    }
    buf[18] = 0;
    say(st, buf);
}

uint64_t read_sctlr() {
    uint64_t v;
    asm volatile("mrs %0, sctlr_el1" : "=r"(v));
    return v;
}

void write_sctlr(uint64_t v) { asm volatile("msr sctlr_el1, %0\n\tisb" ::"r"(v) : "memory"); }

// Marks every page of [base, base + size) guarded; the count of pages marked.
uint64_t guard_pages(uint64_t base, uint64_t size) {
    uint64_t marked = 0;
    for (uint64_t at = base & ~0xfffull; at < base + size; at += 4096) {
        bool block = false;
        volatile uint64_t* d = tk_translation_entry(at, &block);
        if (!d || block) continue;  // a block maps other memory too
        *d = *d | kGuarded;
        marked++;
    }
    asm volatile("dsb ishst\n\ttlbi vmalle1\n\tdsb ish\n\tisb" ::: "memory");
    return marked;
}

}  // namespace

extern "C" EFI_STATUS launcher_main(EFI_HANDLE self, EFI_SYSTEM_TABLE* st) {
    EFI_BOOT_SERVICES* bs = st->BootServices;
    EFI_LOADED_IMAGE_PROTOCOL* me = nullptr;
    EFI_STATUS status = bs->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                           reinterpret_cast<VOID**>(&me));
    if (status != EFI_SUCCESS) return status;
    // The descriptor opens the code section, at RVA 0x1000.
    auto* base = reinterpret_cast<unsigned char*>(const_cast<Carried*>(&launcher_carried)) - 0x1000;
    EFI_HANDLE child = nullptr;
    status = bs->LoadImage(0, self, nullptr, base + launcher_carried.rva,
                           launcher_carried.size, &child);
    if (status != EFI_SUCCESS) {
        say(st, u"launcher: LoadImage failed ");
        say_hex(st, status);
        say(st, u"\r\n");
        return status;
    }
    EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
    bs->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&image));
    image->LoadOptions = me->LoadOptions;
    image->LoadOptionsSize = me->LoadOptionsSize;
    image->DeviceHandle = me->DeviceHandle;

    uint64_t image_base = reinterpret_cast<uint64_t>(image->ImageBase);
    uint64_t guarded = guard_pages(image_base, image->ImageSize);
    uint64_t key_lo, key_hi;
    asm volatile("mrs %0, cntpct_el0" : "=r"(key_lo));
    key_hi = key_lo * 0x9e3779b97f4a7c15ull;
    asm volatile("msr s3_0_c2_c1_0, %0\n\tmsr s3_0_c2_c1_1, %1\n\tisb" ::"r"(key_lo), "r"(key_hi));
    say(st, u"launcher: image at ");
    say_hex(st, image_base);
    say(st, u", guarded pages ");
    say_hex(st, guarded);
    say(st, u", EnIA and BT1 on\r\n");

    uint64_t sctlr = read_sctlr();
    write_sctlr(sctlr | kSctlrEnIA | kSctlrBT1);
    status = bs->StartImage(child, nullptr, nullptr);
    write_sctlr(sctlr);
    return status;
}
