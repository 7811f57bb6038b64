// Fake TCG2 and confidential-computing measurement protocols: each records
// what it was asked to measure (the data as they lay, the event record as
// handed over), answers GetEventLog with a log a test builds, and answers
// with the statuses a test sets. Every member goes through the firmware's
// call log (Call::Tcg2GetEventLog, Tcg2HashLogExtendEvent, CcGetEventLog,
// CcHashLogExtendEvent, CcMapPcrToMrIndex), so fw.fail can fail any call.
//
// Also here: the records of a firmware's event log, built byte for byte, and
// firmware memory that holds them at any alignment.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "efi/efi.h"
#include "efi/protocols.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

struct Measurement {
    uint64_t flags;
    uint64_t address;
    uint64_t size;
    Bytes data;    // the bytes at address, size of them
    Bytes record;  // the event record, its Size field's length
};

// What GetEventLog answers for one format, by default EFI_INVALID_PARAMETER
// as from firmware that lacks the format. The locations are written only
// with a status that is not an error.
struct LogAnswer {
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    uint64_t location = 0;
    uint64_t last_entry = 0;
    BOOLEAN truncated = 0;
};

// The interface comes first so that This leads back to the fake.
struct FakeTcg2 {
    EFI_TCG2_PROTOCOL protocol{};
    EFI_STATUS hash_status = EFI_SUCCESS;
    std::vector<Measurement> measured;
    LogAnswer logs[3];  // by format: 1 TCG 1.2, 2 crypto-agile

    FakeTcg2();
    FakeTcg2(const FakeTcg2&) = delete;
    FakeTcg2& operator=(const FakeTcg2&) = delete;
    void install();  // on a new handle of the current firmware
};

struct FakeCcMeasurement {
    EFI_CC_MEASUREMENT_PROTOCOL protocol{};
    EFI_STATUS hash_status = EFI_SUCCESS;
    EFI_STATUS map_status = EFI_SUCCESS;
    uint32_t mr_index = 3;           // what PCR 9 maps to
    std::vector<uint32_t> mapped;    // the PCR indexes asked for
    std::vector<Measurement> measured;
    LogAnswer logs[3];  // by format: 1 TCG 1.2, 2 crypto-agile

    FakeCcMeasurement();
    FakeCcMeasurement(const FakeCcMeasurement&) = delete;
    FakeCcMeasurement& operator=(const FakeCcMeasurement&) = delete;
    void install();
};

// ---- Event-log records, little-endian and packed ----

struct Algorithm {
    uint16_t id;
    uint16_t digest_size;
};
inline constexpr Algorithm kSha1{0x0004, 20};
inline constexpr Algorithm kSha256{0x000b, 32};
inline constexpr Algorithm kSha384{0x000c, 48};
inline constexpr uint32_t kEvNoAction = 3;

// TCG_PCR_EVENT: an event of a TCG 1.2 log, its SHA-1 digest filled with fill.
Bytes tcg_pcr_event(uint32_t pcr, uint32_t type, const Bytes& data, uint8_t fill = 0x11);
// The first event of a crypto-agile log: PCR 0, EV_NO_ACTION, a zero digest
// and the "Spec ID Event03" structure with this algorithm table.
Bytes spec_id_event(const std::vector<Algorithm>& algorithms);
// TCG_PCR_EVENT2 with one digest per algorithm given, in that order, each
// filled with fill.
Bytes tcg_pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Algorithm>& digests,
                     const Bytes& data, uint8_t fill = 0x22);
// EFI_TCG2_FINAL_EVENTS_TABLE (the confidential-computing one is the same):
// version 1, the count given, then the events.
Bytes final_events_table(uint64_t number_of_events, const std::vector<Bytes>& events);

// Firmware memory holding records back to back, 4 KiB of them at most,
// starting misalign bytes past an 8-byte boundary. Addresses stay fixed for
// the object's life.
class FirmwareBytes {
public:
    explicit FirmwareBytes(size_t misalign = 0);
    size_t add(const Bytes& record);  // returns the record's offset
    uint64_t address(size_t offset = 0) const;
    void* data() const { return reinterpret_cast<void*>(address()); }
    Bytes bytes() const;  // all records added
    size_t size() const { return size_; }

private:
    static constexpr size_t kCapacity = 4096;
    std::unique_ptr<uint64_t[]> storage_;
    size_t misalign_;
    size_t size_ = 0;
};

}  // namespace sim
