// The random placement: which aligned positions count as slots, how the seed
// picks one, and that nothing stays allocated when it fails.
#include "firmware/placement.h"

#include <gtest/gtest.h>

#include <vector>

#include "firmware/memory.h"
#include "inputs/options.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"

namespace {

using sim::Call;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr uint64_t kCeiling = (1ull << 48) - 1;
constexpr uint64_t kKernel = 79953920;  // a multiple of 64 KiB
constexpr uint64_t kUntouched = 0xdeadull;

struct Region {
    EFI_MEMORY_TYPE type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute;
};

constexpr Region region(EFI_MEMORY_TYPE type, uint64_t start, uint64_t bytes,
                        uint64_t attribute = EFI_MEMORY_WB) {
    return {type, start, bytes / 4096, attribute};
}
constexpr Region conventional(uint64_t start, uint64_t bytes, uint64_t attribute = EFI_MEMORY_WB) {
    return region(EfiConventionalMemory, start, bytes, attribute);
}

struct Placed {
    EFI_STATUS status;
    uint64_t address;
};

// One placement on a firmware whose map is exactly the regions given. On
// success the block is checked and released again; the ledger is empty after.
Placed place(sim::Firmware& fw, const std::vector<Region>& map, uint64_t size, uint64_t alignment,
             uint32_t seed, uint64_t highest = kCeiling, uint64_t lowest = 0) {
    fw.clear_map();
    for (const Region& r : map) fw.add_region(r.type, r.start, r.pages, r.attribute);
    const int allocations = fw.count(Call::AllocatePages);
    Placed p{EFI_SUCCESS, kUntouched};
    p.status =
        stub_alloc_random_slot(size, alignment, &p.address, seed, EfiLoaderCode, lowest, highest);
    if (p.status == EFI_SUCCESS) {
        const uint64_t pages = (size + 64 * KiB - 1) / (64 * KiB) * 16;
        const sim::Record a = fw.calls_of(Call::AllocatePages).back();
        EXPECT_EQ(a.args[0], AllocateAddress);
        EXPECT_EQ(a.args[1], EfiLoaderCode);
        EXPECT_EQ(a.args[2], pages);
        EXPECT_EQ(a.args[3], p.address);
        EXPECT_EQ(fw.pages_held(), pages);
        fw.bs.FreePages(p.address, pages);
    } else {
        EXPECT_EQ(p.address, kUntouched);
    }
    EXPECT_LE(fw.count(Call::AllocatePages), allocations + 1);  // no second try
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
    return p;
}

struct Placement : ::testing::Test {
    sim::RoutineFirmware fw{0};
    void TearDown() override { EXPECT_TRUE(fw.errors().empty()) << fw.errors().front(); }
};

struct SlotCase {
    const char* name;
    Region region;
    uint64_t size;
    uint64_t alignment;
    uint8_t nosoftreserve;
    uint64_t first;  // the slot of seed 0; 0 when the region holds none
    uint64_t last;   // the slot of seed 0xffffffff
    uint64_t highest = kCeiling;
};

// Slots of a single region: the first and last slot found by the seeds 0 and
// all ones, and the middle one by 2^31, at several descriptor strides.
TEST_F(Placement, SlotsOfOneRegion) {
    constexpr uint64_t top = 1ull << 48;
    const SlotCase cases[] = {
        {"second GiB", conventional(1 * GiB, 1 * GiB), kKernel, 64 * KiB, 0, 1 * GiB,
         2 * GiB - kKernel},
        {"second GiB, 2 MiB", conventional(1 * GiB, 1 * GiB), kKernel, 2 * MiB, 0, 1 * GiB,
         0x7b200000},
        {"alignment raised", conventional(1 * GiB, 1 * GiB), kKernel, 4 * KiB, 0, 1 * GiB,
         2 * GiB - kKernel},
        {"size rounded up", conventional(1 * GiB, 2 * MiB), 1 * MiB + 1, 64 * KiB, 0, 1 * GiB,
         1 * GiB + 2 * MiB - 1 * MiB - 64 * KiB},
        {"at 0", conventional(0, 16 * MiB), 1 * MiB, 64 * KiB, 0, 64 * KiB, 15 * MiB},
        {"at 0, 2 MiB", conventional(0, 16 * MiB), 1 * MiB, 2 * MiB, 0, 2 * MiB, 14 * MiB},
        {"unaligned", conventional(0x12345000, 16 * MiB), 1 * MiB, 64 * KiB, 0, 0x12350000,
         0x13240000},
        {"ends below the size", conventional(64 * KiB, 512 * KiB), 1 * MiB, 64 * KiB, 0, 0, 0},
        {"exactly one", conventional(64 * KiB, 1 * MiB), 1 * MiB, 64 * KiB, 0, 64 * KiB, 64 * KiB},
        {"exactly one, 2 MiB", conventional(2 * MiB, 1 * MiB), 1 * MiB, 2 * MiB, 0, 2 * MiB,
         2 * MiB},
        {"too small once aligned", conventional(2 * MiB + 4 * KiB, 2 * MiB), 1 * MiB + 64 * KiB,
         2 * MiB, 0, 0, 0},
        {"crossing the ceiling", conventional(top - 8 * MiB, 16 * MiB), 1 * MiB, 64 * KiB, 0,
         top - 8 * MiB, top - 1 * MiB},
        {"above the ceiling", conventional(top, 16 * MiB), 1 * MiB, 64 * KiB, 0, 0, 0},
        {"lower ceiling", conventional(1 * GiB, 1 * GiB), 1 * MiB, 64 * KiB, 0, 1 * GiB,
         1 * GiB + 3 * MiB, 1 * GiB + 4 * MiB + 0x1233},
        {"specific purpose", conventional(1 * GiB, 4 * MiB, EFI_MEMORY_WB | EFI_MEMORY_SP), 1 * MiB,
         64 * KiB, 0, 0, 0},
        {"specific purpose, nosoftreserve",
         conventional(1 * GiB, 4 * MiB, EFI_MEMORY_WB | EFI_MEMORY_SP), 1 * MiB, 64 * KiB, 1,
         1 * GiB, 1 * GiB + 3 * MiB},
        {"hot-pluggable", conventional(1 * GiB, 4 * MiB, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE),
         1 * MiB, 64 * KiB, 1, 0, 0},
        {"more reliable", conventional(1 * GiB, 4 * MiB, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE),
         1 * MiB, 64 * KiB, 0, 1 * GiB, 1 * GiB + 3 * MiB},
        {"loader data", region(EfiLoaderData, 1 * GiB, 4 * MiB, EFI_MEMORY_WB), 1 * MiB, 64 * KiB,
         0, 0, 0},
        {"boot services data", region(EfiBootServicesData, 1 * GiB, 4 * MiB, EFI_MEMORY_WB),
         1 * MiB, 64 * KiB, 0, 0, 0},
        {"persistent", region(EfiPersistentMemory, 1 * GiB, 4 * MiB, EFI_MEMORY_WB), 1 * MiB,
         64 * KiB, 0, 0, 0},
        {"reserved", region(EfiReservedMemoryType, 1 * GiB, 4 * MiB, EFI_MEMORY_WB), 1 * MiB,
         64 * KiB, 0, 0, 0},
        // Descriptors whose end, or first slot, lies past 2^64 hold nothing.
        {"no pages at 0", conventional(0, 0), 1 * MiB, 64 * KiB, 0, 0, 0},
        {"end wraps",
         {EfiConventionalMemory, 16 * MiB, (1ull << 52) + 4096, EFI_MEMORY_WB},
         1 * MiB,
         64 * KiB,
         0,
         0,
         0},
        {"first slot wraps", conventional(0ull - 60 * KiB, 4 * KiB), 1 * MiB, 64 * KiB, 0, 0, 0},
        {"ends at 2^64", conventional(0ull - 16 * MiB, 16 * MiB), 1 * MiB, 64 * KiB, 0,
         0ull - 16 * MiB, 0ull - 1 * MiB, ~0ull},
    };
    for (uint64_t stride : {40, 48, 72}) {
        fw.set_descriptor_size(stride);
        for (const SlotCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", stride " << stride);
            opt_nosoftreserve = c.nosoftreserve;
            // Ineligible neighbours around the region count nothing.
            const std::vector<Region> map = {
                region(EfiLoaderCode, 0x10000000, 1 * MiB, EFI_MEMORY_WB), c.region,
                region(EfiBootServicesCode, 0x20000000, 1 * MiB, EFI_MEMORY_WB)};
            const Placed first = place(fw, map, c.size, c.alignment, 0, c.highest);
            const Placed last = place(fw, map, c.size, c.alignment, 0xffffffff, c.highest);
            const Placed middle = place(fw, map, c.size, c.alignment, 0x80000000, c.highest);
            if (c.first == 0) {
                EXPECT_EQ(first.status, EFI_OUT_OF_RESOURCES);
                EXPECT_EQ(last.status, EFI_OUT_OF_RESOURCES);
                EXPECT_EQ(middle.status, EFI_OUT_OF_RESOURCES);
                continue;
            }
            ASSERT_EQ(first.status, EFI_SUCCESS);
            ASSERT_EQ(last.status, EFI_SUCCESS);
            ASSERT_EQ(middle.status, EFI_SUCCESS);
            EXPECT_EQ(first.address, c.first);
            EXPECT_EQ(last.address, c.last);
            const uint64_t align = c.alignment < 64 * KiB ? 64 * KiB : c.alignment;
            const uint64_t slots = (c.last - c.first) / align + 1;
            EXPECT_EQ(middle.address, c.first + slots / 2 * align);
        }
    }
    opt_nosoftreserve = 0;
}

