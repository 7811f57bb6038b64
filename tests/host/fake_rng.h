// A random-number protocol whose answers a test chooses, with a record of
// what it was asked.
#pragma once

#include <cstring>
#include <vector>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "tests/sim/firmware.h"

namespace sim {

struct FakeRng {
    struct Request {
        const EFI_GUID* algorithm;
        UINTN size;
        UINT8* buffer;
    };

    EFI_STATUS status = EFI_SUCCESS;
    bool writes = true;                // whether the buffer is filled, whatever the status
    std::vector<uint8_t> bytes{0x5a};  // repeated to fill the buffer
    std::vector<Request> requests;
    EFI_RNG_PROTOCOL protocol{nullptr, get_rng};

    // Installs on a handle of its own; one fake per test.
    void install(Firmware& fw) {
        current() = this;
        fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &protocol);
    }
    void set_value(uint32_t v) {
        bytes.resize(4);
        std::memcpy(bytes.data(), &v, 4);
    }
    // The requests for exactly n bytes.
    size_t requests_of(UINTN n) const {
        size_t k = 0;
        for (const Request& r : requests) k += r.size == n;
        return k;
    }

    static FakeRng*& current() {
        static FakeRng* fake = nullptr;
        return fake;
    }
    static EFI_STATUS get_rng(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN size,
                              UINT8* buffer) {
        FakeRng& f = *current();
        if (self != &f.protocol) Firmware::current().error("GetRNG on another interface");
        f.requests.push_back({algorithm, size, buffer});
        if (f.writes)
            for (UINTN i = 0; i < size; i++) buffer[i] = f.bytes[i % f.bytes.size()];
        return f.status;
    }
};

}  // namespace sim
