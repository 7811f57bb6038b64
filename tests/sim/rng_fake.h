// A random-number protocol whose answers a test chooses, with a record of
// what it was asked. Its GetRNG goes through the firmware's call log
// (Call::GetRNG), so a test can also fail any call with fw.fail.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/efi.h"
#include "efi/protocols.h"

namespace sim {

class Firmware;

// The interface comes first so that This leads back to the fake.
struct FakeRng {
    struct Request {
        const EFI_GUID* algorithm;
        UINTN size;
        UINT8* buffer;
    };

    EFI_RNG_PROTOCOL protocol{};
    EFI_STATUS status = EFI_SUCCESS;
    bool writes = true;                // whether the buffer is filled, whatever the status
    std::vector<uint8_t> bytes{0x5a};  // repeated to fill the buffer
    std::vector<Request> requests;     // the calls not failed by fw.fail
    bool installed = false;

    FakeRng();
    FakeRng(const FakeRng&) = delete;
    FakeRng& operator=(const FakeRng&) = delete;
    void install(Firmware& fw);  // on a handle of its own
    void set_value(uint32_t v);
    // The requests for exactly n bytes.
    size_t requests_of(UINTN n) const;
};

}  // namespace sim
