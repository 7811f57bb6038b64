// The kernel's entry on the host. The jump seam (stub_enter_kernel) records
// what the kernel would have been entered with and, since it must not return
// to its caller, goes back to a point that the test set up with
// run_to_kernel.
//
//     const sim::KernelOutcome out = sim::run_to_kernel([&] {
//         return stub_finalize_boot_tree(image, loaded, base, command_line);
//     });
//     ASSERT_TRUE(out.entered) << out;        // or: EXPECT_EQ(out.status, ...)
//     EXPECT_EQ(out.kernel.entry, base);
//     EXPECT_EQ(out.kernel.x[0], tree);
//
// The body's frames from run_to_kernel down to the jump are abandoned with
// longjmp, so objects with destructors must not be live across the call in
// them (the boot program's code has none; keep the test's own state outside
// the body). A jump with no run_to_kernel around it is recorded as a misuse
// in the firmware's errors() and aborts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>

#include "efi/efi.h"

namespace sim {

struct KernelEntry {
    uint64_t entry = 0;
    std::array<uint64_t, 4> x{};  // x0..x3 at the branch
};

struct KernelOutcome {
    bool entered = false;
    KernelEntry kernel;             // when entered
    EFI_STATUS status = EFI_SUCCESS;  // when not: what the body returned
};

// Runs body: either it returns a status, or it jumps into the kernel.
KernelOutcome run_to_kernel(const std::function<EFI_STATUS()>& body);

std::ostream& operator<<(std::ostream& out, const KernelOutcome& outcome);

}  // namespace sim
