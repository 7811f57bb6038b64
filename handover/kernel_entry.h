// The one instruction-level step of the handover: a call of the kernel's
// entry with its four argument registers. The image branches there
// (handover/kernel_entry.S); the host tests record the call instead.
#pragma once

#include <stdint.h>

// x0..x3 are what the kernel finds in its first four argument registers.
extern "C" [[noreturn]] void stub_enter_kernel(uint64_t entry, uint64_t x0, uint64_t x1,
                                               uint64_t x2, uint64_t x3);
