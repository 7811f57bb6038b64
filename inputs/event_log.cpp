// A copy of the firmware's measurement event log for the kernel, from TCG2
// (crypto-agile, else TCG 1.2) or the confidential-computing protocol, with
// the number of bytes the final-events table already holds.
//
// The firmware's records are packed: every multi-byte field is read without
// assuming alignment.
#include "inputs/event_log.h"

#include <string.h>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"

namespace {

constexpr uint32_t kEvNoAction = 3;
constexpr uint64_t kPcrEventHeaderSize = 32;  // TCG_PCR_EVENT before its data
constexpr uint64_t kMaxLogSize = 0xffffffff;  // the copy's size field
constexpr char kSpecIdSignature[16] = "Spec ID Event03";

// Where the log lies and how it is read.
struct LogSource {
    uint64_t location = 0;
    uint64_t last_entry = 0;
    uint8_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    uint64_t final_events = 0;  // the final-events table, or 0
};

uint8_t load8(uint64_t address) { return *reinterpret_cast<const uint8_t*>(address); }

uint16_t load16(uint64_t address) {
    uint16_t v;
    __builtin_memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

uint32_t load32(uint64_t address) {
    uint32_t v;
    __builtin_memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

uint64_t load64(uint64_t address) {
    uint64_t v;
    __builtin_memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

// The size of the TCG_PCR_EVENT2 at event, its digests sized by the table of
// the log's header event; 0 when the header is no crypto-agile header or the
// event does not match it. In 64 bits, so that an EventSize near 2^32 gives
// a size too large for the copy instead of wrapping to a small one.
uint64_t agile_event_size(uint64_t event, uint64_t header) {
    if (load32(header) != 0 || load32(header + 4) != kEvNoAction) return 0;
    for (uint64_t i = 0; i < 20; i++)
        if (load8(header + 8 + i) != 0) return 0;
    if (memcmp(reinterpret_cast<const void*>(header + kPcrEventHeaderSize), kSpecIdSignature,
               sizeof kSpecIdSignature) != 0)
        return 0;
    const uint64_t algorithms = load32(header + 56);
    if (algorithms == 0 || algorithms != load32(event + 8)) return 0;

    const uint64_t table = header + 60;  // {u16 algorithmId, u16 digestSize}
    uint64_t at = event + 12;
    for (uint64_t d = 0; d < algorithms; d++) {
        const uint16_t id = load16(at);
        uint64_t k = 0;
        while (k < algorithms && load16(table + 4 * k) != id) k++;
        if (k == algorithms) return 0;
        at += 2 + load16(table + 4 * k + 2);
    }
    const uint32_t data_size = load32(at);
    if (load32(event + 4) == 0 && data_size == 0) return 0;
    return at - event + 4 + data_size;
}

// TCG2 first, in the crypto-agile format, else in the older one; without
// TCG2, the confidential-computing protocol. False when there is no log.
bool find_log(LogSource* log) {
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
    BOOLEAN truncated = 0;  // not consulted
    if (stub_bs()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void**>(&tcg2)) == EFI_SUCCESS) {
        EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                                              &log->location, &log->last_entry, &truncated);
        if (!efi_is_error(status) && log->location != 0) {
            log->final_events = reinterpret_cast<uint64_t>(
                stub_lookup_vendor_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
            return true;
        }
        log->format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log->location,
                                   &log->last_entry, &truncated);
        return !efi_is_error(status) && log->location != 0;
    }
    if (stub_bs()->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void**>(&cc)) != EFI_SUCCESS)
        return false;
    const EFI_STATUS status = cc->GetEventLog(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log->location,
                                              &log->last_entry, &truncated);
    log->final_events =
        reinterpret_cast<uint64_t>(stub_lookup_vendor_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
    return !efi_is_error(status) && log->location != 0;
}

// Bytes from the log's start to the end of its last entry, in 64 bits: more
// than the copy's size field holds means the copy cannot be made.
uint64_t log_size(const LogSource& log) {
    if (log.last_entry == 0) return 0;
    const uint64_t size = log.last_entry - log.location;
    if (size > kMaxLogSize) return size;  // the last entry is not read then
    if (log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
        return size + kPcrEventHeaderSize + load32(log.last_entry + 28);
    // A last entry that is not well formed is left out.
    return size + agile_event_size(log.last_entry, log.location);
}

// The byte length of the events the final-events table already counts, up to
// the first one that is not well formed or would take the total beyond 32 bits.
uint32_t final_event_bytes(const LogSource& log) {
    if (log.final_events == 0) return 0;
    const int32_t count = static_cast<int32_t>(load64(log.final_events + 8));
    uint64_t event = log.final_events + 16;
    uint64_t total = 0;
    for (int32_t i = 0; i < count; i++) {
        const uint64_t size = agile_event_size(event, log.location);
        if (size == 0 || total + size > kMaxLogSize) break;
        total += size;
        event += size;
    }
    return static_cast<uint32_t>(total);
}

}  // namespace

void stub_publish_event_log() {
    LogSource log;
    // A last entry before the log's start describes no log.
    if (!find_log(&log) || (log.last_entry != 0 && log.last_entry < log.location)) return;

    const uint64_t size = log_size(log);
    const uint64_t block_size = sizeof(EventLogCopyTable) + size + 3;
    EventLogCopyTable* copy = nullptr;
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    if (size <= kMaxLogSize)
        status = stub_bs()->AllocatePool(EfiACPIReclaimMemory, block_size,
                                         reinterpret_cast<void**>(&copy));
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    memset(copy, 0, block_size);
    copy->log_size = static_cast<uint32_t>(size);
    copy->final_events_size = final_event_bytes(log);
    copy->format = log.format;
    memmove(copy->log, reinterpret_cast<const void*>(log.location), size);

    if (efi_is_error(stub_bs()->InstallConfigurationTable(&EVENT_LOG_COPY_TABLE_GUID, copy)))
        stub_bs()->FreePool(copy);
}
