#include "tests/sim/rng_fake.h"

#include <cstring>
#include <type_traits>

#include "efi/guids.h"
#include "tests/sim/firmware.h"

namespace sim {

static_assert(std::is_standard_layout_v<FakeRng>);

namespace {

EFI_STATUS get_rng(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN size, UINT8* buffer) {
    Firmware& fw = Firmware::current();
    EFI_STATUS injected;
    if (fw.enter(Call::GetRNG,
                 {algorithm ? algorithm->Data1 : 0, size, reinterpret_cast<uintptr_t>(buffer), 0},
                 &injected))
        return fw.leave(injected);
    FakeRng& f = *reinterpret_cast<FakeRng*>(self);
    f.requests.push_back({algorithm, size, buffer});
    if (f.writes)
        for (UINTN i = 0; i < size; i++) buffer[i] = f.bytes[i % f.bytes.size()];
    return fw.leave(f.status);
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
