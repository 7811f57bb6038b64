// Fuzzes the event-log copy: the crypto-agile event-size rule on the last
// entry and on the final-events walk, over hostile logs from TCG2 (either
// format) or the confidential-computing protocol.
//
// The input drives a generator of logs as firmware writes them: a header
// event with an algorithm table of arbitrary identifiers and digest sizes,
// then events whose PCR, type, digest list (identifiers from the table or
// not, in any order, as many as the header lists or not) and data are
// arbitrary; the header may then be damaged in any field the rule tests.
// What the code may assume, and the generator keeps, is that each record
// holds the bytes it says it holds: the header its whole table, an event
// its digest count's digests (a listed algorithm's digest of the size the
// header gives it) and EventSize data bytes, and a final-events table at
// least the events its count names (or a count whose low half, as a signed
// number, is not positive). The log and the final-events table each lie at
// the end of an allocation of exactly their bytes, at any alignment, so
// ASan reports any read beyond them.
//
// The copy is checked against what the generator knows: an event has its
// true size exactly when the header is a crypto-agile header, the digest
// count is the header's, every algorithm is listed and the event is not
// of type 0 with no data; else the rule gives 0. Also the message, the
// failures of the allocation and the installation, and the ledger.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/system_table.h"
#include "inputs/event_log.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/firmware.h"
#include "tests/sim/measure_fake.h"

namespace {

using fuzz::fail;
using fuzz::Reader;
using sim::Algorithm;
using sim::Bytes;

// Firmware memory of exactly these bytes, starting misalign bytes past a
// 16-byte boundary.
struct Exact {
    std::unique_ptr<uint8_t[]> block;
    uint8_t* start = nullptr;
    Exact(const Bytes& bytes, size_t misalign) : block(new uint8_t[misalign + bytes.size()]) {
        start = block.get() + misalign;
        if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    }
    uint64_t address(size_t offset = 0) const { return reinterpret_cast<uint64_t>(start + offset); }
};

// An identifier: mostly a standard one, sometimes any.
uint16_t algorithm_id(Reader& in) {
    static const uint16_t kIds[] = {0x0004, 0x000b, 0x000c, 0x000d, 0x0012};
    const uint8_t pick = in.byte();
    return pick < 200 ? kIds[pick % 5] : static_cast<uint16_t>(in.byte() | in.byte() << 8);
}

const Algorithm* listed(const std::vector<Algorithm>& table, uint16_t id) {
    for (const Algorithm& a : table)
        if (a.id == id) return &a;
    return nullptr;
}

struct Event {
    Bytes bytes;
    bool matches;  // by the table it was written against
};

// A TCG_PCR_EVENT2 written as firmware would: each digest as long as the
// first table entry of its algorithm says, or of any length when unlisted.
Event agile_event(Reader& in, const std::vector<Algorithm>& table) {
    const uint8_t shape = in.byte();
    const uint32_t pcr = shape & 1 ? in.u32() : in.byte() % 24;
    const uint32_t type = shape & 2 ? in.u32() : (shape & 4 ? 0 : 0x80000000u | in.byte());
    std::vector<Algorithm> digests;
    size_t count = table.size();
    if (shape & 8) count = in.byte() % (table.size() + 3);
    bool all_listed = true;
    for (size_t i = 0; i < count; i++) {
        const uint8_t how = in.byte();
        uint16_t id;
        if (how < 220 && !table.empty()) id = table[(how + i) % table.size()].id;
        else id = algorithm_id(in);
        const Algorithm* entry = listed(table, id);
        all_listed &= entry != nullptr;
        digests.push_back({id, entry ? entry->digest_size : static_cast<uint16_t>(in.byte() % 40)});
    }
    Bytes data(shape & 16 ? in.byte() % 48 : 0);
    for (uint8_t& b : data) b = in.byte();
    Event e{sim::tcg_pcr_event2(pcr, type, digests, data, in.byte()), false};
    e.matches = count == table.size() && !table.empty() && all_listed && !(type == 0 && data.empty());
    return e;
}

// Damage to the header in one of the fields the rule tests (never its
// algorithm count or its EventSize, which say how long it is).
void damage(Bytes& header, Reader& in) {
    const uint8_t where = in.byte();
    const uint8_t value = in.byte();
    size_t at;
    switch (where % 5) {
    case 0: at = where / 5 % 4; break;            // PCRIndex
    case 1: at = 4 + where / 5 % 4; break;        // EventType
    case 2: at = 8 + where / 5 % 20; break;       // the SHA-1 digest
    case 3: at = 32 + where / 5 % 16; break;      // the signature
    default: at = 60 + where / 5 % (header.size() - 60); break;  // the table, vendor size
    }
    header[at] = value;
}

// A crypto-agile header: PCR 0, EV_NO_ACTION, a zero SHA-1 digest, the
// signature with its NUL, and at least one algorithm.
bool agile_header(const Bytes& h) {
    static const uint8_t kHead[8] = {0, 0, 0, 0, sim::kEvNoAction, 0, 0, 0};
    static const char kSignature[16] = "Spec ID Event03";
    uint32_t algorithms;
    std::memcpy(&algorithms, &h[56], 4);
    return std::memcmp(&h[0], kHead, 8) == 0 && std::all_of(&h[8], &h[28], [](uint8_t b) { return b == 0; }) &&
           std::memcmp(&h[32], kSignature, 16) == 0 && algorithms != 0;
}

struct Log {
    Bytes bytes;
    std::vector<size_t> starts;  // of every event after the header
    std::vector<Event> events;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint8_t route = in.byte();
    const bool cc = route % 3 == 2;
    const bool legacy = route % 3 == 1;  // TCG2 without the crypto-agile format
    const uint8_t flags = in.byte();
    // Installed for the older format too, where it must not be consulted.
    const bool final_installed = flags & 1;
    const bool final_present = final_installed && !legacy;

