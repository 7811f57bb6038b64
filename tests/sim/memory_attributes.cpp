/*
 * Offers a memory-attribute protocol that checks and logs ranges but keeps no state for them. A
 * query answers with the one attributes field whatever the range, and setting or clearing leaves
 * that field alone, so a test sees those requests in the call log.
 */
#include "tests/sim/memory_attributes.h"

#include <type_traits>

#include "efi/guids.h"
#include "tests/sim/member_call.h"

namespace sim {

static_assert(std::is_standard_layout_v<MemoryAttributes>);

namespace {

// Base 0x1000 with length 0x2000 passes; base 0x1800 fails on its low 12 bits.
bool whole_pages(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
    return length != 0 && (base & 4095) == 0 && (length & 4095) == 0;
}

EFI_STATUS get(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
               UINT64* attributes) {
    return member_call(Call::GetMemoryAttributes, {base, length, 0, 0}, [&]() -> EFI_STATUS {
        if (!attributes || !whole_pages(base, length)) return EFI_INVALID_PARAMETER;
        *attributes = reinterpret_cast<MemoryAttributes*>(self)->attributes;
        return EFI_SUCCESS;
    });
}

// A protocol member is a plain function pointer, so the call to log is fixed by the template
// argument.
template <Call C>
EFI_STATUS change(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                  UINT64 attributes) {
    return member_call(C, {base, length, attributes, 0}, [&]() -> EFI_STATUS {
        return whole_pages(base, length) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    });
}

}  // namespace

MemoryAttributes::MemoryAttributes()
    : protocol{get, change<Call::SetMemoryAttributes>, change<Call::ClearMemoryAttributes>} {}

void MemoryAttributes::install(Firmware& fw) {
    fw.install_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &protocol);
}

}  // namespace sim
