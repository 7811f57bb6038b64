// A fake SMBIOS protocol over records a test supplies as bytes; GetNext goes
// through the call log (SmbiosGetNext).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "efi/protocols.h"

namespace sim {

// One structure: Type, Length (4 + the formatted bytes), a handle that
// FakeSmbios::add sets, the formatted bytes, then the strings, each with its
// NUL, and the NUL that ends the set (two for a set without strings).
std::vector<uint8_t> smbios_record(uint8_t type, const std::vector<uint8_t>& formatted,
                                   const std::vector<std::string>& strings);
// A processor-information record (type 4, SMBIOS 2.0 length): the processor
// ID's first word at offset 8, the version's string number at offset 0x10.
std::vector<uint8_t> smbios_processor(uint32_t id, uint8_t version,
                                      const std::vector<std::string>& strings);

struct FakeSmbios {
    EFI_SMBIOS_PROTOCOL protocol{};  // first, so that This leads back here
    std::vector<std::vector<uint8_t>> records;

    FakeSmbios();
    FakeSmbios(const FakeSmbios&) = delete;
    FakeSmbios& operator=(const FakeSmbios&) = delete;
    void add(std::vector<uint8_t> record);  // handles are 1, 2, ... in order
    void install();                         // on a new handle of the current firmware
};

}  // namespace sim
