// The processor check over SMBIOS processor records, and the string lookup
// behind it.
#include "inputs/processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inputs/options.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/smbios.h"

namespace {

using sim::Call;
using Bytes = std::vector<uint8_t>;

constexpr auto processor = sim::smbios_processor;

const std::string kAltra = "Ampere(TM) Altra(TM) Processor";
const std::string kWarning = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n";

enum class Smbios { None, Records, Failing };

struct Case {
    const char* what;
    Smbios smbios;
    std::vector<Bytes> records;
    bool recognised;
    uint8_t preset = 0;  // opt_novamap before the check
};

TEST(ProcessorCheck, RecognisedProcessorsKeepTheRuntimeMap) {
    const uint32_t other = 0x000d0c00;
    const std::vector<std::string> qemu = {"QEMU", "virt-7.2"};
    const Case cases[] = {
        {"no SMBIOS protocol", Smbios::None, {}, false},
        {"no processor record", Smbios::Records, {sim::smbios_record(1, Bytes(23, 0), {"x"})},
         false},
        {"GetNext fails", Smbios::Failing, {processor(0x0a160001, 1, {"eMAG"})}, false},
        {"ID 0x0a160001", Smbios::Records, {processor(0x0a160001, 2, qemu)}, true},
        {"ID 0x0a160002, no version string", Smbios::Records, {processor(0x0a160002, 9, {})},
         true},
        {"ID differing only under the mask", Smbios::Records, {processor(0x0a16fff1, 2, qemu)},
         true},
        {"ID with a low bit the mask keeps", Smbios::Records, {processor(0x0a160003, 2, qemu)},
         false},
        {"ID with a high bit the mask keeps", Smbios::Records, {processor(0x1a160001, 2, qemu)},
         false},
        {"Altra", Smbios::Records, {processor(other, 1, {kAltra})}, true},
        {"Altra with more after it", Smbios::Records, {processor(other, 1, {kAltra + " Q80-30"})},
         true},
        {"Altra cut to 20 characters", Smbios::Records,
         {processor(other, 1, {kAltra.substr(0, 20)})}, false},
        {"eMAG", Smbios::Records, {processor(other, 1, {"eMAG"})}, true},
        {"eMAG with more after it", Smbios::Records, {processor(other, 1, {"eMAG 8180"})}, true},
        {"emag in another case", Smbios::Records, {processor(other, 1, {"emag"})}, false},
        {"eMA", Smbios::Records, {processor(other, 1, {"eMA"})}, false},
        {"string number 0: the first string", Smbios::Records,
         {processor(other, 0, {"eMAG", "QEMU"})}, true},
        {"string number of the last string", Smbios::Records,
         {processor(other, 3, {"QEMU", "x", "eMAG"})}, true},
        {"one past the last: the empty string", Smbios::Records,
         {processor(other, 4, {"QEMU", "x", "eMAG"})}, false},
        {"two past the last: none", Smbios::Records, {processor(other, 5, {"QEMU", "x", "eMAG"})},
         false},
        {"only the first processor record counts", Smbios::Records,
         {processor(other, 1, qemu), processor(0x0a160001, 1, {"eMAG"})}, false},
        {"novamap given and recognised: still set", Smbios::Records,
         {processor(0x0a160001, 1, qemu)}, true, 1},
        {"novamap given, not recognised", Smbios::Records, {processor(other, 1, qemu)}, false, 1},
        // A record shorter than the standard's has only the fields its
        // formatted area holds; its strings are not read as fields.
        {"too short for the ID", Smbios::Records,
         {sim::smbios_record(4, {}, {"abcd\x01", "\x16\x0a"})}, false},
        {"long enough for the ID only", Smbios::Records,
         {sim::smbios_record(4, {0, 0, 0, 0, 0x01, 0x00, 0x16, 0x0a}, {})}, true},
        {"too short for the version's number", Smbios::Records,
         {sim::smbios_record(4, Bytes(12, 0), {"\x02", "eMAG"})}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::RoutineFirmware fw;
        sim::FakeSmbios smbios;
        for (const Bytes& r : c.records) smbios.add(r);
        if (c.smbios != Smbios::None) smbios.install();
        if (c.smbios == Smbios::Failing) fw.fail(Call::SmbiosGetNext, EFI_NOT_FOUND);
        opt_novamap = c.preset;

        EXPECT_EQ(stub_vamap_platform_check(), EFI_SUCCESS);
        EXPECT_EQ(opt_novamap, c.recognised ? c.preset : 1);
        EXPECT_EQ(fw.console_text(), c.recognised ? kWarning : "");
        // One search, from the first record, for the processor type.
        if (c.smbios != Smbios::None) {
            ASSERT_EQ(fw.count(Call::SmbiosGetNext), 1);
            EXPECT_EQ(fw.calls_of(Call::SmbiosGetNext)[0].args[0], 0xfffeu);
            EXPECT_EQ(fw.calls_of(Call::SmbiosGetNext)[0].args[1], 4u);
        }
        EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
    }
}

TEST(ProcessorCheck, RecordStrings) {
    const Bytes three = processor(0, 0, {"one", "two", "three"});
    const Bytes none = processor(0, 0, {});
    struct Case {
        const Bytes* record;
        uint8_t number;
        const char* expected;  // null: no string
    };
    const Case cases[] = {
        {&three, 0, "one"}, {&three, 1, "one"}, {&three, 2, "two"}, {&three, 3, "three"},
        {&three, 4, ""},    {&three, 5, nullptr}, {&three, 200, nullptr},
        {&none, 0, ""},     {&none, 1, ""},       {&none, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const auto* record = reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER*>(c.record->data());
        const char* s = stub_smbios_record_string(record, &c.number);
        if (!c.expected) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.expected);
        // Inside the record's string set.
        EXPECT_GE(s, reinterpret_cast<const char*>(c.record->data()) + 0x1a);
        EXPECT_LT(s, reinterpret_cast<const char*>(c.record->data()) + c.record->size());
    }
    const uint8_t number = 1;
    EXPECT_EQ(stub_smbios_record_string(nullptr, &number), nullptr);
}

}  // namespace
