// The test kernel: reports what it was handed over the UART, checks that its
// image arrived whole, and powers the machine off. Every line starts "tk: ".
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "efi/efi.h"
#include "libfdt.h"
#include "testkernel/pattern.h"

// Written by tk_entry on the stack it runs on.
struct EntryState {
    uint64_t x[4];
    uint64_t base;  // the address of the first byte
    uint64_t sp;    // the caller's stack pointer, 0 when it gave none
};

extern "C" {
extern unsigned char tk_pattern[], tk_bss_start[], tk_bss_end[], tk_vectors[];
[[noreturn]] void tk_main(const EntryState* entry);
[[noreturn]] void tk_exception(uint64_t vector);
}

namespace {

alignas(16) unsigned char scratch[TK_PATTERN_SIZE];
// Written only after the zero check; read by the exception handler too.
bool psci_smc;

// ---- Output: the PL011 of QEMU's virt machine, polled -------------------

constexpr uintptr_t kUart = 0x09000000;
constexpr uint32_t kUartFlagTxFull = 1u << 5;

void put_char(char c) {
    auto* uart = reinterpret_cast<volatile uint32_t*>(kUart);
    while (uart[0x18 / 4] & kUartFlagTxFull) {
    }
    uart[0] = static_cast<unsigned char>(c);
}

void put(const char* s) {
    while (*s) put_char(*s++);
}

void put_digits(uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; i--) put_char("0123456789abcdef"[(v >> (4 * i)) & 15]);
}

void put_hex(uint64_t v, int digits) {
    put("0x");
    put_digits(v, digits);
}

void put_dec(uint64_t v) {
    char buf[20];
    int n = 0;
    do buf[n++] = static_cast<char>('0' + v % 10);
    while (v /= 10);
    while (n) put_char(buf[--n]);
}

void begin(const char* what) {
    put("tk: ");
    put(what);
}

void end() { put("\r\n"); }

void say(const char* what) {
    begin(what);
    end();
}

// ---- Processor ----------------------------------------------------------

uint64_t current_el() {
    uint64_t v;
    asm volatile("mrs %0, CurrentEL" : "=r"(v));
    return (v >> 2) & 3;
}

uint64_t sctlr_el1() {
    uint64_t v;
    asm volatile("mrs %0, sctlr_el1" : "=r"(v));
    return v;
}

void install_vectors(uint64_t el) {
    uint64_t v = reinterpret_cast<uint64_t>(tk_vectors);
    if (el == 1) asm volatile("msr vbar_el1, %0\n\tisb" ::"r"(v) : "memory");
    if (el == 2) asm volatile("msr vbar_el2, %0\n\tisb" ::"r"(v) : "memory");
}

[[noreturn]] void power_off() {
    register uint64_t x0 asm("x0") = 0x84000008;  // PSCI SYSTEM_OFF
    if (psci_smc)
        asm volatile("smc #0"
                     : "+r"(x0)
                     :
                     : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11",
                       "x12", "x13", "x14", "x15", "x16", "x17", "memory");
    else
        asm volatile("hvc #0"
                     : "+r"(x0)
                     :
                     : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11",
                       "x12", "x13", "x14", "x15", "x16", "x17", "memory");
    for (;;) asm volatile("wfi");
}

// ---- Checks of the image itself -----------------------------------------

// The first nonzero byte's offset in the image, or -1.
int64_t first_nonzero_bss(uint64_t base) {
    for (const unsigned char* p = tk_bss_start; p < tk_bss_end; p++)
        if (*p) return static_cast<int64_t>(reinterpret_cast<uint64_t>(p) - base);
    return -1;
}

// The first offset where the carried pattern differs from a fresh one, or -1.
int64_t first_pattern_mismatch() {
    tk_pattern_fill(scratch);
    for (size_t i = 0; i < TK_PATTERN_SIZE; i++)
        if (tk_pattern[i] != scratch[i]) return static_cast<int64_t>(i);
    return -1;
}

// ---- The device tree ----------------------------------------------------

