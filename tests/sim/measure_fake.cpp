#include "tests/sim/measure_fake.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "efi/guids.h"
#include "tests/sim/firmware.h"

namespace sim {

static_assert(std::is_standard_layout_v<FakeTcg2>);
static_assert(std::is_standard_layout_v<FakeCcMeasurement>);

namespace {

// Copies what the firmware would hash and log; the record must be a pool
// block the program holds, at least as long as its Size field says.
Measurement take(uint64_t flags, uint64_t address, uint64_t size, const EFI_TCG2_EVENT* event) {
    Measurement m{flags, address, size, {}, {}};
    const uint8_t* data = reinterpret_cast<const uint8_t*>(address);
    if (data) m.data.assign(data, data + size);
    if (!event) {
        Firmware::current().error("HashLogExtendEvent without an event record");
        return m;
    }
    uint32_t record_size;
    std::memcpy(&record_size, event, sizeof record_size);
    bool in_pool = false;
    for (const PoolBlock& b : Firmware::current().pools()) {
        const uint8_t* start = static_cast<const uint8_t*>(b.address);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(event);
        if (p >= start && p + record_size <= start + b.size) in_pool = true;
    }
    if (!in_pool) {
        Firmware::current().error("event record of " + std::to_string(record_size) +
                                  " bytes is not inside a held pool block");
        return m;
    }
    const uint8_t* r = reinterpret_cast<const uint8_t*>(event);
    m.record.assign(r, r + record_size);
    return m;
}

EFI_STATUS tcg2_hash(EFI_TCG2_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS address,
                     UINT64 size, EFI_TCG2_EVENT* event) {
    FakeTcg2* fake = reinterpret_cast<FakeTcg2*>(self);
    fake->measured.push_back(take(flags, address, size, event));
    return fake->hash_status;
}

EFI_STATUS cc_hash(EFI_CC_MEASUREMENT_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS address,
                   UINT64 size, EFI_TCG2_EVENT* event) {
    FakeCcMeasurement* fake = reinterpret_cast<FakeCcMeasurement*>(self);
    fake->measured.push_back(take(flags, address, size, event));
    return fake->hash_status;
}

EFI_STATUS cc_map(EFI_CC_MEASUREMENT_PROTOCOL* self, UINT32 pcr, UINT32* mr_index) {
    FakeCcMeasurement* fake = reinterpret_cast<FakeCcMeasurement*>(self);
    fake->mapped.push_back(pcr);
    if (!mr_index) return EFI_INVALID_PARAMETER;
    if (reinterpret_cast<uintptr_t>(mr_index) % alignof(UINT32) != 0)
        Firmware::current().error("MapPcrToMrIndex given an unaligned index");
    if (fake->map_status == EFI_SUCCESS) *mr_index = fake->mr_index;
    return fake->map_status;
}

}  // namespace

FakeTcg2::FakeTcg2() { protocol.HashLogExtendEvent = tcg2_hash; }

void FakeTcg2::install() {
    Firmware& fw = Firmware::current();
    fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &protocol);
}

FakeCcMeasurement::FakeCcMeasurement() {
    protocol.HashLogExtendEvent = cc_hash;
    protocol.MapPcrToMrIndex = cc_map;
}

void FakeCcMeasurement::install() {
    Firmware& fw = Firmware::current();
    fw.install_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol);
}

}  // namespace sim
