// The event-log copy: its bytes for a crypto-agile log at an odd address,
// which protocol and format it comes from, where the log ends by the
// crypto-agile rule, the final-event count, the failures, and the sizes a
// 32-bit field cannot hold.
#include "inputs/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/guids.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/measure_fake.h"

namespace {

using sim::Bytes;
using sim::Call;
using sim::FirmwareBytes;
using sim::kSha1;
using sim::kSha256;
using sim::kSha384;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes patched(Bytes b, size_t at, const Bytes& with) {
    std::copy(with.begin(), with.end(), b.begin() + static_cast<long>(at));
    return b;
}

const Bytes kData3 = {'a', 'b', 'c'};
const Bytes kData7 = {1, 2, 3, 4, 5, 6, 7};

// A firmware log of records back to back; location and last entry as
// GetEventLog reports them.
struct Log {
    FirmwareBytes memory;
    size_t last = 0;
    Log(size_t misalign, const std::vector<Bytes>& records) : memory(misalign) {
        for (const Bytes& r : records) last = memory.add(r);
    }
    sim::LogAnswer answer() const {
        return {EFI_SUCCESS, memory.address(), memory.address(last), 0};
    }
};

Log agile_log(size_t misalign) {
    return Log(misalign, {sim::spec_id_event({kSha1, kSha256}),
                          sim::tcg_pcr_event2(0, 0x80000001, {kSha1, kSha256}, kData3),
                          sim::tcg_pcr_event2(9, 6, {kSha256, kSha1}, kData7)});
}

// The table the program left for the kernel, removed again.
Bytes take_copy(sim::Firmware& fw) {
    const sim::Firmware::FreedPool t = fw.release_table(EVENT_LOG_COPY_TABLE_GUID);
    if (t.address) EXPECT_EQ(t.type, EfiACPIReclaimMemory);
    return t.bytes;
}

Bytes copy_bytes(uint32_t final_bytes, uint8_t format, const Bytes& log) {
    Bytes b = le32(static_cast<uint32_t>(log.size()));
    const Bytes f = le32(final_bytes);
    b.insert(b.end(), f.begin(), f.end());
    b.push_back(format);
    b.insert(b.end(), log.begin(), log.end());
    b.insert(b.end(), 3, 0);
    return b;
}

struct EventLog : sim::SimTest {
    sim::FakeTcg2 tcg2;
};

// Two algorithms, fields at odd addresses, a final-events table of two.
TEST_F(EventLog, CryptoAgileCopyBytes) {
    const Log log = agile_log(1);
    const Bytes final1 = sim::tcg_pcr_event2(9, 6, {kSha1, kSha256}, kData3);
    const Bytes final2 = sim::tcg_pcr_event2(9, 6, {kSha256, kSha1}, kData7);
    FirmwareBytes final_table(3);
    final_table.add(sim::final_events_table(2, {final1, final2}));
    fw.set_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());
    tcg2.logs[2] = log.answer();
    tcg2.install();

    stub_publish_event_log();

    const auto pools = fw.calls_of(Call::AllocatePool);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].args[0], static_cast<uint64_t>(EfiACPIReclaimMemory));
    EXPECT_EQ(pools[0].args[1], 12 + log.memory.size());
    // 69 header bytes (two table entries), then 75 and 79 bytes of events.
    EXPECT_EQ(log.memory.size(), 69u + 75 + 79);
    EXPECT_EQ(take_copy(fw), copy_bytes(static_cast<uint32_t>(final1.size() + final2.size()), 2,
                                        log.memory.bytes()));
    EXPECT_EQ(fw.console_text(), "");
}

enum class Answer { Absent, Log, Fails, NoLocation };

struct SourceCase {
    const char* name;
    bool tcg2, cc;
    Answer tcg2_agile, tcg2_legacy, cc_agile;
    int format;  // of the copy; 0: no copy
    std::vector<uint64_t> tcg2_formats, cc_formats;  // asked, in order
};

