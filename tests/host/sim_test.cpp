// What the host tests rely on in the simulated firmware itself: freed memory
// reads as poison, free memory merges again, and the ledger of tables.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/memory.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"

namespace {

using sim::Call;

struct Simulation : sim::SimTest {};

// Pages read after their release hold the poison, whoever freed them; pages
// still held keep what was written.
TEST_F(Simulation, FreedPagesReadAsPoison) {
    EFI_PHYSICAL_ADDRESS a = 0;
    ASSERT_EQ(fw.bs.AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &a), EFI_SUCCESS);
    uint8_t* p = reinterpret_cast<uint8_t*>(a);
    std::memset(p, 0x11, 4 * 4096);
    ASSERT_EQ(fw.bs.FreePages(a + 4096, 2), EFI_SUCCESS);
    for (size_t i = 0; i < 4 * 4096; i++) {
        const uint8_t want = i >= 4096 && i < 3 * 4096 ? sim::kFreedByte : 0x11;
        ASSERT_EQ(p[i], want) << i;
    }
    ASSERT_EQ(fw.bs.FreePages(a, 1), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.FreePages(a + 3 * 4096, 1), EFI_SUCCESS);
    EXPECT_EQ(p[0], sim::kFreedByte);
    EXPECT_EQ(p[4 * 4096 - 1], sim::kFreedByte);
}

// The allocator's pattern, taken and given back many times over: the freed
// pieces merge with their neighbours, so the map returns to one region and
// every round gets the same block.
TEST_F(Simulation, FreeMemoryMergesAgain) {
    const sim::Region before = fw.regions().at(0);
    ASSERT_EQ(fw.regions().size(), 1u);
    uint64_t first = 0;
    for (int round = 0; round < 500; round++) {
        uint64_t a = 0, b = 0;
        ASSERT_EQ(stub_alloc_pages_below(95960, &a, ~0ull), EFI_SUCCESS) << round;
        ASSERT_EQ(stub_alloc_pages_below(0x210000, &b, ~0ull), EFI_SUCCESS) << round;
        if (round == 0) first = a;
        EXPECT_EQ(a, first) << round;
        // Released in either order.
        if (round % 2) std::swap(a, b);
        stub_release_pages(a == first ? 95960 : 0x210000, a);
        stub_release_pages(b == first ? 95960 : 0x210000, b);
        ASSERT_EQ(fw.regions().size(), 1u) << round;
    }
    EXPECT_EQ(fw.regions()[0].start, before.start);
    EXPECT_EQ(fw.regions()[0].pages, before.pages);
}

// Regions the test laid out stay as they are, even when they touch.
TEST_F(Simulation, RegionsAddedByTheTestStayApart) {
    fw.clear_map();
    fw.add_region(EfiConventionalMemory, 0x100000, 16);
    fw.add_region(EfiConventionalMemory, 0x110000, 16);
    EFI_PHYSICAL_ADDRESS a = 0x10f000;
    ASSERT_EQ(fw.bs.AllocatePages(AllocateAddress, EfiLoaderData, 2, &a), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.FreePages(a, 2), EFI_SUCCESS);
    ASSERT_EQ(fw.regions().size(), 2u);
    EXPECT_EQ(fw.regions()[0].pages, 16u);
    EXPECT_EQ(fw.regions()[1].pages, 16u);
}

}  // namespace