    // The algorithm table and the header.
    std::vector<Algorithm> table(in.byte() % 9);
    for (Algorithm& a : table) {
        a.id = algorithm_id(in);
        const uint8_t s = in.byte();
        a.digest_size = s < 128 ? (s % 4 == 0 ? 20 : s % 4 == 1 ? 32 : s % 4 == 2 ? 48 : 64)
                                : static_cast<uint16_t>(s - 128);
    }
    Log log;
    bool header_valid = false;
    if (legacy) {
        log.bytes = sim::tcg_pcr_event(0, sim::kEvNoAction, Bytes(in.byte() % 40, 0x5a));
    } else {
        log.bytes = sim::spec_id_event(table);
        for (int k = in.byte() % 4; k > 0; k--) damage(log.bytes, in);
        header_valid = agile_header(log.bytes);
        // A damaged table changes what the events were written against.
        const uint32_t n = table.size();
        for (uint32_t k = 0; k < n; k++) {
            std::memcpy(&table[k].id, &log.bytes[60 + 4 * k], 2);
            std::memcpy(&table[k].digest_size, &log.bytes[62 + 4 * k], 2);
        }
    }
    const size_t header_size = log.bytes.size();
    const int event_count = in.byte() % 6;
    for (int i = 0; i < event_count; i++) {
        log.starts.push_back(log.bytes.size());
        Event e;
        if (legacy) {
            Bytes d(in.byte() % 48, in.byte());
            e = {sim::tcg_pcr_event(in.byte(), in.u32(), d, in.byte()), true};
        } else {
            e = agile_event(in, table);
        }
        log.bytes.insert(log.bytes.end(), e.bytes.begin(), e.bytes.end());
        log.events.push_back(std::move(e));
    }

    // The final-events table, written against the same header.
    std::vector<Event> final_events;
    for (int i = in.byte() % 5; i > 0 && final_installed; i--)
        final_events.push_back(agile_event(in, table));
    const uint8_t count_kind = in.byte();
    uint64_t number = final_events.size();
    if (count_kind % 4 == 1) number = final_events.empty() ? 0 : in.byte() % (final_events.size() + 1);
    if (count_kind % 4 == 2) number = uint64_t{in.u32() | 1u} << 32 | (number & in.byte());
    if (count_kind % 4 == 3) number = uint64_t{in.u32()} << 32 | 0x80000000u | in.u32();
    std::vector<Bytes> final_bytes;
    for (const Event& e : final_events) final_bytes.push_back(e.bytes);
    const Bytes final_table = sim::final_events_table(number, final_bytes);