// TCG2 before the confidential-computing protocol, crypto-agile before
// TCG 1.2; each route with its own final-events table.
TEST(EventLogSources, ProtocolAndFormat) {
    using A = Answer;
    const SourceCase cases[] = {
        {"tcg2 crypto-agile", true, false, A::Log, A::Log, A::Absent, 2, {2}, {}},
        {"tcg2 rejects crypto-agile", true, false, A::Absent, A::Log, A::Absent, 1, {2, 1}, {}},
        {"tcg2 crypto-agile fails", true, false, A::Fails, A::Log, A::Absent, 1, {2, 1}, {}},
        {"tcg2 crypto-agile without a location", true, false, A::NoLocation, A::Log, A::Absent, 1,
         {2, 1}, {}},
        {"tcg2 both formats fail", true, false, A::Fails, A::Fails, A::Absent, 0, {2, 1}, {}},
        {"tcg2 TCG 1.2 without a location", true, false, A::Fails, A::NoLocation, A::Absent, 0,
         {2, 1}, {}},
        {"cc only", false, true, A::Absent, A::Absent, A::Log, 2, {}, {2}},
        {"cc fails: no other format", false, true, A::Absent, A::Absent, A::Fails, 0, {}, {2}},
        {"cc without a location", false, true, A::Absent, A::Absent, A::NoLocation, 0, {}, {2}},
        {"both: tcg2 only", true, true, A::Log, A::Absent, A::Log, 2, {2}, {}},
        {"both, tcg2 fails: no cc", true, true, A::Fails, A::Fails, A::Log, 0, {2, 1}, {}},
        {"neither", false, false, A::Absent, A::Absent, A::Absent, 0, {}, {}},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RoutineFirmware fw;
        sim::FakeTcg2 tcg2;
        sim::FakeCcMeasurement cc;
        const Log agile = agile_log(0);
        const Log legacy(2, {sim::tcg_pcr_event(0, 8, kData3), sim::tcg_pcr_event(9, 6, kData7)});
        // One final event in the TCG2 table, two in the other.
        const Bytes event = sim::tcg_pcr_event2(9, 6, {kSha1, kSha256}, kData3);
        FirmwareBytes tcg2_final, cc_final;
        tcg2_final.add(sim::final_events_table(1, {event}));
        cc_final.add(sim::final_events_table(2, {event, event}));
        fw.set_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg2_final.data());
        fw.set_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, cc_final.data());
        auto answer = [](Answer a, const Log& log) {
            switch (a) {
            case Answer::Log: return log.answer();
            case Answer::Fails: return sim::LogAnswer{EFI_DEVICE_ERROR, 0, 0, 0};
            case Answer::NoLocation: return sim::LogAnswer{EFI_SUCCESS, 0, 0, 0};
            case Answer::Absent: break;
            }
            return sim::LogAnswer{};
        };
        tcg2.logs[2] = answer(c.tcg2_agile, agile);
        tcg2.logs[1] = answer(c.tcg2_legacy, legacy);
        cc.logs[2] = answer(c.cc_agile, agile);
        if (c.tcg2) tcg2.install();
        if (c.cc) cc.install();

        stub_publish_event_log();

        EXPECT_EQ(fw.args_of(Call::Tcg2GetEventLog, 0), c.tcg2_formats);
        EXPECT_EQ(fw.args_of(Call::CcGetEventLog, 0), c.cc_formats);
        EXPECT_EQ(fw.console_text(), "");
        const Bytes copy = take_copy(fw);
        if (c.format == 0) {
            EXPECT_TRUE(copy.empty());
            EXPECT_EQ(fw.count(Call::AllocatePool), 0);
        } else if (c.format == 1) {
            // TCG 1.2: the last event is 32 + EventSize long; no final events.
            EXPECT_EQ(copy, copy_bytes(0, 1, legacy.memory.bytes()));
        } else {
            const uint32_t final_bytes = static_cast<uint32_t>(event.size()) * (c.tcg2 ? 1 : 2);
            EXPECT_EQ(copy, copy_bytes(final_bytes, 2, agile.memory.bytes()));
        }
        sim::expect_clean(fw);
    }
}

struct RuleCase {
    const char* name;
    Bytes header, last;
    bool whole;  // the last event copied; else the copy ends where it begins
};

