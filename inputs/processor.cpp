// The processor check: the runtime services are switched to a virtual map
// only on the processors whose firmware is known to need SetVirtualAddressMap;
// every other machine keeps them at their physical addresses.
#include "inputs/processor.h"

#include <string.h>

#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/system_table.h"
#include "inputs/options.h"

namespace {

constexpr uint8_t kProcessorInformation = 4;
constexpr size_t kProcessorIdOffset = 8;
constexpr size_t kProcessorVersionOffset = 0x10;

// The processor ID's first word under this mask names the processor.
constexpr uint32_t kProcessorIdMask = 0xffff000f;
constexpr uint32_t kRecognisedIdA = 0x0a160001;
constexpr uint32_t kRecognisedIdB = 0x0a160002;

constexpr char kAltraVersion[] = "Ampere(TM) Altra(TM) Processor";
constexpr char kEmagVersion[] = "eMAG";

// A field exists only where the record's formatted area holds it: a record
// shorter than the standard's processor record is not read past its end.
bool holds(const EFI_SMBIOS_TABLE_HEADER* record, size_t offset, size_t size) {
    return record->Length >= offset + size;
}

bool recognised(const EFI_SMBIOS_TABLE_HEADER* record) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
    if (holds(record, kProcessorIdOffset, 4)) {
        const uint8_t* id = bytes + kProcessorIdOffset;
        const uint32_t word = static_cast<uint32_t>(id[0]) | static_cast<uint32_t>(id[1]) << 8 |
                              static_cast<uint32_t>(id[2]) << 16 |
                              static_cast<uint32_t>(id[3]) << 24;
        const uint32_t masked = word & kProcessorIdMask;
        if (masked == kRecognisedIdA || masked == kRecognisedIdB) return true;
    }

    if (!holds(record, kProcessorVersionOffset, 1)) return false;
    const char* version = stub_smbios_record_string(record, bytes + kProcessorVersionOffset);
    if (!version) return false;
    // A version that begins with the listed text matches, whatever follows.
    return strncmp(version, kAltraVersion, sizeof kAltraVersion - 1) == 0 ||
           strncmp(version, kEmagVersion, sizeof kEmagVersion - 1) == 0;
}

}  // namespace

const EFI_SMBIOS_TABLE_HEADER* stub_smbios_first_of_type(uint8_t type) {
    void* found = nullptr;
    if (efi_is_error(stub_bs()->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &found)) ||
        !found)
        return nullptr;
    const EFI_SMBIOS_PROTOCOL* smbios = static_cast<const EFI_SMBIOS_PROTOCOL*>(found);
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TYPE wanted = type;
    EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    if (smbios->GetNext(smbios, &handle, &wanted, &record, nullptr) != EFI_SUCCESS) return nullptr;
    return record;
}

const char* stub_smbios_record_string(const EFI_SMBIOS_TABLE_HEADER* record, const uint8_t* field) {
    if (!record) return nullptr;
    // Strings are numbered from 1; 0 also gives the first. An empty string
    // ends the set, so one number past the last gives that empty string.
    const char* text = reinterpret_cast<const char*>(record) + record->Length;
    for (uint8_t number = *field; number > 1; number--) {
        if (*text == 0) return nullptr;
        text += strlen(text) + 1;
    }
    return text;
}

EFI_STATUS stub_vamap_platform_check() {
    const EFI_SMBIOS_TABLE_HEADER* record = stub_smbios_first_of_type(kProcessorInformation);
    // Never cleared here, so that "novamap" on the command line still holds.
    if (record && recognised(record))
        stub_log(STUB_LOG_WARNING "WARNING: Working around broken SetVirtualAddressMap()\n");
    else
        opt_novamap = 1;
    return EFI_SUCCESS;
}
