// Fake TCG2 and confidential-computing measurement protocols: each records
// what it was asked to measure (the data as they lay, the event record as
// handed over) and answers with the statuses a test sets.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/efi.h"
#include "efi/protocols.h"

namespace sim {

struct Measurement {
    uint64_t flags;
    uint64_t address;
    uint64_t size;
    std::vector<uint8_t> data;    // the bytes at address, size of them
    std::vector<uint8_t> record;  // the event record, its Size field's length
};

// The interface comes first so that This leads back to the fake.
struct FakeTcg2 {
    EFI_TCG2_PROTOCOL protocol{};
    EFI_STATUS hash_status = EFI_SUCCESS;
    std::vector<Measurement> measured;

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

    FakeCcMeasurement();
    FakeCcMeasurement(const FakeCcMeasurement&) = delete;
    FakeCcMeasurement& operator=(const FakeCcMeasurement&) = delete;
    void install();
};

}  // namespace sim
