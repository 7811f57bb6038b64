// The test kernel: reports what it was handed over the UART, checks that its
// image arrived whole, and powers the machine off. Every line starts "tk: ".
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "efi/efi.h"
#include "efi/guids.h"
#include "libfdt.h"
#include "testkernel/page_table.h"
#include "testkernel/pattern.h"

// Written by tk_entry on the stack it runs on.
struct EntryState {
    // The four values are printed as x0 to x3, and tk_main takes x[0] as the address of the device
    // tree.
    uint64_t x[4];
    uint64_t base;  // the address of the first byte
    uint64_t sp;    // the caller's stack pointer, 0 when it gave none
};

extern "C" {
// Declared as arrays so that each bare name is an address; tk_bss_end is one past the last byte to
// check.
extern unsigned char tk_pattern[], tk_bss_start[], tk_bss_end[], tk_vectors[];
[[noreturn]] void tk_main(const EntryState* entry);
[[noreturn]] void tk_exception(uint64_t vector);
}

namespace {

// First written by first_pattern_mismatch, which tk_main calls after first_nonzero_bss has run.
// Filling it earlier would leave nonzero bytes in storage that must start out zero.
alignas(16) unsigned char scratch[TK_PATTERN_SIZE];
// Written only after the zero check; read by the exception handler too.
bool psci_smc;

// ---- Output: the PL011 of QEMU's virt machine, polled -------------------

constexpr uintptr_t kUart = 0x09000000;
constexpr uint32_t kUartFlagTxFull = 1u << 5;

void put_char(char c) {
    auto* uart = reinterpret_cast<volatile uint32_t*>(kUart);
    // The pointer steps in 32-bit words, so byte offset 0x18, the flag register, is index 6. The
    // wait has no time limit: a character is written only once the transmit FIFO has room.
    while (uart[0x18 / 4] & kUartFlagTxFull) {
    }
    // The cast keeps a character above 0x7f from being sign-extended into the upper bits of the
    // data register.
    uart[0] = static_cast<unsigned char>(c);
}

void put(const char* s) {
    while (*s) put_char(*s++);
}

void put_digits(uint64_t v, int digits) {
    // Highest digit first, with exactly the requested width: higher digits are cut off and missing
    // ones appear as zeros. With digits = 2, 0x1234 prints as 34 and 5 prints as 05.
    for (int i = digits - 1; i >= 0; i--) put_char("0123456789abcdef"[(v >> (4 * i)) & 15]);
}

void put_hex(uint64_t v, int digits) {
    put("0x");
    put_digits(v, digits);
}

void put_dec(uint64_t v) {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615. Digits are collected
    // lowest first and printed backwards.
    char buf[20];
    int n = 0;
    // The body runs before the test so that 0 still prints one digit.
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
    // The level sits in bits 3:2 of the register, so a raw value of 4 means EL1 and 8 means EL2.
    return (v >> 2) & 3;
}

// Defines a function that reads one system register. The encoding may be a register's name or its
// generic s3_... form, which an assembler accepts even when it does not know the name.
#define TK_SYSTEM_REGISTER(name, encoding)                 \
    uint64_t name() {                                      \
        uint64_t v;                                        \
        asm volatile("mrs %0, " encoding : "=r"(v));       \
        return v;                                          \
    }

TK_SYSTEM_REGISTER(sctlr_el1, "sctlr_el1")
// Pointer authentication and branch-target identification: what the
// processor implements (ID_AA64ISAR1_EL1, ID_AA64ISAR2_EL1,
// ID_AA64PFR1_EL1), and what the firmware turned on (SCTLR_EL1).
TK_SYSTEM_REGISTER(id_aa64isar1, "s3_0_c0_c6_1")
TK_SYSTEM_REGISTER(id_aa64isar2, "s3_0_c0_c6_2")
TK_SYSTEM_REGISTER(id_aa64pfr1, "s3_0_c0_c4_1")

void install_vectors(uint64_t el) {
    uint64_t v = reinterpret_cast<uint64_t>(tk_vectors);
    // The isb makes the new vector base take effect before the next instruction; without it a
    // fault right after this could still go through the old table.
    if (el == 1) asm volatile("msr vbar_el1, %0\n\tisb" ::"r"(v) : "memory");
    if (el == 2) asm volatile("msr vbar_el2, %0\n\tisb" ::"r"(v) : "memory");
}

[[noreturn]] void power_off() {
    // The firmware expects the function number in x0, so the variable is tied to that register.
    // The call may also change x1 to x17, hence the long clobber lists.
    register uint64_t x0 asm("x0") = 0x84000008;  // PSCI SYSTEM_OFF
    // False until tk_main has read the device tree, so an exception before that point powers off
    // through hvc.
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
    // Reached only if the call returns; the function must not, so the processor sleeps here for
    // good.
    for (;;) asm volatile("wfi");
}

// ---- Checks of the image itself -----------------------------------------

// The first nonzero byte's offset in the image, or -1.
int64_t first_nonzero_bss(uint64_t base) {
    // The result is relative to the image's first byte, so it does not depend on the load address:
    // a bad byte at 0x40201010 with base 0x40200000 gives 0x1010.
    for (const unsigned char* p = tk_bss_start; p < tk_bss_end; p++)
        if (*p) return static_cast<int64_t>(reinterpret_cast<uint64_t>(p) - base);
    return -1;
}

// The first offset where the carried pattern differs from a fresh one, or -1.
int64_t first_pattern_mismatch() {
    // The generator starts from a fixed seed, so a second run yields the same bytes the image
    // should carry. This overwrites all of scratch.
    tk_pattern_fill(scratch);
    for (size_t i = 0; i < TK_PATTERN_SIZE; i++)
        if (tk_pattern[i] != scratch[i]) return static_cast<int64_t>(i);
    return -1;
}

// ---- The device tree ----------------------------------------------------

uint64_t load_be(const unsigned char* p, int n) {
    uint64_t v = 0;
    // Each step moves the earlier bytes up by eight bits: 00 00 10 00 gives 0x1000. More than
    // eight bytes would push the first ones out of the result.
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

bool is_string(const unsigned char* v, int len) {
    // The terminator must be the last byte. A single zero byte therefore counts as the empty
    // string, while an empty property does not count as a string.
    if (len < 1 || v[len - 1] != 0) return false;
    // A zero inside the value fails this range test, so a list of several strings is not shown as
    // one string.
    for (int i = 0; i < len - 1; i++)
        if (v[i] < 0x20 || v[i] > 0x7e) return false;
    return true;
}

void put_bytes(const unsigned char* p, uint64_t n) {
    put_char('[');
    for (uint64_t i = 0; i < n; i++) {
        if (i) put_char(' ');
        put_digits(p[i], 2);
    }
    put_char(']');
}

void put_value(const unsigned char* v, int len) {
    // The string test comes before the size tests, so a four-byte value 61 62 63 00 prints as
    // "abc" and not as 0x61626300.
    if (is_string(v, len)) {
        put_char('"');
        for (int i = 0; i < len - 1; i++) {
            // Quotes and backslashes are escaped so that the closing quote in the output stays
            // unambiguous.
            if (v[i] == '"' || v[i] == '\\') put_char('\\');
            put_char(static_cast<char>(v[i]));
        }
        put_char('"');
    } else if (len == 4) {
        put_hex(load_be(v, 4), 8);
    } else if (len == 8) {
        put_hex(load_be(v, 8), 16);
    } else {
        // Also takes the empty value, which prints as [].
        put_bytes(v, static_cast<uint64_t>(len));
    }
}

// A number-valued property of "/chosen" that the boot image hands over.
struct Number {
    bool present = false;
    bool unset = false;  // all ones: a placeholder never filled in
    uint64_t value = 0;

    void take(const unsigned char* v, int len) {
        // Any other length leaves the number marked absent, as if the property were missing.
        if (len != 4 && len != 8) return;
        present = true;
        value = load_be(v, len);
        // All ones depends on the width: 0xffffffff is a placeholder in four bytes but an ordinary
        // number in eight.
        unset = value == (len == 8 ? ~0ull : 0xffffffffull);
    }
};

// Filled by report_chosen and passed to the later reports. Members start out absent, so a missing
// property needs no separate handling there.
struct Handover {
    Number system_table, mmap_start, mmap_size, mmap_desc_size;
};

const void* check_fdt(uint64_t address) {
    const void* fdt = reinterpret_cast<const void*>(address);
    // Decided before the header check because that check reads memory at the address.
    const char* bad = address == 0 ? "null" : address & 7 ? "unaligned" : nullptr;
    int err = bad ? 0 : fdt_check_header(fdt);
    begin("fdt ");
    if (bad) {
        put("bad ");
        put(bad);
    } else if (err) {
        put("bad -");
        // libfdt returns errors as negative numbers; the sign is printed by hand since put_dec
        // takes unsigned values. An error of -9 prints as "bad -9".
        put_dec(static_cast<uint64_t>(-err));
    } else {
        put("ok size ");
        put_hex(fdt_totalsize(fdt), 8);
        put(" reservations ");
        put_dec(static_cast<uint64_t>(fdt_num_mem_rsv(fdt)));
    }
    end();
    // Null makes tk_main skip every report that depends on the tree, while the checks of the image
    // still run.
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
        // The system table address is accepted in eight bytes only; the three map properties may
        // have four or eight.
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
    // "smc" and its terminator make four bytes, so testing the length first keeps strcmp inside
    // the property. A missing node or any other method selects hvc.
    return method && len == 4 && strcmp(method, "smc") == 0;
}

// ---- What the firmware left -----------------------------------------------

constexpr EFI_GUID kFramebufferGuid = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
constexpr uint64_t kSystemTableSignature = 0x5453595320494249;  // "IBI SYST"

// The first three fields are integers and print as numbers; the last eight bytes print in memory
// order, split two and six. kFramebufferGuid comes out as e03fc20a-85dc-406e-b90e-4ab502371d95.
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

// ---- The configuration tables the boot image installs -------------------

// Tables and logs are read byte by byte: their fields need not be aligned,
// and the kernel's own code must make no unaligned access.
uint64_t load_le(const unsigned char* p, int n) {
    uint64_t v = 0;
    // Starts from the last byte, which is the most significant: 34 12 gives 0x1234.
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

void put_field(const char* name, uint64_t value) {
    put_char(' ');
    put(name);
    put("=0x");
    // Counts the digits needed, at least one: 0 prints as 0x0 and 0x1a3 takes three. The limit of
    // 16 keeps the shift below 64 bits, where it would be undefined.
    int digits = 1;
    while (digits < 16 && (value >> (4 * digits))) digits++;
    put_digits(value, digits);
}

// FNV-1a, 64-bit: enough to show that bytes arrived unchanged.
uint64_t fnv1a(const unsigned char* p, uint64_t n) {
    uint64_t h = 0xcbf29ce484222325;
    for (uint64_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3;
    return h;
}

constexpr uint64_t kMaxDump = 4096;

// The digest sizes of a crypto-agile log, from its first (header) event.
struct DigestSizes {
    uint32_t count = 0;
    uint16_t alg[8] = {};
    uint16_t size[8] = {};
    bool valid = false;
};

DigestSizes digest_sizes(const unsigned char* header) {
    DigestSizes d;
    // The text has 15 characters, so comparing 16 bytes includes its terminator. On a mismatch
    // valid stays false, which callers must check before using the sizes.
    if (memcmp(header + 32, "Spec ID Event03", 16) != 0) return d;
    d.count = static_cast<uint32_t>(load_le(header + 56, 4));
    // The arrays hold eight entries; a larger count is refused before anything is stored.
    if (d.count == 0 || d.count > 8) return d;
    for (uint32_t i = 0; i < d.count; i++) {
        // Entries are pairs of 16-bit values, algorithm then digest size: entry 1 has its
        // algorithm at offset 64 and its size at 66.
        d.alg[i] = static_cast<uint16_t>(load_le(header + 60 + 4 * i, 2));
        d.size[i] = static_cast<uint16_t>(load_le(header + 62 + 4 * i, 2));
    }
    d.valid = true;
    return d;
}

// One crypto-agile event: its size, 0 when it cannot be read.
uint64_t report_event2(const char* what, const unsigned char* e, const DigestSizes& d,
                       uint64_t room) {
    // Twelve bytes cover the PCR index, the event type and the digest count.
    if (room < 12) return 0;
    uint32_t count = static_cast<uint32_t>(load_le(e + 8, 4));
    if (count != d.count) return 0;
    uint64_t at = 12;
    for (uint32_t i = 0; i < count; i++) {
        if (at + 2 > room) return 0;
        uint16_t alg = static_cast<uint16_t>(load_le(e + at, 2));
        uint32_t k = 0;
        while (k < d.count && d.alg[k] != alg) k++;
        // An unlisted algorithm has no known digest size, so the start of the next field cannot be
        // found.
        if (k == d.count) return 0;
        // Skips the algorithm number and its digest. With a single 32-byte digest, at goes from 12
        // to 46, the data size is read there and the data begins at 50.
        at += 2 + d.size[k];
    }
    if (at + 4 > room) return 0;
    uint64_t data_size = load_le(e + at, 4);
    at += 4;
    if (at + data_size > room) return 0;
    const unsigned char* data = e + at;
    begin(what);
    put_field("pcr", load_le(e, 4));
    put_field("type", load_le(e + 4, 4));
    if (load_le(e + 4, 4) == 6 && data_size >= 8) {  // a tagged event: id, size, text
        put_field("tag", load_le(data, 4));
        put(" text ");
        uint64_t n = load_le(data + 4, 4);
        // The text length comes from the event itself, so it is held to what the data has left
        // after the eight bytes of id and size.
        put_value(data + 8, static_cast<int>(n > data_size - 8 ? data_size - 8 : n));
    } else {
        put_field("size", data_size);
    }
    end();
    // At least 18 for a readable event, so it cannot be mistaken for the failure value 0 and the
    // caller's loop moves forward.
    return at + data_size;
}

void report_event_log(const unsigned char* t) {
    uint64_t size = load_le(t, 4), final_bytes = load_le(t + 4, 4), format = t[8];
    begin("table eventlog");
    put_field("size", size);
    put_field("final", final_bytes);
    put_field("format", format);
    end();
    // The log follows a nine-byte head: two 32-bit sizes and the format byte.
    const unsigned char* log = t + 9;
    if (format != 2 || size < 32) return;
    // The first event has the older fixed layout: 32 bytes with its data size in the last four.
    // The crypto-agile events start after that data, so a header with 37 bytes of data puts the
    // first one at 69.
    uint64_t first = 32 + load_le(log + 28, 4);
    DigestSizes d = digest_sizes(log);
    if (!d.valid) return say("eventlog header bad");
    for (uint64_t at = first; at < size;) {
        uint64_t n = report_event2("eventlog event", log + at, d, size - at);
        if (n == 0) return say("eventlog event bad");
        at += n;
    }
}

void report_final_events(const unsigned char* t, const unsigned char* log_copy) {
    uint64_t count = load_le(t + 8, 8);
    begin("finalevents");
    put_field("count", count);
    end();
    // Byte 8 of the copied log's table is its format. Without a copy in format 2 there are no
    // digest sizes, so only the count is reported.
    if (!log_copy || log_copy[8] != 2) return;
    DigestSizes d = digest_sizes(log_copy + 9);
    if (!d.valid) return;
    const unsigned char* e = t + 16;
    for (uint64_t i = 0; i < count && i < 64; i++) {
        // The table carries a count but no length in bytes, so each event is given a fixed limit
        // of 1 MiB.
        uint64_t n = report_event2("finalevents event", e, d, 1 << 20);
        // Events have no fixed size, so nothing after an unreadable one can be located.
        if (n == 0) return say("finalevents event bad");
        e += n;
    }
}

void report_table(const EFI_GUID& guid, uint64_t address, const unsigned char* log_copy) {
    const auto* t = reinterpret_cast<const unsigned char*>(address);
    if (!t) return;
    if (same_guid(guid, MEMORY_MAP_TABLE_GUID)) {
        begin("table mmap");
        put_field("map-size", load_le(t, 8));
        put_field("desc-size", load_le(t + 8, 8));
        put_field("desc-ver", load_le(t + 16, 4));
        put_field("key", load_le(t + 24, 8));
        put_field("buffer-size", load_le(t + 32, 8));
        // The descriptors follow a 40-byte head, so this is the address of the first one and not a
        // value read from the table.
        put_field("first", address + 40);
        end();
    } else if (same_guid(guid, MEMRESERVE_TABLE_GUID)) {
        begin("table memreserve ");
        put_bytes(t, 16);
        end();
    } else if (same_guid(guid, INITRD_MEDIA_GUID)) {
        uint64_t base = load_le(t, 8), size = load_le(t + 8, 8);
        begin("table initrd");
        put_field("base", base);
        put_field("size", size);
        // Hashes the whole initrd at its base address, not the table; the table holds only base
        // and size.
        put_field("fnv", fnv1a(reinterpret_cast<const unsigned char*>(base), size));
        end();
    } else if (same_guid(guid, BOOT_SEED_TABLE_GUID)) {
        uint64_t size = load_le(t, 4);
        begin("table seed");
        put_field("size", size);
        put_char(' ');
        // The dump stops at kMaxDump bytes, though the size field above shows the full length.
        put_bytes(t + 4, size > kMaxDump ? kMaxDump : size);
        end();
    } else if (same_guid(guid, EVENT_LOG_COPY_TABLE_GUID)) {
        report_event_log(t);
    } else if (same_guid(guid, EFI_TCG2_FINAL_EVENTS_TABLE_GUID)) {
        report_final_events(t, log_copy);
    } else if (same_guid(guid, EFI_RT_PROPERTIES_TABLE_GUID)) {
        begin("table rtprop");
        put_field("version", load_le(t, 2));
        put_field("length", load_le(t + 2, 2));
        put_field("supported", load_le(t + 4, 4));
        end();
    } else if (same_guid(guid, kFramebufferGuid)) {
        begin("table framebuffer ");
        put_bytes(t, 64);
        end();
    }
}

// The final map's descriptors as "/chosen" places them: none when its
// properties cannot describe a map.
uint64_t descriptor_count(const Handover& h) {
    // Requiring room for a whole descriptor also keeps the division below from dividing by zero.
    const bool readable = h.mmap_start.present && !h.mmap_start.unset && h.mmap_size.present &&
                          h.mmap_desc_size.present &&
                          h.mmap_desc_size.value >= sizeof(EFI_MEMORY_DESCRIPTOR);
    return readable ? h.mmap_size.value / h.mmap_desc_size.value : 0;
}

const EFI_MEMORY_DESCRIPTOR* descriptor(const Handover& h, uint64_t i) {
    // The step is the reported descriptor size, which may exceed the structure: with 48-byte
    // descriptors, number 2 lies 96 bytes after the start, not 80.
    return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(h.mmap_start.value +
                                                          i * h.mmap_desc_size.value);
}

// Once the runtime services run at their virtual addresses, the firmware's
// own pointers in the system table are virtual too: back to physical through
// the runtime descriptors of the final map.
uint64_t to_physical(const Handover& h, uint64_t address) {
    for (uint64_t i = 0; i < descriptor_count(h); i++) {
        const EFI_MEMORY_DESCRIPTOR* d = descriptor(h, i);
        if (!(d->Attribute & EFI_MEMORY_RUNTIME) || d->VirtualStart == d->PhysicalStart) continue;
        // Comparing the distance from VirtualStart avoids adding the region's length to it, which
        // could overflow. With virtual start 0x20000000 and physical start 0x5c000000, address
        // 0x20001010 becomes 0x5c001010.
        if (address >= d->VirtualStart && address - d->VirtualStart < d->NumberOfPages * 4096)
            return d->PhysicalStart + (address - d->VirtualStart);
    }
    // An address that no remapped region covers comes back unchanged, which is right for one that
    // is still physical.
    return address;
}

void report_system_table(const Handover& h, uint64_t address) {
    begin("systab ");
    put_hex(address, 16);
    const auto* st = reinterpret_cast<const EFI_SYSTEM_TABLE*>(address);
    // The null and alignment tests come first because the signature test reads from the address.
    if (address == 0 || (address & 7) || st->Hdr.Signature != kSystemTableSignature) {
        put(" bad");
        end();
        return;
    }
    put(" tables ");
    put_dec(st->NumberOfTableEntries);
    end();
    const auto* tables = reinterpret_cast<const EFI_CONFIGURATION_TABLE*>(
        to_physical(h, reinterpret_cast<uint64_t>(st->ConfigurationTable)));
    // Found during the first pass over all entries, so the log copy is known even when it is
    // listed after the final events table. If it appears more than once, the last entry counts.
    const unsigned char* log_copy = nullptr;
    for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
        const EFI_CONFIGURATION_TABLE& t = tables[i];
        begin("config ");
        put_guid(t.VendorGuid);
        put_char(' ');
        put_hex(reinterpret_cast<uint64_t>(t.VendorTable), 16);
        end();
        if (same_guid(t.VendorGuid, EVENT_LOG_COPY_TABLE_GUID))
            log_copy = static_cast<const unsigned char*>(t.VendorTable);
    }
    // The final events are read with the copied log's digest sizes.
    for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
        const EFI_CONFIGURATION_TABLE& t = tables[i];
        report_table(t.VendorGuid, reinterpret_cast<uint64_t>(t.VendorTable), log_copy);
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
    // No map property at all prints nothing; only a partly present set counts as incomplete.
    if (!any) return;
    if (!each) return say("mmap incomplete");
    if (unset) return say("mmap unset");
    uint64_t desc_size = h.mmap_desc_size.value;
    // This must precede the division, as a size of zero ends here. A size off a multiple of 8
    // would put the 64-bit fields of some descriptors at unaligned addresses.
    if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR) || desc_size % 8) {
        begin("mmap bad desc-size ");
        put_dec(desc_size);
        end();
        return;
    }
    // A remainder smaller than one descriptor is dropped.
    uint64_t count = h.mmap_size.value / desc_size;
    begin("mmap descriptors ");
    put_dec(count);
    put(" desc-size ");
    put_dec(desc_size);
    end();
    for (uint64_t i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR* d = descriptor(h, i);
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

// How the firmware maps each loader-code region of the final map (the boot
// image's own pages and the kernel's): pages whose translation carries GP
// (bit 50, branch targets enforced), PXN (bit 53, not executable) and
// AP[2] (bit 7, read-only).
void report_code_mappings(const Handover& h) {
    // Only EL1's own translation, and only while it is on.
    if (current_el() != 1 || !(sctlr_el1() & 1)) return;
    for (uint64_t i = 0; i < descriptor_count(h); i++) {
        const EFI_MEMORY_DESCRIPTOR* d = descriptor(h, i);
        if (d->Type != EfiLoaderCode) continue;
        uint64_t mapped = 0, gp = 0, pxn = 0, ro = 0;
        for (uint64_t page = 0; page < d->NumberOfPages; page++) {
            bool block = false;
            // A block entry is found again for each page it covers, so the totals stay in pages: a
            // full 2 MiB block adds 512 to mapped.
            const volatile uint64_t* entry =
                tk_translation_entry(d->PhysicalStart + page * 4096, &block);
            if (!entry) continue;
            uint64_t leaf = *entry;
            mapped++;
            // Adds a single bit, so gp, pxn and ro count pages and can be compared with mapped;
            // equal numbers mean that every mapped page has the attribute.
            gp += (leaf >> 50) & 1;
            pxn += (leaf >> 53) & 1;
            ro += (leaf >> 7) & 1;
        }
        begin("code");
        put_field("phys", d->PhysicalStart);
        put_field("pages", d->NumberOfPages);
        put_field("mapped", mapped);
        put_field("gp", gp);
        put_field("pxn", pxn);
        put_field("ro", ro);
        end();
    }
}

// ---- QEMU's fw_cfg: how the firmware programmed the ramfb display -------

// The virt machine's fw_cfg lives at a fixed address. The tree names it only
// when the boot image passed the firmware's own tree on (ACPI off); the tree
// it builds from nothing when the firmware offers ACPI has no such node.
constexpr uintptr_t kFwCfgVirtBase = 0x09020000;
constexpr uint16_t kFwCfgSignature = 0x0000, kFwCfgFileDir = 0x0019;
// The record is a 64-bit address followed by five 32-bit fields: 8 + 5 * 4 = 28.
constexpr uint32_t kFwCfgNameSize = 56, kRamfbRecordSize = 28;

uintptr_t fw_cfg_base(const void* fdt) {
    int node = fdt_node_offset_by_compatible(fdt, -1, "qemu,fw-cfg-mmio");
    if (node < 0) return kFwCfgVirtBase;
    int len = 0;
    const auto* cells_prop = static_cast<const unsigned char*>(
        fdt_getprop(fdt, fdt_parent_offset(fdt, node), "#address-cells", &len));
    // Without a usable property the address takes two cells, the device tree default.
    const uint64_t cells = cells_prop && len == 4 ? load_be(cells_prop, 4) : 2;
    const auto* reg = static_cast<const unsigned char*>(fdt_getprop(fdt, node, "reg", &len));
    if (!reg || cells < 1 || cells > 2 || static_cast<uint64_t>(len) < 4 * cells)
        return kFwCfgVirtBase;
    // Only the address part of the first entry is read; two cells make eight bytes.
    return static_cast<uintptr_t>(load_be(reg, static_cast<int>(4 * cells)));
}

// The selector register is big-endian; the data register hands out the
// selected item byte by byte, so byte reads need no swapping.
void fw_cfg_select(uintptr_t base, uint16_t key) {
    *reinterpret_cast<volatile uint16_t*>(base + 8) = __builtin_bswap16(key);
}

void fw_cfg_read(uintptr_t base, unsigned char* out, uint32_t n) {
    // Each read moves the device on to the item's next byte, so bytes must be read once and in
    // order.
    for (uint32_t i = 0; i < n; i++) out[i] = *reinterpret_cast<volatile uint8_t*>(base);
}

uint64_t fw_cfg_be(uintptr_t base, int n) {
    // Holds the widest number that load_be can return, so n must not exceed 8.
    unsigned char b[8];
    fw_cfg_read(base, b, static_cast<uint32_t>(n));
    return load_be(b, n);
}

// The record the firmware wrote into "etc/ramfb", read back; nothing when
// the machine has no ramfb device.
void report_ramfb(const void* fdt) {
    const uintptr_t base = fw_cfg_base(fdt);
    unsigned char signature[4];
    fw_cfg_select(base, kFwCfgSignature);
    fw_cfg_read(base, signature, 4);
    if (memcmp(signature, "QEMU", 4) != 0) return;

    // Selecting an item starts it at its first byte; the count and then the entries are read in
    // sequence from here.
    fw_cfg_select(base, kFwCfgFileDir);
    const uint64_t count = fw_cfg_be(base, 4);
    uint64_t size = 0;
    uint16_t key = 0;
    // Key 0 is the signature item, so it can stand for "not found", and a nonzero key ends the
    // search.
    for (uint64_t i = 0; i < count && !key; i++) {
        // size (u32), selector (u16), reserved (u16), name
        const uint64_t file_size = fw_cfg_be(base, 4);
        const auto file_key = static_cast<uint16_t>(fw_cfg_be(base, 2));
        // The value is unused, but the two bytes must be consumed to reach the name.
        fw_cfg_be(base, 2);
        char name[kFwCfgNameSize];
        fw_cfg_read(base, reinterpret_cast<unsigned char*>(name), kFwCfgNameSize);
        // sizeof includes the terminator, so a longer name that merely starts this way does not
        // match.
        if (memcmp(name, "etc/ramfb", sizeof "etc/ramfb") == 0) {
            size = file_size;
            key = file_key;
        }
    }
    if (!key || size < kRamfbRecordSize) return;

    fw_cfg_select(base, key);
    unsigned char r[kRamfbRecordSize];
    fw_cfg_read(base, r, kRamfbRecordSize);
    begin("ramfb");
    put_field("addr", load_be(r, 8));
    put_field("fourcc", load_be(r + 8, 4));
    // The four bytes at offset 12, the flags, are left out of the report.
    put_field("width", load_be(r + 16, 4));
    put_field("height", load_be(r + 20, 4));
    put_field("stride", load_be(r + 24, 4));
    end();
}

void report_result(const char* what, int64_t bad_at) {
    begin(what);
    // Offset 0 is a valid place for a fault, which is why success is negative.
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
    // Set before the first output and before any handed-over pointer is followed, so that a fault
    // from there on is reported by tk_exception.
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
    // A zero means the caller gave no stack pointer, so the kernel runs on its own stack.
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
    put(" enia=");
    put_dec((sctlr >> 31) & 1);
    put(" bt1=");
    put_dec((sctlr >> 36) & 1);
    end();
    begin("cpu");
    put_field("isar1", id_aa64isar1());
    put_field("isar2", id_aa64isar2());
    put_field("pfr1", id_aa64pfr1());
    end();

    if (const void* fdt = check_fdt(entry->x[0])) {
        // Set before the other reports: if one of them faults, tk_exception already powers off by
        // the right call.
        psci_smc = wants_smc(fdt);
        Handover h = report_chosen(fdt);
        if (h.system_table.present) report_system_table(h, h.system_table.value);
        report_memory_map(h);
        report_code_mappings(h);
        report_ramfb(fdt);
    }

    report_result("bss", bss_bad_at);
    // Runs last because it rebuilds all 3 MiB of the pattern, and it works even when no device
    // tree was found.
    report_result("data", first_pattern_mismatch());
    say("done");
    power_off();
}

extern "C" [[noreturn]] void tk_exception(uint64_t vector) {
    uint64_t esr, elr, far;
    // The cause, return address and fault address are kept in registers of the level that took the
    // exception, so the choice must match the one in install_vectors.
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
    // The handler does not return to the faulting code, so the first exception ends the run.
    power_off();
}
