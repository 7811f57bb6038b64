// What the fuzz targets on the simulated firmware check alike: no misuse,
// nothing held, the status the model gives. Each stops through fuzz::fail
// after printing what it saw.
#pragma once

#include <cstdio>

#include "efi/efi.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/firmware.h"

namespace fuzz {

inline void expect_no_misuse(const sim::Firmware& fw) {
    if (!fw.errors().empty()) {
        std::fprintf(stderr, "%s\n", fw.errors().front().c_str());
        fail("firmware misuse");
    }
}

inline void expect_nothing_held(const sim::Firmware& fw, const char* what) {
    if (!fw.ledger_empty()) {
        std::fprintf(stderr, "%s\n", fw.describe_ledger().c_str());
        fail(what);
    }
}

inline void expect_status(EFI_STATUS got, EFI_STATUS model) {
    if (got != model) {
        std::fprintf(stderr, "status %s, model %s\n", sim::status_name(got).c_str(),
                     sim::status_name(model).c_str());
        fail("status differs");
    }
}

}  // namespace fuzz
