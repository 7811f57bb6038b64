// Simulated graphics outputs: each one a graphics-output protocol on a handle
// of its own, with a list of modes, the mode in force and, optionally, the
// console-out device protocol beside it.
//
// QueryMode hands out a fresh pool block per call, so the ledger catches one
// that is not freed. SetMode replaces the Mode record and its Info as real
// firmware may, and fills the old ones with poison, so code that kept a stale
// pointer describes garbage. Both members log through Firmware::enter() and
// leave() (Call::GopQueryMode, Call::GopSetMode), so a test can fail them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "efi/efi.h"
#include "efi/protocols.h"

namespace sim {

struct GopMode {
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format;  // any 32-bit value, hostile ones included
    EFI_PIXEL_BITMASK masks{};
    uint32_t pixels_per_scan_line = 0;  // 0: the width
    uint64_t frame_buffer_base = 0x40000000;
    bool query_fails = false;  // QueryMode answers EFI_DEVICE_ERROR
};

// The interface comes first so that This leads back to the fake.
struct FakeGop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    std::vector<GopMode> modes;
    uint32_t current = 0;
    // MaxMode as the firmware reports it; modes beyond the list fail QueryMode.
    uint32_t max_mode = 0;
    EFI_HANDLE handle = nullptr;

    // Every Mode record and Info published; the last ones are in force, the
    // others hold poison.
    std::vector<std::unique_ptr<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE>> mode_records;
    std::vector<std::unique_ptr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>> info_records;

    explicit FakeGop(std::vector<GopMode> list, uint32_t in_force = 0);
    FakeGop(const FakeGop&) = delete;
    FakeGop& operator=(const FakeGop&) = delete;

    // On a new handle of the current firmware, with the console-out device
    // protocol on the same handle when asked.
    void install(bool console_out = false);
    // Makes new Mode and Info records for the mode in force, poisoning the old.
    void publish();
};

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_information(const GopMode& m);

}  // namespace sim