uint64_t load_be(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

bool is_string(const unsigned char* v, int len) {
    if (len < 1 || v[len - 1] != 0) return false;
    for (int i = 0; i < len - 1; i++)
        if (v[i] < 0x20 || v[i] > 0x7e) return false;
    return true;
}

void put_value(const unsigned char* v, int len) {
    if (is_string(v, len)) {
        put_char('"');
        for (int i = 0; i < len - 1; i++) {
            if (v[i] == '"' || v[i] == '\\') put_char('\\');
            put_char(static_cast<char>(v[i]));
        }
        put_char('"');
    } else if (len == 4) {
        put_hex(load_be(v, 4), 8);
    } else if (len == 8) {
        put_hex(load_be(v, 8), 16);
    } else {
        put_char('[');
        for (int i = 0; i < len; i++) {
            if (i) put_char(' ');
            put_digits(v[i], 2);
        }
        put_char(']');
    }
}

// A number-valued property of "/chosen" that the boot image hands over.
struct Number {
    bool present = false;
    bool unset = false;  // all ones: a placeholder never filled in
    uint64_t value = 0;

    void take(const unsigned char* v, int len) {
        if (len != 4 && len != 8) return;
        present = true;
        value = load_be(v, len);
        unset = value == (len == 8 ? ~0ull : 0xffffffffull);
    }
};

struct Handover {
    Number system_table, mmap_start, mmap_size, mmap_desc_size;
};

const void* check_fdt(uint64_t address) {
    const void* fdt = reinterpret_cast<const void*>(address);
    const char* bad = address == 0 ? "null" : address & 7 ? "unaligned" : nullptr;
    int err = bad ? 0 : fdt_check_header(fdt);
    begin("fdt ");
    if (bad) {
        put("bad ");
        put(bad);
    } else if (err) {
        put("bad -");
        put_dec(static_cast<uint64_t>(-err));
    } else {
        put("ok size ");
        put_hex(fdt_totalsize(fdt), 8);
    }
    end();
    return bad || err ? nullptr : fdt;
}

Handover report_chosen(const void* fdt) {
    Handover h;
    int node = fdt_path_offset(fdt, "/chosen");
    if (node < 0) {
        say("chosen none");
        return h;
    }
    for (int off = fdt_first_property_offset(fdt, node); off >= 0;
         off = fdt_next_property_offset(fdt, off)) {
        const char* name = nullptr;
        int len = 0;
        const void* value = fdt_getprop_by_offset(fdt, off, &name, &len);
        if (!value) break;
        const auto* v = static_cast<const unsigned char*>(value);
        begin("chosen ");
        put(name);
        put_char(' ');
        put_value(v, len);
        end();
        if (strcmp(name, "tovra,uefi-system-table") == 0 && len == 8) h.system_table.take(v, len);
        if (strcmp(name, "tovra,uefi-mmap-start") == 0) h.mmap_start.take(v, len);
        if (strcmp(name, "tovra,uefi-mmap-size") == 0) h.mmap_size.take(v, len);
        if (strcmp(name, "tovra,uefi-mmap-desc-size") == 0) h.mmap_desc_size.take(v, len);
    }
    return h;
}

bool wants_smc(const void* fdt) {
    int node = fdt_path_offset(fdt, "/psci");
    if (node < 0) return false;
    int len = 0;
    const char* method = static_cast<const char*>(fdt_getprop(fdt, node, "method", &len));
    return method && len == 4 && strcmp(method, "smc") == 0;
}

// ---- What the firmware left -----------------------------------------------

constexpr uint64_t kSystemTableSignature = 0x5453595320494249;  // "IBI SYST"

void put_guid(const EFI_GUID& g) {
    put_digits(g.Data1, 8);
    put_char('-');
    put_digits(g.Data2, 4);
    put_char('-');
    put_digits(g.Data3, 4);
    put_char('-');
    put_digits(load_be(g.Data4, 2), 4);
    put_char('-');
    put_digits(load_be(g.Data4 + 2, 6), 12);
}

void report_system_table(uint64_t address) {
    begin("systab ");
    put_hex(address, 16);
    const auto* st = reinterpret_cast<const EFI_SYSTEM_TABLE*>(address);
    if (address == 0 || (address & 7) || st->Hdr.Signature != kSystemTableSignature) {
        put(" bad");
        end();
        return;
    }
    put(" tables ");
    put_dec(st->NumberOfTableEntries);
    end();
    for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
        const EFI_CONFIGURATION_TABLE& t = st->ConfigurationTable[i];
        begin("config ");
        put_guid(t.VendorGuid);
        put_char(' ');
        put_hex(reinterpret_cast<uint64_t>(t.VendorTable), 16);
        end();
    }
}

