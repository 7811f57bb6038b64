// The memory-attribute protocol as firmware offers it. Its members log each
// call (GetMemoryAttributes, SetMemoryAttributes, ClearMemoryAttributes: base,
// length, attributes) through the firmware, so a test can fail any of them.
// Bases and lengths must be whole 4 KiB pages and lengths not zero, as real
// firmware demands; anything else is refused with EFI_INVALID_PARAMETER.
#pragma once

#include <cstdint>

#include "efi/protocols.h"
#include "tests/sim/firmware.h"

namespace sim {

struct MemoryAttributes {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;  // first: This leads back here
    uint64_t attributes = 0;                 // what any range reports

    MemoryAttributes();
    MemoryAttributes(const MemoryAttributes&) = delete;
    MemoryAttributes& operator=(const MemoryAttributes&) = delete;
    void install(Firmware& fw);  // on a new handle
};

}  // namespace sim
