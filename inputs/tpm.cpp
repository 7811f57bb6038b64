// Measurement of boot data into PCR 9 as tagged events, through TCG2 or, on
// confidential-computing firmware, through the register PCR 9 maps to.
#include "inputs/tpm.h"

#include <stddef.h>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "firmware/console.h"
#include "firmware/system_table.h"

namespace {

constexpr uint32_t kPcr = 9;
constexpr uint32_t kEvEventTag = 6;

// One entry per event kind, little-endian, 64 bytes each.
struct MeasuredEventKindEntry {
    uint32_t pcr;
    uint32_t event_id;
    uint32_t text_length;  // the NUL included
    char text[52];
};
static_assert(sizeof(MeasuredEventKindEntry) == 64);

constexpr MeasuredEventKindEntry MeasuredEventKind[2] = {
    {kPcr, 0x8f3b22ec, 13, "Tovra initrd"},
    {kPcr, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

// The TCG2 (or identical CC) event whose data is a tagged event; the text
// follows. Packed: the index lies at the unaligned offset 10.
#pragma pack(push, 1)
struct TaggedEventRecord {
    UINT32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    UINT32 TaggedEventId;
    UINT32 TaggedEventDataSize;
};
#pragma pack(pop)
static_assert(sizeof(TaggedEventRecord) == 26);
static_assert(offsetof(TaggedEventRecord, Header.PCRIndex) == 10);

}  // namespace

EFI_STATUS stub_log_pcr9_event(uint64_t address, uint64_t size, uint32_t kind) {
    if (kind >= sizeof MeasuredEventKind / sizeof MeasuredEventKind[0])
        return EFI_INVALID_PARAMETER;
    const MeasuredEventKindEntry& entry = MeasuredEventKind[kind];
    const uint32_t record_size = sizeof(TaggedEventRecord) + entry.text_length;

    // Only whether an interface came back counts; a TCG2 one rules out CC.
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
    stub_bs()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2));
    if (!tcg2) {
        stub_bs()->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void**>(&cc));
        if (!cc) return EFI_UNSUPPORTED;
    }

    EFI_TCG2_EVENT_HEADER header = {sizeof header, 1, entry.pcr, kEvEventTag};
    EFI_STATUS status = EFI_SUCCESS;
    if (cc) {
        // The firmware writes an aligned word; the packed header takes a copy.
        uint32_t mr_index = 0;
        status = cc->MapPcrToMrIndex(cc, entry.pcr, &mr_index);
        header.PCRIndex = mr_index;
    }

    TaggedEventRecord* record = nullptr;
    bool allocated = false;
    if (!efi_is_error(status)) {
        status = stub_bs()->AllocatePool(EfiLoaderData, record_size,
                                         reinterpret_cast<void**>(&record));
        allocated = !efi_is_error(status);
    }
    if (allocated) {
        record->Size = record_size;
        record->Header = header;
        record->TaggedEventId = entry.event_id;
        record->TaggedEventDataSize = entry.text_length;
        char* text = reinterpret_cast<char*>(record + 1);
        for (uint32_t i = 0; i < entry.text_length; i++) text[i] = entry.text[i];

        // Flags 0: hash the data where they lie and log the event.
        EFI_TCG2_EVENT* event = reinterpret_cast<EFI_TCG2_EVENT*>(record);
        if (tcg2)
            status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, event);
        else
            status = cc->HashLogExtendEvent(cc, 0, address, size, event);
    }

    if (efi_is_error(status))
        stub_log(STUB_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", kind,
                 status);
    if (allocated) stub_bs()->FreePool(record);
    return status;
}
