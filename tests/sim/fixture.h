// The usual host test: a freshly loaded program on a fresh simulated
// firmware, which must end with no misuse of the firmware and nothing held.
#pragma once

#include <gtest/gtest.h>

#include "firmware/system_table.h"
#include "tests/sim/firmware.h"

namespace sim {

// A firmware whose system table the program already holds, as every routine
// finds it once the entry's first step has run. The firmware alone does not
// set the reference, so the entry's tests show that the entry does.
struct RoutineFirmware : Firmware {
    explicit RoutineFirmware(uint64_t backed_bytes = 64ull << 20) : Firmware(backed_bytes) {
        stub_system_table_ref = system_table();
    }
};

// How every host test ends: no misuse of the firmware, nothing held.
inline void expect_clean(const Firmware& fw) {
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

struct SimTest : ::testing::Test {
    RoutineFirmware fw;
    void TearDown() override { expect_clean(fw); }
};

// The firmware of one case of a table, checked as a SimTest's is when the
// case's scope ends.
struct CaseFirmware : RoutineFirmware {
    using RoutineFirmware::RoutineFirmware;
    ~CaseFirmware() { expect_clean(*this); }
};

// Tests of the entry point: the program starts as loaded, without the
// reference, and the entry must store it before it calls the firmware.
struct EntryTest : SimTest {
    EntryTest() { stub_system_table_ref = nullptr; }
};

}  // namespace sim
