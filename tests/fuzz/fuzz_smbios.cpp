// Fuzzes the SMBIOS string walk and the processor check over hostile
// records. The input is a preset byte for opt_novamap, then the record
// bytes: Type, Length, Handle, the formatted area, the strings.
//
// What the code may assume is what the SMBIOS standard makes of every
// structure and the firmware's protocol hands out: a formatted area of
// Length bytes (the input is padded with zeros to it), followed by a string
// set that ends with an empty string (where the input leaves it open, the
// missing NULs are added). Everything else is arbitrary: Length (also below
// the header's 4 bytes or below what a processor record holds), the type,
// the string numbers, strings with any bytes. The record is cut right after
// its set and lies at the end of an allocation of exactly that size, so
// ASan reports any byte read beyond it.
//
// Every string number is looked up and compared with the walk the standard
// describes; the check runs through a fake SMBIOS protocol and its outcome
// (opt_novamap, the warning) is compared with what the record says. A
// processor record too short to hold the ID or the version's number has
// no such field (the check once read them past the record's end).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "firmware/system_table.h"
#include "inputs/options.h"
#include "inputs/processor.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/firmware.h"
#include "tests/sim/smbios.h"

namespace {

using fuzz::fail;
// The record as the firmware would hold it, and the offsets of its strings
// (the last one is the set's final empty string).
struct Record {
    std::vector<uint8_t> bytes;
    std::vector<size_t> strings;
};

Record make_record(const uint8_t* data, size_t size) {
    Record r;
    r.bytes.assign(data, data + size);
    if (r.bytes.size() < 4) r.bytes.resize(4, 0);
    r.bytes[2] = 1;  // the handle the fake gives its first record
    r.bytes[3] = 0;
    const size_t length = r.bytes[1];
    if (r.bytes.size() < length) r.bytes.resize(length, 0);
    size_t at = length;
    for (;;) {
        r.strings.push_back(at);
        if (at == r.bytes.size()) r.bytes.push_back(0);
        if (r.bytes[at] == 0) {
            // An empty set is two NULs; otherwise this NUL ends the set.
            size_t end = at + 1;
            if (r.strings.size() == 1) {
                if (end == r.bytes.size()) r.bytes.push_back(0);
                r.bytes[end++] = 0;
            }
            // The header is the record's too, where a short Length leaves
            // the set inside it.
            r.bytes.resize(std::max<size_t>(end, 4));
            return r;
        }
        while (at < r.bytes.size() && r.bytes[at] != 0) at++;
        if (at == r.bytes.size()) r.bytes.push_back(0);
        at++;
    }
}

// The string that number names: strings from 1, 0 as 1, one past the last
// the final empty string, beyond that none.
const char* expected_string(const Record& r, const uint8_t* base, unsigned number) {
    const size_t index = number < 2 ? 0 : number - 1;
    if (index >= r.strings.size()) return nullptr;
    return reinterpret_cast<const char*>(base + r.strings[index]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t preset = data[0] & 1;
    Record r = make_record(data + 1, size - 1);

    sim::Firmware fw(0);
    stub_system_table_ref = fw.system_table();
    stub_log_threshold = 10;
    sim::FakeSmbios smbios;
    smbios.add(std::vector<uint8_t>(r.bytes));  // sets the handle
    const std::vector<uint8_t>& held = smbios.records.back();
    if (held.capacity() != held.size()) fail("the record is not at the end of its allocation");
    r.bytes = held;
    smbios.install();
    const auto* record = reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER*>(held.data());

    // Every string number, read from a byte of its own.
    for (unsigned number = 0; number < 256; number++) {
        const uint8_t field = static_cast<uint8_t>(number);
        if (stub_smbios_record_string(record, &field) != expected_string(r, held.data(), number))
            fail("string walk differs");
    }
    if (stub_smbios_record_string(nullptr, held.data()) != nullptr) fail("null record gave a string");

    // The check, as the record reads.
    // A field beyond the formatted area is not there: the ID needs Length
    // 12, the version's number 0x11.
    bool recognised = false;
    const auto& b = r.bytes;
    if (b[0] == 4) {
        if (b[1] >= 12) {
            const uint32_t id = b[8] | b[9] << 8 | b[10] << 16 | static_cast<uint32_t>(b[11]) << 24;
            const uint32_t masked = id & 0xffff000f;
            recognised = masked == 0x0a160001 || masked == 0x0a160002;
        }
        const char* version = b[1] >= 0x11 ? expected_string(r, held.data(), b[0x10]) : nullptr;
        if (!recognised && version)
            recognised = std::strncmp(version, "Ampere(TM) Altra(TM) Processor", 30) == 0 ||
                         std::strncmp(version, "eMAG", 4) == 0;
    }
    opt_novamap = preset;
    if (stub_vamap_platform_check() != EFI_SUCCESS) fail("the check failed");
    if (opt_novamap != (recognised ? preset : 1)) fail("opt_novamap differs");
    const std::string warning =
        recognised ? "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n" : "";
    if (fw.console_text() != warning) fail("console differs");
    if (!fw.errors().empty() || !fw.ledger_empty()) fail("ledger or misuse");
    return 0;
}