// Slot indices run in map order, not address order; within a region they
// grow with the address.
TEST_F(Placement, SeedsPickInMapOrderOverUnsortedRegions) {
    const std::vector<Region> map = {
        region(EfiBootServicesData, 0, 1 * GiB, EFI_MEMORY_WB),
        conventional(3 * GiB, 1 * MiB + 64 * KiB),  // slots 0-1
        region(EfiRuntimeServicesData, 2 * GiB + 4 * MiB, 1 * MiB,
               EFI_MEMORY_WB | EFI_MEMORY_RUNTIME),
        conventional(1 * GiB, 1 * MiB + 128 * KiB),  // slots 2-4
        conventional(2 * GiB, 1 * MiB + 256 * KiB),  // slots 5-9
    };
    const struct {
        uint32_t seed;
        uint64_t address;
    } cases[] = {
        {0, 3 * GiB},
        {0x19999999, 3 * GiB},  // 10 * seed >> 32 = 0
        {0x1999999a, 3 * GiB + 64 * KiB},
        {0x40000000, 1 * GiB},
        {0x80000000, 2 * GiB},
        {0xe6666666, 2 * GiB + 192 * KiB},
        {0xffffffff, 2 * GiB + 256 * KiB},
    };
    fw.set_descriptor_size(40);
    for (const auto& c : cases) {
        const Placed p = place(fw, map, 1 * MiB, 64 * KiB, c.seed);
        ASSERT_EQ(p.status, EFI_SUCCESS) << std::hex << c.seed;
        EXPECT_EQ(p.address, c.address) << std::hex << c.seed;
    }
}