// The crypto-agile rule: the header must be the "Spec ID Event03" header
// event and the last event must match its algorithm table.
TEST_F(EventLog, LastEventByTheCryptoAgileRule) {
    const Bytes header = sim::spec_id_event({kSha1, kSha256, kSha384});
    const std::vector<sim::Algorithm> all = {kSha384, kSha1, kSha256};
    const Bytes last = sim::tcg_pcr_event2(9, 6, all, kData7);
    const RuleCase cases[] = {
        {"well formed", header, last, true},
        {"no event data", header, sim::tcg_pcr_event2(9, 6, all, {}), true},
        {"type 0 with data", header, sim::tcg_pcr_event2(9, 0, all, kData3), true},
        {"type 0 without data", header, sim::tcg_pcr_event2(9, 0, all, {}), false},
        {"header in PCR 1", patched(header, 0, le32(1)), last, false},
        {"header not EV_NO_ACTION", patched(header, 4, le32(4)), last, false},
        {"header digest not zero", patched(header, 27, {1}), last, false},
        {"header signature", patched(header, 46, {'2'}), last, false},
        {"header without algorithms", sim::spec_id_event({}),
         sim::tcg_pcr_event2(9, 6, {}, kData7), false},
        {"digest count differs", header, sim::tcg_pcr_event2(9, 6, {kSha1, kSha256}, kData7),
         false},
        {"algorithm missing from the header", sim::spec_id_event({kSha1, kSha256}),
         sim::tcg_pcr_event2(9, 6, {kSha1, kSha384}, kData7), false},
    };
    tcg2.install();
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Log log(5, {c.header, sim::tcg_pcr_event2(0, 1, {kSha1}, kData3), c.last});
        tcg2.logs[2] = log.answer();

        stub_publish_event_log();

        Bytes want = log.memory.bytes();
        if (!c.whole) want.resize(log.last);
        EXPECT_EQ(take_copy(fw), copy_bytes(0, 2, want));
    }
}

// A log whose last entry is 0 is copied as no bytes at all; a header alone
// is its own last entry and has no crypto-agile size.
TEST_F(EventLog, EmptyLogs) {
    const Log log(0, {sim::spec_id_event({kSha256})});
    tcg2.install();
    for (uint64_t last : {uint64_t{0}, log.memory.address()}) {
        tcg2.logs[2] = {EFI_SUCCESS, log.memory.address(), last, 0};
        stub_publish_event_log();
        EXPECT_EQ(take_copy(fw), copy_bytes(0, 2, {}));
    }
}

struct FinalCase {
    const char* name;
    bool present;
    uint64_t number_of_events;
    size_t counted;  // how many of the events below count
};

TEST_F(EventLog, FinalEventBytes) {
    const std::vector<sim::Algorithm> both = {kSha1, kSha256};
    const std::vector<Bytes> events = {
        sim::tcg_pcr_event2(9, 6, both, kData3),
        sim::tcg_pcr_event2(9, 6, {kSha256, kSha1}, kData7),
        sim::tcg_pcr_event2(9, 6, both, {}),
    };
    const FinalCase cases[] = {
        {"absent", false, 0, 0},
        {"no events", true, 0, 0},
        {"one", true, 1, 1},
        {"three", true, 3, 3},
        {"2^32: the low half counts", true, 1ull << 32, 0},
        {"2^32 + 1", true, (1ull << 32) + 1, 1},
        {"negative low half", true, 0x80000001, 0},
    };
    const Log log = agile_log(3);
    tcg2.logs[2] = log.answer();
    tcg2.install();
    for (const FinalCase& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareBytes final_table(7);
        final_table.add(sim::final_events_table(c.number_of_events, events));
        if (c.present) fw.set_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());

        stub_publish_event_log();

        size_t bytes = 0;
        for (size_t i = 0; i < c.counted; i++) bytes += events[i].size();
        EXPECT_EQ(take_copy(fw), copy_bytes(static_cast<uint32_t>(bytes), 2, log.memory.bytes()));
        fw.install_configuration_table(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, nullptr);
    }
}

struct FinalEndCase {
    const char* name;
    Bytes second;  // between two well-formed events
    uint32_t counted = 75;  // the final-event bytes: the first event's alone
    uint64_t events = 3;    // the table's NumberOfEvents
};