    // Where the last entry lies: none, the header, an event, or addresses
    // that give no copy.
    const uint8_t last_kind = in.byte();
    const Exact memory(log.bytes, flags >> 1 & 7);
    const Exact final_memory(final_table, flags >> 4 & 7);
    uint64_t last = 0;
    int last_event = -1;
    if (last_kind % 8 == 1) last = memory.address();
    if (last_kind % 8 >= 2 && event_count > 0) {
        last_event = last_kind / 8 % event_count;
        last = memory.address(log.starts[last_event]);
    }
    bool too_large = false, before = false;
    if (last_kind % 8 == 7) {  // never read: one before the log, or 4 GiB on
        before = last_kind & 8;
        too_large = !before;
        last = before ? memory.address() - 1 : memory.address() + 0x100000000ull;
        last_event = -1;
    }

    sim::Firmware fw(0);
    stub_system_table_ref = fw.system_table();
    stub_log_threshold = 10;
    sim::FakeTcg2 tcg2;
    sim::FakeCcMeasurement measure;
    const sim::LogAnswer answer{EFI_SUCCESS, memory.address(), last, static_cast<BOOLEAN>(flags >> 7)};
    if (cc) {
        measure.logs[2] = answer;
        measure.install();
    } else {
        tcg2.logs[legacy ? 1 : 2] = answer;
        tcg2.install();
    }
    if (final_installed)
        fw.set_table(cc ? EFI_CC_FINAL_EVENTS_TABLE_GUID : EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                     final_memory.start);
    const uint8_t failure = in.byte();
    if (failure == 1) fw.fail(sim::Call::AllocatePool, EFI_OUT_OF_RESOURCES);
    if (failure == 2) fw.fail(sim::Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);

    stub_publish_event_log();

    // What the copy must hold.
    auto size_of = [&](const Event& e) -> uint64_t {
        return header_valid && e.matches ? e.bytes.size() : 0;
    };
    uint64_t log_size = 0;
    // The header as the last entry: a whole TCG 1.2 event, but never a
    // crypto-agile one (its digest count is its zero SHA-1 digest).
    if (last_kind % 8 == 1 && legacy) log_size = header_size;
    if (last_event >= 0) {
        const Event& e = log.events[last_event];
        log_size = log.starts[last_event] + (legacy ? e.bytes.size() : size_of(e));
    }
    uint32_t final_size = 0;
    if (final_present && static_cast<int32_t>(number) > 0)
        for (size_t i = 0; i < static_cast<uint32_t>(number); i++) {
            const uint64_t s = size_of(final_events[i]);
            if (s == 0) break;
            final_size += static_cast<uint32_t>(s);
        }

    const bool allocated = !before && !too_large && failure != 1;
    const std::string message =
        !before && (too_large || failure == 1)
            ? "EFI stub: ERROR: Unable to allocate memory for event log\r\n"
            : "";
    if (fw.console_text() != message) fail("console differs");
    const sim::Firmware::FreedPool copy = fw.release_table(EVENT_LOG_COPY_TABLE_GUID);
    if (!allocated || failure == 2) {
        if (copy.address) fail("a copy was installed");
    } else {
        if (!copy.address || copy.type != EfiACPIReclaimMemory) fail("no copy in ACPI-reclaim pool");
        Bytes want(12 + log_size, 0);
        std::memcpy(&want[0], &log_size, 4);
        std::memcpy(&want[4], &final_size, 4);
        want[8] = legacy ? 1 : 2;
        std::memcpy(&want[9], log.bytes.data(), log_size);
        if (copy.bytes != want) {
            std::fprintf(stderr, "log size %llu (copy %zu bytes), final bytes %u\n",
                         static_cast<unsigned long long>(log_size), copy.bytes.size(), final_size);
            fail("copy differs");
        }
    }
    if (!fw.errors().empty() || !fw.ledger_empty()) fail("ledger or misuse");
    return 0;
}
