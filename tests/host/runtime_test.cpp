// The freestanding runtime's memory and string routines: the firmware's
// CopyMem and SetMem while boot services exist, plain loops after.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "firmware/system_table.h"
#include "rt/mem.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"

namespace {

using sim::Call;

std::vector<unsigned char> counting(size_t n) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), static_cast<unsigned char>(1));
    return v;
}

TEST(Runtime, CopyAndFillGoToTheFirmwareWhileBootServicesExist) {
    sim::RoutineFirmware fw;
    auto buf = counting(64);
    stub_memmove(buf.data() + 8, buf.data(), 32);
    stub_memset(buf.data(), 0xee, 4);
    ASSERT_EQ(fw.count(Call::CopyMem), 1);
    ASSERT_EQ(fw.count(Call::SetMem), 1);
    EXPECT_EQ(fw.calls_of(Call::CopyMem)[0].args[2], 32u);
    EXPECT_EQ(buf[8], 1);
    EXPECT_EQ(buf[3], 0xee);

    stub_boot_services_gone = true;
    stub_memmove(buf.data(), buf.data() + 1, 8);
    stub_memset(buf.data(), 0, 8);
    EXPECT_EQ(fw.count(Call::CopyMem), 1);
    EXPECT_EQ(fw.count(Call::SetMem), 1);
}

// The loops that run after ExitBootServices, over both overlap directions,
// every small length and misalignment.
TEST(Runtime, LoopsCopyOverlappingRangesLikeMemmove) {
    sim::RoutineFirmware fw;
    stub_boot_services_gone = true;
    for (size_t n = 0; n <= 40; n++) {
        for (size_t from = 0; from < 12; from++) {
            for (size_t to = 0; to < 12; to++) {
                auto got = counting(64), want = counting(64);
                stub_memmove(got.data() + to, got.data() + from, n);
                std::memmove(want.data() + to, want.data() + from, n);
                ASSERT_EQ(got, want) << "n " << n << " from " << from << " to " << to;
            }
        }
        auto got = counting(64), want = counting(64);
        stub_memset(got.data() + 3, 0x5a, n);
        std::memset(want.data() + 3, 0x5a, n);
        ASSERT_EQ(got, want) << "fill " << n;
    }
    EXPECT_EQ(fw.count(Call::CopyMem), 0);
}

int sign(int v) { return (v > 0) - (v < 0); }

TEST(Runtime, StringRoutinesMatchTheCLibrary) {
    const char* const words[] = {"", "a", "ab", "abc", "abd", "b", "\xe9", "abc\xe9"};
    for (const char* a : words) {
        EXPECT_EQ(stub_strlen(a), std::strlen(a));
        EXPECT_EQ(stub_strnlen(a, 2), strnlen(a, 2));
        for (const char* b : words) {
            EXPECT_EQ(sign(stub_strcmp(a, b)), sign(std::strcmp(a, b))) << a << " " << b;
            EXPECT_EQ(sign(stub_strncmp(a, b, 2)), sign(std::strncmp(a, b, 2))) << a << " " << b;
            EXPECT_EQ(stub_strstr(a, b), std::strstr(a, b)) << a << " " << b;
            EXPECT_EQ(sign(stub_memcmp(a, b, 1)), sign(std::memcmp(a, b, 1))) << a << " " << b;
        }
    }
    const char text[] = "a,b,,c";
    EXPECT_EQ(stub_strchr(text, ','), std::strchr(text, ','));
    EXPECT_EQ(stub_strrchr(text, ','), std::strrchr(text, ','));
    EXPECT_EQ(stub_strchr(text, 0), text + 6);
    EXPECT_EQ(stub_strchr(text, 'z'), nullptr);
    EXPECT_EQ(stub_memchr(text, 'c', 6), text + 5);
    EXPECT_EQ(stub_memchr(text, 'c', 5), nullptr);
}

}  // namespace
