/*
 * Turns a jump into the kernel into an ordinary return value. run_to_kernel sets a landing point
 * and runs the body; stub_enter_kernel stores its arguments in a global and jumps back there,
 * where they are copied into the outcome. The previous landing point is put back afterwards, so
 * runs can nest.
 */
#include "tests/sim/kernel_fake.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "handover/kernel_entry.h"
#include "tests/sim/firmware.h"

namespace sim {

namespace {

// The innermost run_to_kernel, and where its jump lands.
std::jmp_buf* g_landing = nullptr;
// longjmp carries just an int, so the entry arguments travel through here.
KernelEntry g_entered;

}  // namespace

KernelOutcome run_to_kernel(const std::function<EFI_STATUS()>& body) {
    std::jmp_buf landing;
    std::jmp_buf* const outer = g_landing;
    KernelOutcome outcome;
    g_landing = &landing;
    // setjmp gives 0 when first called and 1 after the jump. outer and outcome are not modified
    // between the two, so their values are still defined on the second return.
    if (setjmp(landing) == 0) {
        outcome.status = body();
    } else {
        outcome.entered = true;
        outcome.kernel = g_entered;
    }
    g_landing = outer;
    return outcome;
}

std::ostream& operator<<(std::ostream& out, const KernelOutcome& outcome) {
    char text[160];
    if (outcome.entered)
        std::snprintf(text, sizeof text,
                      "kernel entered at 0x%llx with x0 0x%llx, x1 0x%llx, x2 0x%llx, x3 0x%llx",
                      (unsigned long long)outcome.kernel.entry,
                      (unsigned long long)outcome.kernel.x[0],
                      (unsigned long long)outcome.kernel.x[1],
                      (unsigned long long)outcome.kernel.x[2],
                      (unsigned long long)outcome.kernel.x[3]);
    else
        std::snprintf(text, sizeof text, "returned %s", status_name(outcome.status).c_str());
    return out << text;
}

}  // namespace sim

extern "C" void stub_enter_kernel(uint64_t entry, uint64_t x0, uint64_t x1, uint64_t x2,
                                  uint64_t x3) {
    if (!sim::g_landing) {
        sim::Firmware::current().error("kernel entered outside run_to_kernel");
        std::fprintf(stderr, "stub_enter_kernel: no run_to_kernel to return to\n");
        std::abort();
    }
    // This must precede the jump, which does not come back.
    sim::g_entered = {entry, {x0, x1, x2, x3}};
    std::longjmp(*sim::g_landing, 1);
}