// More-reliable memory wins whenever it holds a slot, however much ordinary
// memory there is; otherwise every eligible region counts.
TEST_F(Placement, MoreReliableMemoryIsPreferred) {
    constexpr uint64_t wb_mr = EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE;
    struct Case {
        const char* name;
        std::vector<Region> map;
        uint64_t seed0, seed_half, seed_ones;
    };
    const Case cases[] = {
        {"one reliable region",
         {conventional(1 * GiB, 1 * GiB), conventional(3 * GiB, 1 * MiB + 128 * KiB, wb_mr),
          conventional(4 * GiB, 1 * GiB)},
         3 * GiB,
         3 * GiB + 64 * KiB,
         3 * GiB + 128 * KiB},
        {"ordinary memory between reliable regions is passed over",
         {conventional(3 * GiB, 1 * MiB + 64 * KiB, wb_mr), conventional(1 * GiB, 1 * GiB),
          conventional(5 * GiB, 1 * MiB + 64 * KiB, wb_mr)},
         3 * GiB,
         5 * GiB,
         5 * GiB + 64 * KiB},
        {"reliable region too small: all eligible memory",
         {conventional(1 * GiB, 1 * MiB + 64 * KiB), conventional(3 * GiB, 512 * KiB, wb_mr)},
         1 * GiB,
         1 * GiB + 64 * KiB,
         1 * GiB + 64 * KiB},
        {"reliable but hot-pluggable: all eligible memory",
         {conventional(1 * GiB, 1 * MiB + 64 * KiB),
          conventional(3 * GiB, 64 * MiB, wb_mr | EFI_MEMORY_HOT_PLUGGABLE)},
         1 * GiB,
         1 * GiB + 64 * KiB,
         1 * GiB + 64 * KiB},
        {"reliable but not conventional: all eligible memory",
         {region(EfiLoaderData, 3 * GiB, 64 * MiB, wb_mr),
          conventional(1 * GiB, 1 * MiB + 64 * KiB)},
         1 * GiB,
         1 * GiB + 64 * KiB,
         1 * GiB + 64 * KiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(place(fw, c.map, 1 * MiB, 64 * KiB, 0).address, c.seed0);
        EXPECT_EQ(place(fw, c.map, 1 * MiB, 64 * KiB, 0x80000000).address, c.seed_half);
        EXPECT_EQ(place(fw, c.map, 1 * MiB, 64 * KiB, 0xffffffff).address, c.seed_ones);
    }
}

// A lowest address moves the first slot up; the default keeps 0 out.
TEST_F(Placement, LowestAddress) {
    const std::vector<Region> map = {conventional(0, 16 * MiB)};
    EXPECT_EQ(place(fw, map, 1 * MiB, 64 * KiB, 0, kCeiling, 5 * MiB + 1).address,
              5 * MiB + 64 * KiB);
    EXPECT_EQ(place(fw, map, 1 * MiB, 2 * MiB, 0, kCeiling, 0).address, 2 * MiB);
}

// Each case has its own firmware: injected failures last a firmware's life.
TEST(PlacementFailure, ReturnsTheStatusAndLeavesNothing) {
    const std::vector<Region> ok = {conventional(1 * GiB, 16 * MiB)};
    struct Case {
        const char* name;
        Call call;
        int nth;
        EFI_STATUS injected;
        EFI_STATUS status;
    };
    const Case cases[] = {
        {"probe", Call::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        {"snapshot pool", Call::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"read", Call::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        {"address refused", Call::AllocatePages, 1, EFI_NOT_FOUND, EFI_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RoutineFirmware local(0);
        local.fail(c.call, c.injected, c.nth);
        EXPECT_EQ(place(local, ok, 1 * MiB, 64 * KiB, 0x12345678).status, c.status);
        EXPECT_TRUE(local.errors().empty());
    }
}

TEST(PlacementFailure, NoSlotAnywhereIsOutOfResources) {
    {
        sim::RoutineFirmware fw(0);
        for (uint32_t seed : {0u, 0x80000000u, 0xffffffffu}) {
            EXPECT_EQ(place(fw, {region(EfiLoaderData, 1 * GiB, 1 * GiB, EFI_MEMORY_WB)}, 1 * MiB,
                            64 * KiB, seed)
                          .status,
                      EFI_OUT_OF_RESOURCES);
            // A size that would round up past 2^64.
            EXPECT_EQ(
                place(fw, {conventional(1 * GiB, 1 * GiB)}, ~0ull - 100, 64 * KiB, seed, ~0ull)
                    .status,
                EFI_OUT_OF_RESOURCES);
        }
        EXPECT_EQ(fw.count(Call::AllocatePages), 0);
        EXPECT_TRUE(fw.errors().empty());
    }
    // A map of no descriptors at all: the probe is told it is too small.
    sim::RoutineFirmware empty(0);
    empty.fail(Call::GetMemoryMap, EFI_BUFFER_TOO_SMALL, 1);
    EXPECT_EQ(place(empty, {}, 1 * MiB, 64 * KiB, 0).status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(empty.count(Call::GetMemoryMap), 2);
    EXPECT_TRUE(empty.errors().empty());
}

}  // namespace