// The walk counts up to the first event of no crypto-agile size, or one that
// would take the count beyond its 32 bits; a count of exactly 2^32 - 1 still
// fits (told of two events only: a third would lie 4 GiB on).
TEST_F(EventLog, FinalEventsEndBeforeAnEventThatDoesNotCount) {
    const std::vector<sim::Algorithm> both = {kSha1, kSha256};
    const Bytes counted = sim::tcg_pcr_event2(9, 6, both, kData3);
    const Bytes empty = sim::tcg_pcr_event2(0, 0, both, {});
    const FinalEndCase cases[] = {
        {"digest count differs from the header's", sim::tcg_pcr_event2(9, 6, {kSha256}, kData3)},
        {"type 0 without data", empty},
        {"EventSize to 2^32", patched(empty, empty.size() - 4, le32(0xffffffff - 72 - 74))},
        {"EventSize to 2^32 - 1: counted",
         patched(empty, empty.size() - 4, le32(0xffffffff - 72 - 75)), 0xffffffff, 2},
        {"EventSize beyond 32 bits", patched(empty, empty.size() - 4, le32(0xfffffff0))},
    };
    const Log log = agile_log(0);
    tcg2.logs[2] = log.answer();
    tcg2.install();
    ASSERT_EQ(counted.size(), 75u);
    for (const FinalEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareBytes final_table(0);
        final_table.add(sim::final_events_table(c.events, {counted, c.second, counted}));
        fw.set_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());
        stub_publish_event_log();
        EXPECT_EQ(take_copy(fw), copy_bytes(c.counted, 2, log.memory.bytes()));
        fw.install_configuration_table(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, nullptr);
    }
}

TEST_F(EventLog, AllocationAndInstallationFailures) {
    const Log log = agile_log(0);
    tcg2.logs[2] = log.answer();
    tcg2.install();

    fw.fail(Call::AllocatePool, EFI_OUT_OF_RESOURCES);
    stub_publish_event_log();
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_EQ(fw.table(EVENT_LOG_COPY_TABLE_GUID), nullptr);

    // The block goes back, silently.
    fw.clear_console();
    fw.fail(Call::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
    stub_publish_event_log();
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.count(Call::FreePool), 1);
    EXPECT_EQ(fw.calls_of(Call::FreePool)[0].args[0],
              fw.calls_of(Call::InstallConfigurationTable)[0].args[1]);
    EXPECT_EQ(fw.table(EVENT_LOG_COPY_TABLE_GUID), nullptr);
}

constexpr int64_t kPlaced = 0;  // the last entry right behind the header

struct HostileCase {
    const char* name;
    uint8_t format;
    int64_t last;  // the last entry's distance from the log's start, or kPlaced
    uint32_t event_size;
    bool reported;  // the allocation failure's message; else silent
};

// Sizes the 32-bit field cannot hold, and a last entry before the log: no
// copy, and no read at a last entry that cannot be in reach.
TEST_F(EventLog, SizesThatDoNotFit) {
    const HostileCase cases[] = {
        {"last entry before the log", 2, -1, 0, false},
        {"last entry 2^32 past the log", 2, 1ll << 32, 0, true},
        {"last entry 2^32 past a TCG 1.2 log", 1, 1ll << 32, 0, true},
        // 69 header bytes, then 72 bytes of the last event before its data.
        {"crypto-agile log of 2^32 bytes", 2, kPlaced, 0xffffffff - 140, true},
        {"crypto-agile event size beyond 32 bits", 2, kPlaced, 0xfffffff0, true},
        // 69 header bytes, then 32 of the last event before its data.
        {"TCG 1.2 log of 2^32 bytes", 1, kPlaced, 0xffffffff - 100, true},
    };
    tcg2.install();
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        fw.clear_console();
        FirmwareBytes memory(1);
        memory.add(sim::spec_id_event({kSha1, kSha256}));
        Bytes last = c.format == 1 ? sim::tcg_pcr_event(9, 6, {})
                                   : sim::tcg_pcr_event2(9, 6, {kSha1, kSha256}, {});
        const size_t placed = memory.add(patched(last, last.size() - 4, le32(c.event_size)));
        const uint64_t start = memory.address();
        tcg2.logs[1] = tcg2.logs[2] = sim::LogAnswer{};
        tcg2.logs[c.format] = {EFI_SUCCESS, start,
                               c.last == kPlaced ? memory.address(placed) : start + c.last, 0};

        stub_publish_event_log();

        EXPECT_EQ(fw.count(Call::AllocatePool), 0);
        EXPECT_EQ(fw.console_text(),
                  c.reported ? "EFI stub: ERROR: Unable to allocate memory for event log\r\n" : "");
        EXPECT_EQ(fw.table(EVENT_LOG_COPY_TABLE_GUID), nullptr);
    }
}

}  // namespace
