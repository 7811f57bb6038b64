/*
 * Implements both measurement protocols from shared templates and builds the event logs they can
 * hand out. HashLogExtendEvent copies its input through take() into the fake's measured list and
 * then answers hash_status; GetEventLog answers from the logs entry for the format. The record
 * builders return plain bytes, which FirmwareBytes can hold at a fixed address for a LogAnswer to
 * point to.
 */
#include "tests/sim/measure_fake.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "efi/guids.h"
#include "tests/sim/firmware.h"
#include "tests/sim/member_call.h"

namespace sim {

// The templates cast a protocol pointer to its fake, which needs the protocol at the fake's own
// address.
static_assert(std::is_standard_layout_v<FakeTcg2>);
static_assert(std::is_standard_layout_v<FakeCcMeasurement>);

namespace {

// Copies what the firmware would hash and log; the record must be a pool
// block the program holds, at least as long as its Size field says.
Measurement take(uint64_t flags, uint64_t address, uint64_t size, const EFI_TCG2_EVENT* event) {
    Measurement m{flags, address, size, {}, {}};
    const uint8_t* data = reinterpret_cast<const uint8_t*>(address);
    // A zero address leaves data empty, though the size asked for is still recorded.
    if (data) m.data.assign(data, data + size);
    // Misuse goes to the firmware's error list and does not change the status the program sees, so
    // a test has to look there.
    if (!event) {
        Firmware::current().error("HashLogExtendEvent without an event record");
        return m;
    }
    uint32_t record_size;
    // The length is the record's first field, copied out bytewise because the record is packed and
    // may lie at any alignment.
    std::memcpy(&record_size, event, sizeof record_size);
    bool in_pool = false;
    for (const PoolBlock& b : Firmware::current().pools()) {
        const uint8_t* start = static_cast<const uint8_t*>(b.address);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(event);
        // The whole record must fit in one block: in a block of 48 bytes, a record at offset 8 may
        // be 40 bytes long but not 41.
        if (p >= start && p + record_size <= start + b.size) in_pool = true;
    }
    if (!in_pool) {
        Firmware::current().error("event record of " + std::to_string(record_size) +
                                  " bytes is not inside a held pool block");
        // Returning before the copy keeps a wrong length from reading past the block.
        return m;
    }
    const uint8_t* r = reinterpret_cast<const uint8_t*>(event);
    m.record.assign(r, r + record_size);
    return m;
}

// GetEventLog of either protocol: the fake's answer for the format asked.
template <Call C, typename Fake, typename Protocol>
EFI_STATUS get_event_log(Protocol* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                         EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                         BOOLEAN* truncated) {
    return member_call(C, {format, 0, 0, 0}, [&]() -> EFI_STATUS {
        // Formats 1 and 2 pass, so the index below stays within logs[3] and its entry 0 is not
        // reached.
        if (format == 0 || format >= 3) return EFI_INVALID_PARAMETER;
        const LogAnswer& a = reinterpret_cast<Fake*>(self)->logs[format];
        if (!efi_is_error(a.status)) {
            // The output pointers matter only when there is something to write; an error status is
            // answered even if they are null.
            if (!location || !last_entry || !truncated) return EFI_INVALID_PARAMETER;
            *location = a.location;
            *last_entry = a.last_entry;
            *truncated = a.truncated;
        }
        return a.status;
    });
}

// HashLogExtendEvent of either protocol.
template <Call C, typename Fake, typename Protocol>
EFI_STATUS hash_log_extend_event(Protocol* self, UINT64 flags, EFI_PHYSICAL_ADDRESS address,
                                 UINT64 size, EFI_TCG2_EVENT* event) {
    return member_call(C, {flags, address, size, 0}, [&] {
        Fake* fake = reinterpret_cast<Fake*>(self);
        // The measurement is recorded even when hash_status is an error. An injected failure skips
        // this body and records nothing.
        fake->measured.push_back(take(flags, address, size, event));
        return fake->hash_status;
    });
}

EFI_STATUS cc_map(EFI_CC_MEASUREMENT_PROTOCOL* self, UINT32 pcr, UINT32* mr_index) {
    return member_call(Call::CcMapPcrToMrIndex, {pcr, 0, 0, 0}, [&]() -> EFI_STATUS {
        FakeCcMeasurement* fake = reinterpret_cast<FakeCcMeasurement*>(self);
        // Recorded before the checks, so a call refused for a null index still shows up.
        fake->mapped.push_back(pcr);
        if (!mr_index) return EFI_INVALID_PARAMETER;
        if (reinterpret_cast<uintptr_t>(mr_index) % alignof(UINT32) != 0)
            Firmware::current().error("MapPcrToMrIndex given an unaligned index");
        // Only plain success writes the index; with any other status, a warning included, the
        // caller's value stays.
        if (fake->map_status == EFI_SUCCESS) *mr_index = fake->mr_index;
        return fake->map_status;
    });
}

// Low byte first whatever the host's byte order: 0x1234 becomes 34 12. The wider writers build on
// this one.
void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(Bytes& b, uint32_t v) {
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}

void put64(Bytes& b, uint64_t v) {
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

}  // namespace

FakeTcg2::FakeTcg2() {
    protocol.GetEventLog = get_event_log<Call::Tcg2GetEventLog, FakeTcg2, EFI_TCG2_PROTOCOL>;
    protocol.HashLogExtendEvent =
        hash_log_extend_event<Call::Tcg2HashLogExtendEvent, FakeTcg2, EFI_TCG2_PROTOCOL>;
}

void FakeTcg2::install() {
    Firmware& fw = Firmware::current();
    fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &protocol);
}

FakeCcMeasurement::FakeCcMeasurement() {
    protocol.GetEventLog =
        get_event_log<Call::CcGetEventLog, FakeCcMeasurement, EFI_CC_MEASUREMENT_PROTOCOL>;
    protocol.HashLogExtendEvent = hash_log_extend_event<Call::CcHashLogExtendEvent,
                                                        FakeCcMeasurement,
                                                        EFI_CC_MEASUREMENT_PROTOCOL>;
    protocol.MapPcrToMrIndex = cc_map;
}

void FakeCcMeasurement::install() {
    Firmware& fw = Firmware::current();
    fw.install_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol);
}

