/*
 * Answers GetRNG from settings a test may change between calls: each request that gets through the
 * call log is recorded, then the buffer is filled and the chosen status returned.
 */
#include "tests/sim/rng_fake.h"

#include <cstring>
#include <type_traits>

#include "efi/guids.h"
#include "tests/sim/firmware.h"
#include "tests/sim/member_call.h"

namespace sim {

// get_rng casts the protocol pointer to FakeRng, which needs the first member to share the
// object's address.
static_assert(std::is_standard_layout_v<FakeRng>);

namespace {

EFI_STATUS get_rng(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN size, UINT8* buffer) {
    const uint64_t guid = algorithm ? algorithm->Data1 : 0;
    return member_call(Call::GetRNG, {guid, size, pointer_arg(buffer), 0}, [&] {
        FakeRng& f = *reinterpret_cast<FakeRng*>(self);
        f.requests.push_back({algorithm, size, buffer});
        // For a non-zero size, bytes must not be empty: {1, 2} fills three bytes as 1, 2, 1.
        if (f.writes)
            for (UINTN i = 0; i < size; i++) buffer[i] = f.bytes[i % f.bytes.size()];
        return f.status;
    });
}

}  // namespace

FakeRng::FakeRng() { protocol.GetRNG = get_rng; }

void FakeRng::install(Firmware& fw) {
    fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &protocol);
    installed = true;
}

void FakeRng::set_value(uint32_t v) {
    bytes.resize(4);
    std::memcpy(bytes.data(), &v, 4);
}

size_t FakeRng::requests_of(UINTN n) const {
    size_t k = 0;
    for (const Request& r : requests) k += r.size == n;
    return k;
}

}  // namespace sim
