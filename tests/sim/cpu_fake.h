// The processor seam on the host: register values a test chooses, and a
// record of every cache and barrier operation.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

enum class CpuOp { DcCivac, IcIalluis, DsbIsh, Isb };

// One operation, or for DcCivac a run of lines: `count` lines from `address`
// upwards, `stride` bytes apart, cleaned one after the other. Runs keep the
// record small for a kernel's worth of lines and still name every address.
struct CpuEvent {
    CpuOp op;
    uint64_t address = 0;
    uint64_t count = 1;
    uint64_t stride = 0;
    bool operator==(const CpuEvent&) const = default;
};

struct FakeCpu {
    uint64_t ctr_el0 = 0x8444c004;   // a Cortex-A57's: 64-byte lines, IDC clear
    uint64_t clidr_el1 = 0x0a200023; // LoUIS 1, LoC 2, LoUU 1
    std::vector<CpuEvent> events;
};

FakeCpu& cpu();

}  // namespace sim
