// A protocol member of a fake, run through the call log: an injected failure
// answers in its place, and a hook sees every completed call.
#pragma once

#include <array>
#include <cstdint>

#include "tests/sim/firmware.h"

namespace sim {

template <typename Body>
EFI_STATUS member_call(Call call, std::array<uint64_t, 4> args, Body body) {
    Firmware& fw = Firmware::current();
    EFI_STATUS injected;
    if (fw.enter(call, args, &injected)) return fw.leave(injected);
    return fw.leave(body());
}

template <typename T>
uint64_t pointer_arg(const T* p) {
    return reinterpret_cast<uintptr_t>(p);
}

}  // namespace sim