void report_memory_map(const Handover& h) {
    const Number* all[] = {&h.mmap_start, &h.mmap_size, &h.mmap_desc_size};
    bool any = false, each = true, unset = false;
    for (const Number* n : all) {
        any |= n->present;
        each &= n->present;
        unset |= n->unset;
    }
    if (!any) return;
    if (!each) return say("mmap incomplete");
    if (unset) return say("mmap unset");
    uint64_t desc_size = h.mmap_desc_size.value;
    if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR) || desc_size % 8) {
        begin("mmap bad desc-size ");
        put_dec(desc_size);
        end();
        return;
    }
    uint64_t count = h.mmap_size.value / desc_size;
    begin("mmap descriptors ");
    put_dec(count);
    put(" desc-size ");
    put_dec(desc_size);
    end();
    for (uint64_t i = 0; i < count; i++) {
        const auto* d =
            reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(h.mmap_start.value + i * desc_size);
        if (!(d->Attribute & EFI_MEMORY_RUNTIME)) continue;
        begin("mmap runtime type=");
        put_dec(d->Type);
        put(" phys=");
        put_hex(d->PhysicalStart, 16);
        put(" virt=");
        put_hex(d->VirtualStart, 16);
        put(" pages=");
        put_hex(d->NumberOfPages, 16);
        end();
    }
}

void report_result(const char* what, int64_t bad_at) {
    begin(what);
    if (bad_at < 0) {
        put(" ok");
    } else {
        put(" bad at ");
        put_hex(static_cast<uint64_t>(bad_at), 8);
    }
    end();
}

}  // namespace

extern "C" [[noreturn]] void tk_main(const EntryState* entry) {
    // Before anything can write there.
    int64_t bss_bad_at = first_nonzero_bss(entry->base);
    uint64_t el = current_el();
    install_vectors(el);

    say("start");
    begin("entry ");
    put_hex(entry->base, 16);
    end();
    begin("regs");
    for (int i = 0; i < 4; i++) {
        put(" x");
        put_dec(i);
        put_char('=');
        put_hex(entry->x[i], 16);
    }
    end();
    begin("sp ");
    put_hex(entry->sp, 16);
    put(entry->sp ? " caller" : " own");
    end();
    begin("el ");
    put_dec(el);
    end();
    uint64_t sctlr = sctlr_el1();
    begin("sctlr_el1 ");
    put_hex(sctlr, 16);
    put(" mmu=");
    put_dec(sctlr & 1);
    put(" dcache=");
    put_dec((sctlr >> 2) & 1);
    put(" icache=");
    put_dec((sctlr >> 12) & 1);
    end();

    if (const void* fdt = check_fdt(entry->x[0])) {
        psci_smc = wants_smc(fdt);
        Handover h = report_chosen(fdt);
        if (h.system_table.present) report_system_table(h.system_table.value);
        report_memory_map(h);
    }

    report_result("bss", bss_bad_at);
    report_result("data", first_pattern_mismatch());
    say("done");
    power_off();
}

extern "C" [[noreturn]] void tk_exception(uint64_t vector) {
    uint64_t esr, elr, far;
    if (current_el() == 2) {
        asm volatile("mrs %0, esr_el2\n\tmrs %1, elr_el2\n\tmrs %2, far_el2"
                     : "=r"(esr), "=r"(elr), "=r"(far));
    } else {
        asm volatile("mrs %0, esr_el1\n\tmrs %1, elr_el1\n\tmrs %2, far_el1"
                     : "=r"(esr), "=r"(elr), "=r"(far));
    }
    // The fault may have struck in the middle of a line.
    end();
    begin("exception ");
    put_dec(vector);
    put(" esr=");
    put_hex(esr, 16);
    put(" elr=");
    put_hex(elr, 16);
    put(" far=");
    put_hex(far, 16);
    end();
    power_off();
}
