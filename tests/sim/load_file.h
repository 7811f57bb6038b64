// A boot loader's initial-RAM-disk provider: the load-file-2 protocol on a
// handle whose device path is the vendor media node of the initial RAM disk
// and the end node. LoadFile goes through the call log (Call::LoadFile), so a
// test can fail it; the answers of a misbehaving provider can be set.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "efi/efi.h"
#include "efi/protocols.h"

namespace sim {

struct FakeInitrdProvider {
    EFI_LOAD_FILE2_PROTOCOL protocol{};  // first, so that This leads back here
    std::vector<uint8_t> path;  // the handle's device path
    std::vector<uint8_t> disk;
    // Misbehaviour: the size the first call reports instead of the disk's,
    // the status it answers instead of EFI_BUFFER_TOO_SMALL, and the size the
    // second call reports back instead of what it wrote.
    std::optional<uint64_t> reported_size;
    std::optional<EFI_STATUS> query_status;
    std::optional<uint64_t> delivered_size;

    FakeInitrdProvider();
    FakeInitrdProvider(const FakeInitrdProvider&) = delete;
    FakeInitrdProvider& operator=(const FakeInitrdProvider&) = delete;
    // On a new handle of the current firmware, with LocateDevicePath.
    void install();
};

}  // namespace sim
