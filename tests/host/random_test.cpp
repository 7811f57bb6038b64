// Random bytes from the firmware's random-number protocol.
#include "inputs/random.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/rng_fake.h"

namespace {

using sim::Call;

struct Random : sim::SimTest {
    sim::FakeRng rng;
};

TEST_F(Random, WithoutTheProtocolTheBufferIsLeftAlone) {
    std::array<uint8_t, 4> buffer{1, 2, 3, 4};
    EXPECT_EQ(efi_get_random_bytes(buffer.size(), buffer.data()), EFI_NOT_FOUND);
    EXPECT_EQ(buffer, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(fw.count(Call::LocateProtocol), 1);
}

TEST_F(Random, LookupFailureIsReturnedUnchanged) {
    rng.install(fw);
    fw.fail(Call::LocateProtocol, EFI_INVALID_PARAMETER);
    uint32_t value = 7;
    EXPECT_EQ(efi_get_random_bytes(4, &value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(rng.requests.empty());
}

// The default algorithm, the caller's size and buffer, one call.
TEST_F(Random, FillsTheBufferWithTheDefaultAlgorithm) {
    rng.install(fw);
    rng.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    std::array<uint8_t, 8> buffer{};
    EXPECT_EQ(efi_get_random_bytes(buffer.size(), buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(buffer, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(rng.requests.size(), 1u);
    EXPECT_EQ(rng.requests[0].algorithm, nullptr);
    EXPECT_EQ(rng.requests[0].size, 8u);
    EXPECT_EQ(rng.requests[0].buffer, buffer.data());
}

// One attempt; the firmware's status and whatever it left in the buffer.
TEST_F(Random, GetRngFailureIsReturnedUnchanged) {
    rng.install(fw);
    const EFI_STATUS failures[] = {EFI_DEVICE_ERROR, EFI_NOT_READY, EFI_UNSUPPORTED, EFI_NOT_FOUND};
    for (EFI_STATUS failure : failures) {
        rng.requests.clear();
        rng.status = failure;
        rng.writes = failure == EFI_NOT_READY;
        rng.set_value(0x11223344);
        uint32_t value = 0xffffffff;
        EXPECT_EQ(efi_get_random_bytes(4, &value), failure);
        EXPECT_EQ(rng.requests.size(), 1u);
        EXPECT_EQ(value, rng.writes ? 0x11223344u : 0xffffffffu);
    }
}

// Nothing is remembered: each call looks the protocol up again.
TEST_F(Random, EachCallLooksTheProtocolUp) {
    rng.install(fw);
    uint32_t seed;
    uint64_t kaslr_seed;
    EXPECT_EQ(efi_get_random_bytes(4, &seed), EFI_SUCCESS);
    EXPECT_EQ(efi_get_random_bytes(8, &kaslr_seed), EFI_SUCCESS);
    EXPECT_EQ(fw.count(Call::LocateProtocol), 2);
    EXPECT_EQ(rng.requests.size(), 2u);
}

}  // namespace
