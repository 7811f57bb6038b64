// The usual host test: a freshly loaded program on a fresh simulated
// firmware, which must end with no misuse of the firmware and nothing held.
#pragma once

#include <gtest/gtest.h>

#include "tests/sim/firmware.h"

namespace sim {

struct SimTest : ::testing::Test {
    Firmware fw;
    void TearDown() override {
        EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
        EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
    }
};

}  // namespace sim
