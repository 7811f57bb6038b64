// Measurement into PCR 9: the tagged-event record byte for byte, and which
// protocol is used, with every failure, on firmware with TCG2, with the
// confidential-computing protocol, with both and with neither.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inputs/tpm.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/measure_fake.h"

namespace {

using sim::Call;
using Bytes = std::vector<uint8_t>;

// The fixture holds both fakes, but firmware starts without either protocol: each test calls
// install() on the one it needs, and sets the fake's answers before that.
struct Measure : sim::SimTest {
    sim::FakeTcg2 tcg2;
    sim::FakeCcMeasurement cc;
};

// Least significant byte first whatever the host's own order: 39 becomes 27 00 00 00 in hex.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Size, HeaderSize 14, HeaderVersion 1, the index, EV_EVENT_TAG, then the tag.
Bytes record(uint32_t index, uint32_t id, const std::string& text) {
    // The tag's length counts the closing zero, so the 12 characters of "Tovra initrd" give 13.
    const uint32_t length = static_cast<uint32_t>(text.size() + 1);
    Bytes r;
    auto put = [&r](const Bytes& b) { r.insert(r.end(), b.begin(), b.end()); };
    // The fixed 26 bytes are 4 for this size field, 14 for the header and 8 for the tag's id and
    // length. With a text length of 13 the total is 39.
    put(le32(26 + length));
    // The header's 14 bytes are its own size (4), version (2), index (4) and event type (4); the
    // size field in front is not counted.
    put(le32(14));
    // The version takes two bytes, so the index starts at offset 10, with no padding to a multiple
    // of four.
    put({1, 0});
    put(le32(index));
    put(le32(6));
    put(le32(id));
    put(le32(length));
    r.insert(r.end(), text.begin(), text.end());
    r.push_back(0);
    return r;
}

TEST_F(Measure, RecordBytesOfBothKinds) {
    tcg2.install();
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    const uint64_t address = reinterpret_cast<uintptr_t>(data);
    EXPECT_EQ(stub_log_pcr9_event(address, sizeof data, STUB_EVENT_INITRD), EFI_SUCCESS);
    EXPECT_EQ(stub_log_pcr9_event(address, 3, STUB_EVENT_LOAD_OPTIONS), EFI_SUCCESS);

    ASSERT_EQ(tcg2.measured.size(), 2u);
    // Spelled out in full, so this comparison does not depend on record(): 0x27 is the total of
    // 39, the 9 is the PCR, and 0x0d is the text's 13 bytes with its zero.
    const Bytes initrd = {0x27, 0, 0, 0, 0x0e, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0,
                          0xec, 0x22, 0x3b, 0x8f, 0x0d, 0, 0, 0,
                          'T', 'o', 'v', 'r', 'a', ' ', 'i', 'n', 'i', 't', 'r', 'd', 0};
    EXPECT_EQ(tcg2.measured[0].record, initrd);
    EXPECT_EQ(tcg2.measured[1].record, record(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
    EXPECT_EQ(tcg2.measured[1].record.size(), 52u);

    // The data are hashed where they lie, at the size given, with flags 0.
    EXPECT_EQ(tcg2.measured[0].address, address);
    EXPECT_EQ(tcg2.measured[0].size, 5u);
    EXPECT_EQ(tcg2.measured[1].size, 3u);
    EXPECT_EQ(tcg2.measured[0].flags, 0u);
    // One loader-data pool per call, of the record's size.
    const auto pools = fw.calls_of(Call::AllocatePool);
    // The pools match the records exactly, 26 + 13 = 39 and 26 + 26 = 52 bytes, with no slack.
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].args[0], static_cast<uint64_t>(EfiLoaderData));
    EXPECT_EQ(pools[0].args[1], 39u);
    EXPECT_EQ(pools[1].args[1], 52u);
    EXPECT_EQ(fw.console_text(), "");
}

// The confidential-computing record carries the register PCR 9 maps to.
TEST_F(Measure, ConfidentialComputingIndex) {
    // Four different bytes, so a swapped byte order, or the PCR number written in place of the
    // mapped register, would show in the record.
    cc.mr_index = 0x01020304;
    cc.install();
    const uint8_t data[2] = {7, 8};
    EXPECT_EQ(stub_log_pcr9_event(reinterpret_cast<uintptr_t>(data), 2, STUB_EVENT_INITRD),
              EFI_SUCCESS);
    ASSERT_EQ(cc.measured.size(), 1u);
    EXPECT_EQ(cc.mapped, std::vector<uint32_t>{9});
    EXPECT_EQ(cc.measured[0].record, record(0x01020304, 0x8f3b22ec, "Tovra initrd"));
    EXPECT_EQ(cc.measured[0].data, (Bytes{7, 8}));
}

enum Protocols { kNone, kTcg2, kCc, kBoth };
// EFI error codes have the top bit set; this value does not, so it counts as a warning.
constexpr EFI_STATUS kWarnBufferTooSmall = 4;

struct ProtocolCase {
    const char* name;
    Protocols protocols;
    Call fail_call;             // Call::Count: no firmware failure
    // What the fakes answer; a call that a row never reaches leaves its status without effect.
    EFI_STATUS tcg2_hash, cc_map, cc_hash;
    EFI_STATUS result;
    // Attempts are counted, failed ones included: a refused allocation still makes pools 1.
    int tcg2_hashes, cc_maps, cc_hashes, pools;
    const char* console;
};

// A firmware of its own for each row.
TEST(MeasureTable, ProtocolsAndFailures) {
    const EFI_STATUS ok = EFI_SUCCESS, dev = EFI_DEVICE_ERROR, oom = EFI_OUT_OF_RESOURCES;
    // The number is EFI_DEVICE_ERROR, the top error bit plus code 7; event 1 is the load-options
    // kind that each row measures.
    const char* warn_dev = "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n";
    const char* warn_oom = "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000009\r\n";
    const char* warn_inv = "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000002\r\n";
    // The counts also fix the order of steps. On the confidential-computing path the register is
    // mapped before the pool is allocated, so a failed mapping leaves pools at 0, while a failed
    // allocation still has one mapping. With both protocols present the second is not even asked
    // for a mapping, whether or not the TCG2 hash succeeds.
    const ProtocolCase cases[] = {
        {"neither", kNone, Call::Count, ok, ok, ok, EFI_UNSUPPORTED, 0, 0, 0, 0, ""},
        {"tcg2", kTcg2, Call::Count, ok, ok, ok, ok, 1, 0, 0, 1, ""},
        {"cc", kCc, Call::Count, ok, ok, ok, ok, 0, 1, 1, 1, ""},
        {"both: tcg2 only", kBoth, Call::Count, ok, ok, ok, ok, 1, 0, 0, 1, ""},
        {"tcg2 hash fails", kTcg2, Call::Count, dev, ok, ok, dev, 1, 0, 0, 1, warn_dev},
        {"both, tcg2 hash fails: no fallback", kBoth, Call::Count, dev, ok, ok, dev, 1, 0, 0, 1,
         warn_dev},
        {"tcg2 pool fails", kTcg2, Call::AllocatePool, ok, ok, ok, oom, 0, 0, 0, 1, warn_oom},
        {"cc map fails", kCc, Call::Count, ok, EFI_INVALID_PARAMETER, ok, EFI_INVALID_PARAMETER,
         0, 1, 0, 0, warn_inv},
        {"cc pool fails", kCc, Call::AllocatePool, ok, ok, ok, oom, 0, 1, 0, 1, warn_oom},
        {"cc hash fails", kCc, Call::Count, ok, ok, dev, dev, 0, 1, 1, 1, warn_dev},
        // A warning status from the firmware is no failure.
        {"tcg2 warning", kTcg2, Call::Count, kWarnBufferTooSmall, ok, ok, kWarnBufferTooSmall,
         1, 0, 0, 1, ""},
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so the call counts and console text checked below belong to
        // that row alone.
        sim::RoutineFirmware f;
        sim::FakeTcg2 t;
        sim::FakeCcMeasurement m;
        t.hash_status = c.tcg2_hash;
        m.map_status = c.cc_map;
        m.hash_status = c.cc_hash;
        if (c.protocols == kTcg2 || c.protocols == kBoth) t.install();
        if (c.protocols == kCc || c.protocols == kBoth) m.install();
        // An injected failure returns oom, which is why the rows naming AllocatePool expect that
        // result.
        if (c.fail_call != Call::Count) f.fail(c.fail_call, oom);

        const uint16_t options[] = {'a', 'b'};
        // The size is in bytes: two 16-bit characters make 4.
        EXPECT_EQ(stub_log_pcr9_event(reinterpret_cast<uintptr_t>(options), 4,
                                      STUB_EVENT_LOAD_OPTIONS),
                  c.result);
        EXPECT_EQ(static_cast<int>(t.measured.size()), c.tcg2_hashes);
        EXPECT_EQ(static_cast<int>(m.mapped.size()), c.cc_maps);
        EXPECT_EQ(static_cast<int>(m.measured.size()), c.cc_hashes);
        EXPECT_EQ(f.count(Call::AllocatePool), c.pools);
        EXPECT_EQ(f.console_text(), c.console);
        sim::expect_clean(f);
        // Any record is freed after the protocol has seen it, and after the warning.
        if (f.count(Call::FreePool)) {
            EXPECT_EQ(f.calls().back().call, Call::FreePool);
        }
    }
}

// The warning names the event kind, not the tagged-event identifier.
TEST_F(Measure, WarningNamesTheKind) {
    // The failure is needed to get a message at all. It must show kind 0, not the identifier
    // 0x8f3b22ec that goes into the record.
    tcg2.hash_status = EFI_DEVICE_ERROR;
    tcg2.install();
    const uint8_t data = 0;
    stub_log_pcr9_event(reinterpret_cast<uintptr_t>(&data), 1, STUB_EVENT_INITRD);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");
}

// The value 2 is the first past the two kinds, 0 and 1. TCG2 is installed, so the empty list comes
// from the refusal and not from a lack of protocols, and the refusal comes before any lookup.
TEST_F(Measure, UnknownKindIsRefused) {
    tcg2.install();
    const uint8_t data = 0;
    EXPECT_EQ(stub_log_pcr9_event(reinterpret_cast<uintptr_t>(&data), 1, 2), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(tcg2.measured.empty());
    EXPECT_EQ(fw.count(Call::LocateProtocol), 0);
}

}  // namespace