// ---- Event-log records ----

Bytes tcg_pcr_event(uint32_t pcr, uint32_t type, const Bytes& data, uint8_t fill) {
    // The fixed part takes 32 bytes: 4 for the PCR, 4 for the type, 20 for the digest and 4 for
    // the data length. Empty data thus gives a 32-byte record.
    Bytes b;
    put32(b, pcr);
    put32(b, type);
    b.insert(b.end(), 20, fill);
    put32(b, static_cast<uint32_t>(data.size()));
    append(b, data);
    return b;
}

Bytes spec_id_event(const std::vector<Algorithm>& algorithms) {
    // Fifteen characters and the terminating zero fill the array exactly.
    static const char kSignature[16] = "Spec ID Event03";
    Bytes data(kSignature, kSignature + 16);
    put32(data, 0);  // platform class
    data.push_back(0);  // the log format's version: minor, major, errata
    data.push_back(2);
    data.push_back(0);
    data.push_back(2);  // UINTN size: 8 bytes
    put32(data, static_cast<uint32_t>(algorithms.size()));
    for (const Algorithm& a : algorithms) {
        put16(data, a.id);
        put16(data, a.digest_size);
    }
    data.push_back(0);  // no vendor information
    // With two algorithms the structure is 16 + 4 + 4 + 4 + 8 + 1 = 37 bytes, and the whole record
    // 69.
    return tcg_pcr_event(0, kEvNoAction, data, 0);
}

Bytes tcg_pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Algorithm>& digests,
                     const Bytes& data, uint8_t fill) {
    Bytes b;
    put32(b, pcr);
    put32(b, type);
    put32(b, static_cast<uint32_t>(digests.size()));
    // Digests have no length of their own in the record, so a reader needs the sizes from the
    // algorithm table of spec_id_event. For SHA-1 and SHA-256 they take 22 + 34 bytes, and the
    // record without data 72.
    for (const Algorithm& a : digests) {
        put16(b, a.id);
        b.insert(b.end(), a.digest_size, fill);
    }
    put32(b, static_cast<uint32_t>(data.size()));
    append(b, data);
    return b;
}

Bytes final_events_table(uint64_t number_of_events, const std::vector<Bytes>& events) {
    Bytes b;
    put64(b, 1);
    // The count is written as given and not compared with events, so a test can make the two
    // disagree.
    put64(b, number_of_events);
    for (const Bytes& e : events) append(b, e);
    return b;
}

// Words of 8 bytes give the alignment that misalign is counted from, and the size is rounded up to
// hold both parts: for misalign 3, 4106 / 8 gives 513 words, 4104 bytes for the 4099 needed. The
// memory starts zeroed.
FirmwareBytes::FirmwareBytes(size_t misalign)
    : storage_(new uint64_t[(misalign + kCapacity + 7) / 8]()), misalign_(misalign) {}

size_t FirmwareBytes::add(const Bytes& record) {
    // Growing the storage would move addresses already given out, so a record that does not fit
    // ends the test program.
    if (size_ + record.size() > kCapacity) {
        std::fprintf(stderr, "FirmwareBytes: %zu bytes do not fit\n", size_ + record.size());
        std::abort();
    }
    const size_t at = size_;
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!record.empty()) std::memcpy(reinterpret_cast<void*>(address(at)), record.data(), record.size());
    size_ += record.size();
    return at;
}

uint64_t FirmwareBytes::address(size_t offset) const {
    return reinterpret_cast<uintptr_t>(storage_.get()) + misalign_ + offset;
}

Bytes FirmwareBytes::bytes() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(address());
    return Bytes(p, p + size_);
}

}  // namespace sim
